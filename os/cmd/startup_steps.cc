// The start-up steps that other parts of the service provide: one line a step. An
// empty step ({}) is skipped with a log line until its part exists.
#include <map>

#include "common/concurrent/safe_go.h"
#include "common/curlhttp/shared.h"
#include "common/kuputils/kuputils.h"
#include "common/led/led.h"
#include "common/web/client.h"
#include "common/natsasync/async.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "os/cmd/factory/factory.h"
#include "os/cmd/run.h"
#include "os/cmd/sysctl/sysctl.h"
#include "os/internal/application/udev/udev.h"
#include "os/cmd/server.h"
#include "os/internal/application/app_daemon.h"
#include "os/internal/application/application.h"
#include "os/internal/application/backup/backup.h"
#include "os/internal/pkg/poolrelease/pool_release.h"
#include "os/internal/application/counter/net_counter.h"
#include "os/internal/osservice/container.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/region-helper/region.h"
#include "os/internal/pkg/secret/secret.h"

namespace tvl::cmd {
namespace {

// The LED handler of the process, also the setter of mode changes' LED.
Status InitLed() {
  // The setter is installed before the handler is initialised. It captures nothing and fetches the
  // handler anew on each call, so installing it first does not touch the LED. The step's result is
  // InitHandler's status alone.
  osentity::SetSystemLedSetter([](osentity::LedStatus s) {
    switch (s) {
      // The switch has no default, so a status outside these three leaves the LED as it was.
      case osentity::LedStatus::Connecting: led::GetHandler().StatusConnecting(); break;
      case osentity::LedStatus::Normal: led::GetHandler().StatusNormal(); break;
      case osentity::LedStatus::Abnormal: led::GetHandler().StatusAbnormal(); break;
    }
  });
  return led::InitHandler();
}

int CurrentMode() {
  // The mode is asked for again on each call, so a mode change shows up in the next one. With no
  // `current` function set, the answer is kModeAbnormal.
  auto& m = GetModeAccess();
  return m.current ? m.current() : static_cast<int>(osconst::kModeAbnormal);
}

// The OS API's port as configured; the default port when the setting does not parse
// (the server's start refuses such a setting with its own error).
int ListenPort() {
  auto a = GetListenAddress();
  return a ? a->port : application::AppDaemonOptions{}.port;
}

}  // namespace

const osservice::TvlService& PublishedContainer() {
  // Static, because the function returns a reference that must outlive the call. Before a
  // container is published, callers get this empty one, so they read empty slots instead of
  // following a null pointer.
  static const osservice::TvlService kEmpty;
  // Looked up on each call and not cached, so a step that runs after publication sees the real
  // container although the table was built earlier.
  const osservice::TvlService* svc = osservice::GetTvlService();
  return svc ? *svc : kEmpty;
}

application::Application& ProcessLayer() { return application::ProcessApplication(PublishedContainer()); }

StartupSteps& GetStartupSteps() {
  // One table for the process, built on first use and handed out by mutable reference: a step
  // replaced by one caller is replaced for later callers too. The designated initialisers must
  // stay in the order in which StartupSteps declares its fields, or this does not compile. The
  // lambdas read the container and the mode when a step runs, not when the table is built.
  static StartupSteps steps{
      .write_kernel_params = [] { sysctl::InitSysctl(); },
      .init_error_reporting = {},
      .read_distribution = [] { (void)osentity::LoadLinuxDistro(); },
      .build_http_clients =
          [] {
            curlhttp::InitHttpClient();
            kuputils::InitKupUtils(std::make_shared<web::Client>());
          },
      .restore_backup = [] { return application::backup::RestoreByRootFS(); },
      .init_led = InitLed,
      .led_power_off_all_bays = [] { led::GetHandler().BlockPowerOffAll(); },
      .led_set_connecting = [] { led::GetHandler().StatusConnecting(); },
      .led_set_for_mode = [](int mode) { osentity::LightOnLedForMode(mode); },
      .ensure_device_identity = [](int mode) { if (auto st = secret::EnsureSecretExist(mode); !st) TVL_LOG_FATAL("{}", st.error().Text()); },
      // Off the start-up's path: the look-ups and the probe may take seconds.
      .choose_registry_region = [] { concurrent::SafeGo(regionhelper::InitRegion); },
      .export_all_storage_pools =
          [] {
            poolrelease::ReleaseOptions o;
            // The database unit is the one option set here; the others keep the defaults of
            // ReleaseOptions.
            o.db_unit = poolrelease::DatabaseUnit();
            return poolrelease::ExportAllStoragePool(o);
          },
      .model_fix = factory::ModelFixIfBrand,
      .ssh_for_tests = factory::StartSSHForTest,
      .announce_factory_mdns = [] { factory::AddFactoryMDNS(PublishedContainer().network); },
      .network_counters = [] { ProcessLayer().StartNetCounter(); },
      .register_async_handlers =
          [] {
            auto message = PublishedContainer().message;
            // Both the message service and its bus may be null. Testing the service first keeps
            // the second look-up off a null pointer, and either case ends in the log line below
            // without failing the start.
            auto bus = message ? message->GetAsyncBus() : nullptr;
            if (!bus) {
              TVL_LOGI("async handlers: no event bus, \"{}\" not registered",
                       application::kEventStoragePoolPwdUpdate);
              return;
            }
            bus->RegisterHandler(std::string(application::kEventStoragePoolPwdUpdate),
                                 application::HandleUpdateStoragePoolPwd);
          },
      .register_udev_handlers = [] { udev::RegisterHandler(); },
      .init_application = [] { application::InitApplication(PublishedContainer(), CurrentMode()); },
      .run_app_daemon =
          [](bool keep_running) {
            // The mode goes in as a function, so the daemon can ask for it again later, while the
            // port is read once, when this step runs.
            application::RunAppDaemon(keep_running, PublishedContainer(),
                                      {.mode = CurrentMode, .port = ListenPort()});
          },
  };
  return steps;
}

std::string_view StepProvider(std::string_view step) {
  // The keys are the field names of StartupSteps written as text, so renaming a field means
  // renaming its key here.
  static const std::map<std::string_view, std::string_view> later{
      {"init_error_reporting", "the error-reporting work"},
      {"restore_backup", "the backup and restore work"},
      {"ensure_device_identity", "the device identity work"},
      {"register_udev_handlers", "the udev auto-mount"},
  };
  auto it = later.find(step);
  // A step without an entry gives an empty view: "init_led" yields "", "init_error_reporting"
  // yields "the error-reporting work". The views point at string literals and stay valid after the
  // return.
  return it == later.end() ? std::string_view() : it->second;
}

}  // namespace tvl::cmd
