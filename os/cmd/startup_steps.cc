// The start-up steps that other parts of the service provide: one line a step. An
// empty step ({}) is skipped with a log line until its part exists.
#include "common/led/led.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "os/cmd/run.h"
#include "os/internal/application/udev/udev.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/secret/secret.h"

namespace tvl::cmd {
namespace {

// The LED handler of the process, also the setter of mode changes' LED.
Status InitLed() {
  osentity::SetSystemLedSetter([](osentity::LedStatus s) {
    switch (s) {
      case osentity::LedStatus::Connecting: led::GetHandler().StatusConnecting(); break;
      case osentity::LedStatus::Normal: led::GetHandler().StatusNormal(); break;
      case osentity::LedStatus::Abnormal: led::GetHandler().StatusAbnormal(); break;
    }
  });
  return led::InitHandler();
}

}  // namespace

StartupSteps& GetStartupSteps() {
  static StartupSteps steps{
      .write_kernel_params = {},
      .init_error_reporting = {},
      .read_distribution = [] { (void)osentity::LoadLinuxDistro(); },
      .build_http_clients = {},
      .restore_backup = {},
      .init_led = InitLed,
      .led_power_off_all_bays = [] { led::GetHandler().BlockPowerOffAll(); },
      .led_set_connecting = [] { led::GetHandler().StatusConnecting(); },
      .led_set_for_mode = [](int mode) { osentity::LightOnLedForMode(mode); },
      .ensure_device_identity = [](int mode) { if (auto st = secret::EnsureSecretExist(mode); !st) TVL_LOG_FATAL("{}", st.error().Text()); },
      .choose_registry_region = {},
      .export_all_storage_pools = {},
      .model_fix = {},
      .ssh_for_tests = {},
      .announce_factory_mdns = {},
      .network_counters = {},
      .register_async_handlers = {},
      .register_udev_handlers = [] { udev::RegisterHandler(); },
      .init_application = {},
      .run_app_daemon = {},
  };
  return steps;
}

}  // namespace tvl::cmd
