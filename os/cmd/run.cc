/*
 * Carries the service from process entry to serving and through to exit. Main sets up the
 * process-wide state (file mask, log, PID file, environment, catalogues), and Run then works
 * through the start-up steps and blocks in the server of the current mode. The steps come from a
 * shared table, where an empty entry is logged and skipped rather than treated as an error. An
 * exception that escapes the sequence is caught in Run and becomes a non-zero exit status.
 */
#include "os/cmd/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/sutils/envfile.h"
#include "common/sutils/root.h"
#include "os/cmd/cert.h"
#include "os/cmd/i18n.h"
#include "os/cmd/server.h"
#include "os/internal/osservice/container.h"
#include "os/internal/pkg/gstmedia/gst_util.h"
#include "os/internal/pkg/libvips/libvips.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/utils/system_bus.h"

namespace tvl::cmd {
namespace {

// The start and stop banners: this art followed by "  starting" or "  stopped".
constexpr const char* kBanner = R"(
  _____                    _ _
 |_   _|_ _ _ ____   _____| | | ___    ___  ___
   | |/ _` | '__\ \ / / _ \ | |/ _ \  / _ \/ __|
   | | (_| | |   \ V /  __/ | |  __/ | (_) \__ \
   |_|\__,_|_|    \_/ \___|_|_|\___|  \___/|___/)";

// Calls a provided step, or logs that it is not there yet.
template <class F, class... A>
auto Call(const char* name, const F& f, A&&... args) {
  using R = decltype(f(std::forward<A>(args)...));
  // Calling an empty std::function throws, which would end the whole start-up, so emptiness is
  // tested first.
  if (!f) {
    TVL_LOGI("start-up step {} is not provided yet; {} provides it", name, StepProvider(name));
    // A skipped step counts as a success, so callers that test the status do not take their
    // failure path.
    if constexpr (std::is_same_v<R, Status>) return Status(Ok());
    else return;
  } else {
    return f(std::forward<A>(args)...);
  }
}

template <class F, class... A>
void CallInBackground(const char* name, const F& f, A... args) {
  if (!f) {
    TVL_LOGI("start-up step {} is not provided yet; {} provides it", name, StepProvider(name));
    return;
  }
  // The step and its arguments are copied into the lambda, because it may still be running after
  // this function has returned.
  concurrent::SafeGo([f, args...] { f(args...); });
}

void RunSteps(const std::vector<std::string>& args) {
  StartupSteps& s = GetStartupSteps();
  ModeAccess& mode = GetModeAccess();
  Call("read_distribution", s.read_distribution);
  Call("build_http_clients", s.build_http_clients);
  // Read once: the branches below follow this value even if envCheck or the rollback changes the
  // mode. After a successful restore it is still 8 here although the mode has been set to 3.
  const int start_mode = mode.current ? mode.current() : osconst::kModeAbnormal;
  TVL_LOGI("当前系统模式: {}", start_mode);
  (void)envCheck(start_mode);

  if (auto st = Call("init_led", s.init_led); !st) {
    TVL_LOGE("{}", st.error().Text());
  } else if (s.init_led) {
    TVL_LOGD("[LED]清理占用");
    Call("led_power_off_all_bays", s.led_power_off_all_bays);
  }

  if (start_mode != osconst::kModeFactory && start_mode != osconst::kModeAssembly) {
    Call("ensure_device_identity", s.ensure_device_identity, start_mode);
    FixCert();
  }
  Call("choose_registry_region", s.choose_registry_region);

  if (start_mode == osconst::kModePowerSave) {
    TVL_LOGD("开启执行休眠模式前置检查");
    // Comes before the container is built, so its handlers do not exist yet during the export. On
    // failure the mode change is rolled back and the start goes on.
    if (auto st = Call("export_all_storage_pools", s.export_all_storage_pools); !st) {
      TVL_LOGD("磁盘被占用，无法开启休眠模式");
      if (mode.rollback) (void)mode.rollback();
    }
  }

  // Needed in every mode, not just the normal one: the shared exit clean-up destroys the container
  // whichever server ran.
  osservice::InitTvlService();

  switch (start_mode) {
    case osconst::kModeFactory:
      TVL_LOGD("启动工厂模式");
      CallInBackground("model_fix", s.model_fix);
      CallInBackground("ssh_for_tests", s.ssh_for_tests);
      Call("announce_factory_mdns", s.announce_factory_mdns);
      Call("led_set_connecting", s.led_set_connecting);
      // Blocks until the server stops. The background steps above are started first so that they
      // run beside it.
      StartFactoryServeHttp();
      return;
    case osconst::kModeAssembly:
      TVL_LOGD("启动组装模式");
      CallInBackground("ssh_for_tests", s.ssh_for_tests);
      Call("announce_factory_mdns", s.announce_factory_mdns);
      Call("led_set_connecting", s.led_set_connecting);
      StartCombineServeHttp();
      return;
    default:
      CallInBackground("network_counters", s.network_counters);
      Call("register_async_handlers", s.register_async_handlers);
      Call("register_udev_handlers", s.register_udev_handlers);
      Call("init_application", s.init_application);
      // args[0] is the program name, so a first argument of "test" starts the service without the
      // app daemon.
      if (args.size() < 2 || args[1] != "test") CallInBackground("run_app_daemon", s.run_app_daemon, false);
      // Asks for the mode again instead of using start_mode, so after a successful restore the LED
      // shows 3 and not 8.
      Call("led_set_for_mode", s.led_set_for_mode, mode.current ? mode.current() : start_mode);
      StartNormalServeHttp();
      return;
  }
}

}  // namespace

void writePIDFile(const std::string& path) {
  TVL_LOGI("OS启动进程号: {}", ::getpid());
  // O_TRUNC drops the number a previous run left, which could be longer than the new one. The mode
  // applies only when the file is created, and the 022 mask leaves 0600 as it is.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    TVL_LOGE("Failed to create PID file: {}", std::strerror(errno));
    return;
  }
  std::string text = std::to_string(::getpid());
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    TVL_LOGE("Failed to write PID to file: {}", std::strerror(errno));
  }
  ::close(fd);
}

void LoadEnvFile(const std::string& path) { sutils::LoadEnvFile(path); }

Status envCheck(int start_mode) {
  if (start_mode != osconst::kModeRestoring) return Ok();
  auto& steps = GetStartupSteps();
  if (!steps.restore_backup) {
    TVL_LOGI("start-up step restore_backup is not provided yet; {} provides it", StepProvider("restore_backup"));
    return Ok();
  }
  if (auto st = steps.restore_backup(); st) {
    // The mode is set only after a successful restore. A failed one leaves it untouched here, and
    // the start continues either way.
    ModeAccess& mode = GetModeAccess();
    if (mode.set) (void)mode.set(osconst::kModeNormal);
  }
  return Ok();
}

bool Run(const std::vector<std::string>& args) {
  try {
    RunSteps(args);
    return true;
  } catch (...) {
    // Logs the exception and reports false, so Main still removes the PID file and flushes the
    // log.
    concurrent::ReportCrash(std::current_exception());
    return false;
  }
}

int Main(int argc, char** argv) {
  // The service keeps the usual file-creation mask: files get their asked bits
  // less group and other write.
  ::umask(022);
  log::InitServiceLog();
  TVL_LOGD("{}  starting", kBanner);
  Call("init_error_reporting", GetStartupSteps().init_error_reporting);

  const std::string run_dir = sutils::RootPath(kRunDir);
  struct stat st{};
  // Permissions are set only on a directory created here; an existing one keeps its own.
  if (::stat(run_dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(run_dir, ec);
    ::chmod(run_dir.c_str(), 0700);
  }
  const std::string pid_file = run_dir + "/" + std::string(kPIDFileName);
  writePIDFile(pid_file);

  // Loaded before the setenv calls below, which overwrite: values for those three variables in the
  // file have no effect.
  LoadEnvFile(sutils::RootPath(kEnvFile));
  ::setenv("XDG_RUNTIME_DIR", sutils::RootPath(kRunDir).c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ::setenv("HOME", sutils::RootPath("/root").c_str(), 1);
  // What the libraries would set in the environment later (the media handler's VA
  // drivers, libvips's prefix, avahi's system bus) is set here, before the handlers
  // start their threads: a new variable may move the environment array while another
  // thread copies it for a program it starts.
  gstmedia::SetLibvaDriversPathEarly();
  libvips::PrepareEnvironment();
  osutils::SetSystemBusAddressEarly();
  Call("write_kernel_params", GetStartupSteps().write_kernel_params);
  InitCatalogues();

  std::vector<std::string> args(argv, argv + argc);
  const bool ok = Run(args);

  ::unlink(pid_file.c_str());
  TVL_LOGD("{}  stopped", kBanner);
  // Pushes out buffered lines, including the stop banner, before the process ends.
  spdlog::default_logger_raw()->flush();
  return ok ? 0 : kExitStartFailed;
}

}  // namespace tvl::cmd
