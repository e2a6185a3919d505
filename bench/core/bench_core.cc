// The core's module server for bench/core/run.sh: the core route "/tvl/status/ready"
// through the core module, "/up/*" through the reverse proxy to a local upstream.
//
//   core_bench_server <port> <admin-port> <upstream-port> [<tls-port> <cert.pem> <key.pem>]
//
// With a TLS port the same routes are also served over TLS, HTTP/2 offered first
// through ALPN (h2load measures it).
//
// Serves until SIGINT or SIGTERM. The admin endpoint takes reloads while wrk runs.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/web/modserver/server.h"
#include "core/modules/tvlcore/tvlcore.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: core_bench_server <port> <admin-port> <upstream-port> [<tls-port> <cert> <key>]\n");
    return 2;
  }
  using nlohmann::json;
  std::string port = argv[1], admin = argv[2], upstream = argv[3];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tvl::web::modserver::Registry reg;
  tvl::web::modserver::RegisterStandardModules(reg);
  tvl::core::tvlcore::Register(reg);
  tvl::core::tvlcore::SetServices({});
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
  std::printf("serving on %s (admin %s)\n", port.c_str(), admin.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Stop();
  std::fflush(nullptr);
  std::_Exit(0);
}
