// The start-up steps that other parts of the service provide: one line a step. An
// empty step ({}) is skipped with a log line until its part exists.
#include "os/cmd/run.h"

namespace tvl::cmd {

StartupSteps& GetStartupSteps() {
  static StartupSteps steps{
      .write_kernel_params = {},
      .init_error_reporting = {},
      .read_distribution = {},
      .build_http_clients = {},
      .restore_backup = {},
      .init_led = {},
      .led_power_off_all_bays = {},
      .led_set_connecting = {},
      .led_set_for_mode = {},
      .ensure_device_identity = {},
      .choose_registry_region = {},
      .export_all_storage_pools = {},
      .model_fix = {},
      .ssh_for_tests = {},
      .announce_factory_mdns = {},
      .network_counters = {},
      .register_async_handlers = {},
      .register_udev_handlers = {},
      .init_application = {},
      .run_app_daemon = {},
  };
  return steps;
}

}  // namespace tvl::cmd
