// The core's module server for bench/core/run.sh: the core routes through the core
// module (among them "/tvl/status/ready", and "/tvl/fan/list" with its login check
// beside its unchecked twin "/tvl/fan/list/bench", both forwarded to the OS service),
// "/up/*" through the reverse proxy to a local upstream. Every request is written to
// the access log with the settings the generated configuration gives it (10 MB
// rolls, gzipped, ten kept), in the folder TVL_BENCH_LOG_DIR (default: none logged).
//
//   core_bench_server <port> <admin-port> <upstream-port> [<tls-port> <cert.pem> <key.pem>]
//   core_bench_server os <port>
//
// With a TLS port the same routes are also served over TLS, HTTP/2 offered first
// through ALPN (h2load measures it). The OS service is at TVL_CORE_OS_URL (default
// http://127.0.0.1:40000). The second form plays the OS service for the forwards: the
// token check of "tok" on device "dev1" (user "alice") and a small fan list, each a
// fixed envelope answered on the I/O threads, and its own small route HEAD
// "/os/status/ready".
//
// With TVL_BENCH_STATS_PORT set, GET /bench/stats on that loopback port answers the
// process's request path counters ({"requests","posts","exchanges","reused","opened"}), from
// which run.sh takes the posts per request.
//
// Serves until SIGINT or SIGTERM. The admin endpoint takes reloads while wrk runs.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/osentity/system_mode.h"
#include "common/sutils/redact.h"
#include "common/web/app.h"
#include "common/web/path_stats.h"
#include "common/web/proxy.h"
#include "common/web/modserver/server.h"
#include "common/web/server.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/tvlcore.h"

#ifdef TVL_BENCH_JEMALLOC
// The core's allocator settings (core/main.cc).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0";
}
#endif

namespace {

// Blocks SIGINT and SIGTERM (every thread started later inherits it) and returns the set.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The OS service's side of the forwards, until SIGINT or SIGTERM.
int ServeOS(const std::string& port) {
  using nlohmann::json;
  sigset_t set = BlockStopSignals();
  auto app = std::make_shared<tvl::web::App>();
  auto fixed = [](json data) {
    std::string body = json{{"code", "A00200"}, {"data", std::move(data)}, {"msg", "success"}}.dump();
    return [body](tvl::web::Context& c) { c.Data(200, "application/json", body); };
  };
  auto& os = app->Group("/os");
  os.HandleNonBlocking("POST", "/user/token/validate",
                       fixed({{"username", "alice"}, {"token", "tok"}, {"deviceId", "dev1"}, {"expireAt", 4102444800000}}));
  os.HandleNonBlocking("GET", "/user/search/user", fixed({{"username", "alice"}, {"admin", true}}));
  os.HandleNonBlocking("HEAD", "/status/ready", [](tvl::web::Context&) {});
  os.HandleNonBlocking("GET", "/fan/list", fixed(json::array({{{"name", "fan1"}, {"rpm", 1200}, {"pwm", 96}},
                                                                {{"name", "fan2"}, {"rpm", 1180}, {"pwm", 96}}})));
  tvl::web::Server srv(app);
  if (!srv.Listen("127.0.0.1", std::stoi(port))) {
    std::fprintf(stderr, "os: cannot listen on %s\n", port.c_str());
    return 1;
  }
  srv.Start();
  std::printf("OS service stand-in on %s\n", port.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Shutdown(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(0);
}

// The request path counters on GET /bench/stats, when TVL_BENCH_STATS_PORT is set.
std::unique_ptr<tvl::web::Server> ServeStats() {
  const char* port = std::getenv("TVL_BENCH_STATS_PORT");
  if (!port || !*port) return nullptr;
  auto app = std::make_shared<tvl::web::App>();
  app->Group("/bench").HandleNonBlocking("GET", "/stats", [](tvl::web::Context& c) {
    auto p = tvl::web::GetRequestPathStats();
    auto x = tvl::web::GetProxyStats();
    c.Data(200, "application/json",
           nlohmann::json{{"requests", p.requests}, {"posts", p.posts},
                          {"exchanges", x.exchanges}, {"reused", x.connections_reused},
                          {"opened", x.connections_opened}}
               .dump());
  });
  auto srv = std::make_unique<tvl::web::Server>(app, tvl::web::ServerOptions{.io_threads = 1, .handler_threads = 1});
  if (!srv->Listen("127.0.0.1", std::stoi(port))) {
    std::fprintf(stderr, "stats: cannot listen on %s\n", port);
    std::exit(1);
  }
  srv->Start();
  return srv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "os") return ServeOS(argv[2]);
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr,
                 "usage: core_bench_server <port> <admin-port> <upstream-port> [<tls-port> <cert> <key>]\n"
                 "       core_bench_server os <port>\n");
    return 2;
  }
  using nlohmann::json;
  std::string port = argv[1], admin = argv[2], upstream = argv[3];
  sigset_t set = BlockStopSignals();
  if (const char* os = std::getenv("TVL_CORE_OS_URL"); os && *os) {
    auto s = tvl::core::tarvehttp::GetOSSettings();
    s.base_url = os;
    tvl::core::tarvehttp::SetOSSettings(s);
  }

  tvl::web::modserver::Registry reg;
  tvl::web::modserver::RegisterStandardModules(reg);
  tvl::core::tvlcore::Register(reg);
  tvl::core::tvlcore::SetServices({});
  // The system mode from the listener, as the core's start-up sets it.
  tvl::osentity::ModeListener = tvl::osentity::SystemModeListener::NewSystemModeListener().release();
  tvl::web::modserver::ModServer srv(reg);
  json routes = json::array({
      {{"match", {{{"path", {"/up/*"}}}}},
       {"handle",
        {{{"handler", "reverse_proxy"}, {"upstreams", {{{"dial", "127.0.0.1:" + upstream}}}}, {"flush_interval", -1},
          {"strip_path_prefix", "/up"}}}}},
      {{"match", {{{"path", {"/tvl/*"}}}}}, {"handle", {{{"handler", "tvl_core"}}}}, {"terminal", true}},
  });
  json config = {{"admin", {{"listen", "127.0.0.1:" + admin}}},
                 {"servers",
                  {{"srv0",
                    {{"listen", {{{"address", "127.0.0.1:" + port}}}},
                     {"routes", {{{"group", "tvl"}, {"terminal", true},
                                  {"handle", {{{"handler", "subroute"}, {"routes", routes}}}}}}}}}}}};
  if (const char* dir = std::getenv("TVL_BENCH_LOG_DIR"); dir && *dir) {
    config["logs"] = {{"default",
                       {{"file", std::string(dir) + "/access.log"},
                        {"level", "INFO"},
                        {"roll_size_mb", 10},
                        {"roll_gzip", true},
                        {"roll_local_time", true},
                        {"roll_keep", 10},
                        {"roll_keep_days", 7}}}};
    config["servers"]["srv0"]["access_log"] = {{"log", "default"},
                                               {"redact_headers", {"authorization", "cookie", "x-token"}},
                                               {"redact_query", tvl::sutils::kRedactedQuery}};
  }
  if (argc == 7) {
    config["tls"] = {{"certificates", json::array({json{{"tag", "default"}, {"cert_file", argv[5]}, {"key_file", argv[6]}}})}};
    config["servers"]["srv0"]["listen"].push_back(
        {{"address", std::string("127.0.0.1:") + argv[4]}, {"tls", true}, {"certificate", "default"}});
    config["servers"]["srv0"]["protocols"] = {"h1", "h2"};
  }
  if (auto st = srv.Load(config); !st) {
    std::fprintf(stderr, "load: %s\n", st.error().msg.c_str());
    return 1;
  }
  auto stats = ServeStats();
  std::printf("serving on %s (admin %s)\n", port.c_str(), admin.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Stop();
  std::fflush(nullptr);
  std::_Exit(0);
}
