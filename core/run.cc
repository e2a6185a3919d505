#include "core/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/sutils/fileio.h"
#include "common/web/app.h"
#include "common/web/context.h"
#include "common/web/server.h"
#include "core/internal/cgroups/cgroups.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/pkg/server_host.h"
#include "core/modules/pkg/settings.h"

namespace tvl::core {
namespace {

constexpr const char* kVersion = "tarvellecore 0.1.0";
constexpr std::string_view kRouteReady = "/tvl/status/ready";
// The error-reporting DSN: an installation setting, empty here (nothing is sent).
constexpr const char* kEnvErrorDsn = "TVL_CORE_ERROR_DSN";

// The core routes this build serves: the readiness probe; every other "/tvl/" path
// answers the not-found envelope.
std::shared_ptr<web::App> CoreApp() {
  auto app = std::make_shared<web::App>();
  auto ready = [](web::Context& c) { c.Data(200, "text/plain; charset=utf-8", ""); };
  app->HEAD(kRouteReady, ready);
  app->GET(kRouteReady, ready);
  app->SetNotFound([](web::Context& c) {
    c.JSON(200, nlohmann::json{{"code", "A00404"}, {"data", nullptr}, {"msg", "not found"}});
  });
  return app;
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
  // Signals are taken by sigwait on this thread: block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  web::Server server(CoreApp());
  int listening = 0;
  const auto& servers = cfg.value("servers", nlohmann::json::object());
  for (const auto& [name, srv] : servers.items()) {
    for (const auto& l : srv.value("listen", nlohmann::json::array())) {
      auto addr = pkg::ParseListen(l.value("address", ""));
      if (!addr) {
        log::Errorf("server {}: {}", name, addr.error().msg);
        return 1;
      }
      Result<int> port = Err("");
      if (l.value("tls", false)) {
        std::string cert, key;
        for (const auto& c : cfg["tls"].value("certificates", nlohmann::json::array()))
          if (c.value("tag", "") == l.value("certificate", "")) {
            cert = c.value("cert_file", "");
            key = c.value("key_file", "");
          }
        if (!std::filesystem::exists(cert) || !std::filesystem::exists(key)) {
          log::Warnf("server {}: no device certificate at {}; TLS listener {} not opened", name, cert,
                     l.value("address", ""));
          continue;
        }
        port = server.ListenTLS(addr->first, addr->second, cert, key);
      } else {
        port = server.Listen(addr->first, addr->second);
      }
      if (!port) {
        log::Errorf("监听失败: {}: {}", l.value("address", ""), port.error().msg);
        return 1;
      }
      log::Infof("server {} listening on {}", name, l.value("address", ""));
      ++listening;
    }
  }
  if (listening == 0) {
    log::Errorf("configuration {} opens no listener", config_file);
    return 1;
  }
  server.Start();
  WaitForStopSignal();
  log::Infof("收到退出信号, 准备关闭服务...");
  server.Shutdown();
  return 0;
}

}  // namespace

int ServerCommand(const std::vector<std::string>& args, const std::string& config_file) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: tarvellecore run [--config <file>] | version\n");
    return 1;
  }
  if (args[0] == "version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (args[0] == "run") {
    std::string file = config_file;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--config" && i + 1 < args.size()) {
        file = args[++i];
      } else {
        std::fprintf(stderr, "run: unknown argument \"%s\"\n", args[i].c_str());
        return 1;
      }
    }
    return Run(file);
  }
  std::fprintf(stderr, "unknown command \"%s\" for \"tarvellecore\"\n", args[0].c_str());
  return 1;
}

int Main(int argc, char** argv) {
  log::Init();
  // 1. Error reporting: the DSN is read; this build sends no events.
  const char* dsn = std::getenv(kEnvErrorDsn);
  (void)dsn;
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
  pkg::TvlServerHost::Options o;
  o.settings = settings;
  static std::unique_ptr<pkg::TvlServerHost> host = pkg::TvlServerHost::Init(std::move(o));
  // 7. The command line.
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = ServerCommand(args, host->ConfigFile());
  // 8. A command that ended well is followed by the (bounded) flush of error
  // reporting; there is nothing queued to flush in this build.
  return status;
}

}  // namespace tvl::core
