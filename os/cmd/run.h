// The OS service's entry and start-up sequence.
//
// Main runs the entry (PID file, environment, catalogues), then Run, which reads
// the system mode once (the start mode), prepares the device, builds the service
// container and serves the route set of the mode until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice {
struct TvlService;
}
namespace tvl::application {
class Application;
}

namespace tvl::cmd {

inline constexpr std::string_view kRunDir = "/run/tarvelle";
inline constexpr std::string_view kPIDFileName = "os.pid";
inline constexpr std::string_view kEnvFile = "/tarvelle/app/tarvelle.env";

// The steps of the start-up that belong to other parts of the service. Each is
// called through this table; an empty step is skipped with a log line. Filled in
// startup_steps.cc, one line a step.
struct StartupSteps {
  std::function<void()> write_kernel_params;
  std::function<void()> init_error_reporting;
  std::function<void()> read_distribution;
  std::function<void()> build_http_clients;
  std::function<Status()> restore_backup;  // mode 8
  std::function<Status()> init_led;
  std::function<void()> led_power_off_all_bays;
  std::function<void()> led_set_connecting;
  std::function<void(int mode)> led_set_for_mode;
  std::function<void(int mode)> ensure_device_identity;
  std::function<void()> choose_registry_region;
  std::function<Status()> export_all_storage_pools;  // mode 99
  std::function<void()> model_fix;                    // mode 1, background
  std::function<void()> ssh_for_tests;                // modes 1 and 12, background
  std::function<void()> announce_factory_mdns;
  std::function<void()> network_counters;  // background
  std::function<void()> register_async_handlers;
  std::function<void()> register_udev_handlers;
  std::function<void()> init_application;
  std::function<void(bool keep_running)> run_app_daemon;  // background
};
StartupSteps& GetStartupSteps();

// The container as built (empty when the build did not publish one) and the process's
// application layer on it (built on the first call, started by init_application).
// Read by the start-up, the normal road's routes and its exit clean-up.
const osservice::TvlService& PublishedContainer();
application::Application& ProcessLayer();
// The later work that provides a step not provided yet (said in the skip line);
// "" for a step that is provided.
std::string_view StepProvider(std::string_view step);

// The mode access Run uses (the process-wide mode listener).
struct ModeAccess {
  std::function<int()> current;
  std::function<Status(int)> set;
  std::function<Status()> rollback;
};
ModeAccess& GetModeAccess();

// Writes the process id in decimal, without a line end, mode 0600; failures are
// logged and start-up goes on.
void writePIDFile(const std::string& path);

// KEY=VALUE lines of the environment file into the process environment; a set
// variable keeps its value; a missing file is ignored. Lines may be blank, "#"
// comments, or carry "export " and single or double quotes around the value.
void LoadEnvFile(const std::string& path);

// The environment check: in start mode 8 restores the system data and sets mode 3
// when that succeeded. Always returns Ok.
Status envCheck(int start_mode);

// The start-up sequence; returns true when the server of the mode has stopped, false
// at once when a step crashed (the crash is logged).
bool Run(const std::vector<std::string>& args);

// Exit status of a start-up that failed: not 0, so that the service manager restarts
// the service.
inline constexpr int kExitStartFailed = 1;

// The program entry; returns the exit status (kExitStartFailed after a crashed start).
int Main(int argc, char** argv);

}  // namespace tvl::cmd
