#include "core/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/sutils/fileio.h"
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "common/led/led.h"
#include "common/web/modserver/server.h"
#include "core/internal/cgroups/cgroups.h"
#include "core/internal/errreport/errreport.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/modules/pkg/server_host.h"
#include "core/modules/pkg/settings.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/tvlcore.h"
#include "core/modules/tvlwebdav/module.h"

namespace tvl::core {
namespace {

constexpr const char* kVersion = "tarvellecore 0.1.0";
// The error-reporting DSN: an installation setting, empty here (nothing is sent).
constexpr const char* kEnvErrorDsn = "TVL_CORE_ERROR_DSN";
constexpr std::chrono::seconds kErrorFlushWait{2};

// The module server of this process, once the run command has made it. A host load
// before that (a share restored while the first configuration is still loading) is
// kept and loaded as soon as the server runs, so no route of it is lost.
std::mutex g_server_mu;
web::modserver::ModServer* g_server = nullptr;
std::optional<std::string> g_pending_load;

Status LoadIntoServer(const std::string& text) {
  std::lock_guard lk(g_server_mu);
  if (g_server == nullptr) {
    g_pending_load = text;
    return Ok();
  }
  return g_server->Load(std::string_view(text));
}

// Makes `s` the process's server (null: none) and loads what came meanwhile.
void SetServer(web::modserver::ModServer* s) {
  std::lock_guard lk(g_server_mu);
  g_server = s;
  if (s == nullptr || !g_pending_load) return;
  std::string text = std::move(*g_pending_load);
  g_pending_load.reset();
  if (auto st = s->Load(std::string_view(text)); !st) log::Errorf("load server configuration: {}", st.error().msg);
}
pkg::TvlServerHost* g_host = nullptr;

// Signals are taken by sigwait on the main thread: they are blocked before any thread
// starts (threads inherit the mask), or one of them would die of the signal.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocks until SIGINT or SIGTERM.
void WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

int Run(const std::string& config_file) {
  auto text = sutils::ReadFile(config_file);
  if (!text) {
    std::fprintf(stderr, "read configuration %s: %s\n", config_file.c_str(), text.error().msg.c_str());
    return 1;
  }
  auto cfg = nlohmann::json::parse(*text, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) {
    std::fprintf(stderr, "configuration %s is not JSON\n", config_file.c_str());
    return 1;
  }
  BlockStopSignals();

  web::modserver::Registry reg;
  web::modserver::RegisterStandardModules(reg);
  tvlcore::Register(reg);
  tvlwebdav::Register(reg);
  tvlcore::RegisterGates(reg);
  tvlcore::SetHost(g_host);
  tvlcore::SetServices(tvlcore::DefaultServices());
  web::modserver::ModServerOptions options;
  options.unrouted = [](web::Context& c) { tvlcore::NotFound(c); };  // paths outside "/tvl"
  web::modserver::ModServer server(reg, std::move(options));
  if (auto st = server.Load(cfg); !st) {
    log::Errorf("监听失败: {}", st.error().msg);
    return 1;
  }
  if (server.Ports(std::string(pkg::kServerName)).empty()) {
    log::Errorf("configuration {} opens no listener", config_file);
    server.Stop();
    return 1;
  }
  SetServer(&server);
  log::Infof("server {} listening on {}", pkg::kServerName, fmt::format("{}", fmt::join(server.Ports(std::string(pkg::kServerName)), ", ")));
  WaitForStopSignal();
  log::Infof("收到退出信号, 准备关闭服务...");
  SetServer(nullptr);
  server.Stop();
  return 0;
}

}  // namespace

namespace {

constexpr const char* kUsage = "usage: tarvellecore run [--config <file>] | version\n";

enum class Command { kNone, kRun, kVersion, kUnknown };

// The command of the arguments after the program name; "run" sets `file` when
// "--config" is given. An unknown command or argument is told on standard error
// with the usage.
Command ParseCommand(const std::vector<std::string>& args, std::string& file) {
  if (args.empty()) return Command::kNone;
  if (args[0] == "version" && args.size() == 1) return Command::kVersion;
  if (args[0] == "run") {
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--config" && i + 1 < args.size()) {
        file = args[++i];
      } else {
        std::fprintf(stderr, "run: unknown argument \"%s\"\n%s", args[i].c_str(), kUsage);
        return Command::kUnknown;
      }
    }
    return Command::kRun;
  }
  std::fprintf(stderr, "unknown command \"%s\" for \"tarvellecore\"\n%s",
               (args[0] == "version" ? args[1] : args[0]).c_str(), kUsage);
  return Command::kUnknown;
}

}  // namespace

int ServerCommand(const std::vector<std::string>& args, const std::string& config_file) {
  std::string file = config_file;
  switch (ParseCommand(args, file)) {
    case Command::kNone:
      std::fputs(kUsage, stderr);
      return 1;
    case Command::kVersion:
      std::printf("%s\n", kVersion);
      return 0;
    case Command::kRun:
      return Run(file);
    case Command::kUnknown:
      break;
  }
  return 2;
}

int PrintRoutes() {
  log::Core().SetSink(log::NewFdSink(2));
  auto app = tvlcore::BuildApp();
  std::fputs(web::FormatRoutes(app->Routes()).c_str(), stdout);
  return 0;
}

int Main(int argc, char** argv) {
  // A command line it does not know is refused before anything is prepared.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::string file; ParseCommand(args, file) == Command::kUnknown) return 2;
  // Before the calls below start any thread (the OS service's client among them).
  BlockStopSignals();
  log::Init();
  // 1. Error reporting on the DSN setting (empty: nothing is ever sent). The result
  // is ignored.
  const char* dsn = std::getenv(kEnvErrorDsn);
  (void)errreport::Init(dsn ? dsn : "");
  // 2-3. The scope and its CPU groups (failures are reported on standard output only).
  cgroups::Global().InitMainCgroup(static_cast<int>(::getpid()));
  // 4. Catalogues.
  i18n::Init();
  // 5. The generated configuration, written for the command line to load.
  pkg::HostSettings settings;
  if (auto s = pkg::LoadHostSettings(); s) {
    settings = *s;
  } else {
    log::Errorf("core settings: {}", s.error().msg);
  }
  // Where the OS service listens (default http://127.0.0.1:40000).
  if (const char* os = std::getenv(std::string(pkg::kEnvOSURL).c_str()); os && *os) {
    tarvehttp::OSSettings oss = tarvehttp::GetOSSettings();
    oss.base_url = os;
    tarvehttp::SetOSSettings(oss);
  }
  // The shared REST client of the calls to the cloud-drive providers.
  tarvehttp::InitRest();
  // The open-API client of the Baidu Netdisk mounts and logins.
  ::tvl::stratafs::baidu::InitOpenAPI();
  pkg::TvlServerHost::Options o;
  o.settings = settings;
  o.loader = LoadIntoServer;
  // The apps behind "/tvl/faas/": the preset ones first, then the installed ones.
  o.apps = [] {
    std::vector<pkg::AppEntry> apps;
    for (auto list : {gateway::GetPresetAppList(), gateway::GetNormalAppList()}) {
      for (auto& a : list) apps.push_back(pkg::AppEntry{.code = std::move(a.AppCode), .address = std::move(a.AppAddr)});
    }
    return apps;
  };
  static std::unique_ptr<pkg::TvlServerHost> host = pkg::TvlServerHost::Init(std::move(o));
  // 6. The LED handler (the board's LEDs; a failure is reported by the handler and
  // otherwise ignored).
  (void)led::InitHandler();
  // 7. The command line.
  g_host = host.get();
  int status = ServerCommand(args, host->ConfigFile());
  // 8. A command that ended well is followed by the flush of error reporting, at most
  // 2 s; a failed one ends at once.
  if (status == 0) (void)errreport::Flush(kErrorFlushWait);
  return status;
}

}  // namespace tvl::core
