// The embedded module server: serves a JSON configuration of listeners and routes
// made of named modules, and loads a new one while it runs.
//
//   modserver::Registry reg;
//   modserver::RegisterStandardModules(reg);
//   reg.Handler("http.handlers.my_app", modserver::New<MyApp>);
//   modserver::ModServer srv(reg);
//   if (auto st = srv.Load(config_text); !st) ...   // first load opens the listeners
//   ...
//   srv.Load(other_text);                            // hot reload, no request dropped
//   srv.Stop();
//
// Configuration:
//   {"admin": {"listen": "127.0.0.1:2019"},            // loopback only; "disabled": true
//    "storage": {"root": "/var/lib/x"},                // the saved configuration (0600)
//    "logs": {"default": {"file": "/var/log/x.log", "roll_size_mb": 10, ...}},
//    "tls": {"certificates": [{"tag": "default", "cert_file": "...", "key_file": "..."}]},
//    "servers": {"srv0": {"listen": [{"address": ":8080"},
//                                    {"address": ":8443", "tls": true, "certificate": "default"}],
//                         "protocols": ["h1", "h2"],     // offered through ALPN on TLS
//                         "access_log": {"log": "default", "redact_headers": [...], "redact_query": [...]},
//                         "metrics": {"in_flight": "...", "duration": "..."},
//                         "routes": [...]}}}
//
// "protocols" names what the TLS listeners offer through ALPN: "h1" (HTTP/1.1) and
// "h2" (HTTP/2), both when none is given; "h3" is refused (no HTTP/3 here). A plain
// listener speaks HTTP/1.1, and HTTP/2 to a client that starts with its preface.
//
// A load provisions and validates every module of the new configuration, applies
// the listeners of every server as a whole, switches new requests to the new routes
// and only then cleans up the modules it replaced; requests already running finish
// on the old ones. A load that fails anywhere leaves the running configuration,
// its listeners and its modules as they were, and cleans up what it provisioned.
// A configuration equal to the running one is not loaded again.
//
// The admin endpoint answers, on loopback only:
//   POST /load      (Content-Type: application/json) loads the body
//   GET  /config/   the running configuration
//   GET  /metrics   request metrics in the Prometheus text format
// Requests carrying a browser Origin other than the endpoint itself are refused.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/modserver/metrics.h"
#include "common/web/modserver/module.h"
#include "common/web/server.h"

namespace tvl::web::modserver {

inline constexpr std::string_view kDefaultAdminListen = "127.0.0.1:2019";
inline constexpr std::string_view kAutosaveName = "autosave.json";

struct ModServerOptions {
  ServerOptions server;  // of every served server
  // Called with a TLS listener whose certificate files are missing: the listener is
  // left out of the set (the device certificate may come later) instead of failing.
  bool skip_tls_without_certificate = true;
  // Answers a request that no route of its server answered (the embedding program's
  // reply for an unknown path). Empty: status 404 with an empty body.
  web::Handler unrouted;
};

class ModServer {
 public:
  explicit ModServer(const Registry& reg, ModServerOptions o = {});
  ~ModServer();  // Stop()
  ModServer(const ModServer&) = delete;
  ModServer& operator=(const ModServer&) = delete;

  // Loads a configuration (JSON text or value). Thread-safe; loads run one at a time.
  Status Load(std::string_view config_text);
  Status Load(const nlohmann::json& config);

  // Closes every listener (graceful, bounded by the server options' deadline) and
  // cleans up the running modules. Later loads start anew.
  void Stop();

  nlohmann::json Config() const;
  // The ports bound for one server, in the order of its listen list ({} if none).
  std::vector<int> Ports(const std::string& server) const;
  int AdminPort() const;
  // Loads that switched the running configuration.
  uint64_t Generation() const;
  Metrics& metrics() { return metrics_; }

 private:
  struct Served;
  struct Running;
  Status LoadLocked(const nlohmann::json& config);
  void HandleAdmin(Context& c);

  const Registry& reg_;
  ModServerOptions opts_;
  Metrics metrics_;
  mutable std::mutex load_mu_;   // one load at a time
  mutable std::mutex state_mu_;  // the fields below
  nlohmann::json config_;
  std::shared_ptr<Running> running_;
  std::map<std::string, std::unique_ptr<Server>> servers_;
  std::unique_ptr<Server> admin_;
  std::string admin_listen_;
  int admin_port_ = 0;
  uint64_t generation_ = 0;
};

// True when `host` names the loopback interface ("127.x.y.z", "::1", "localhost").
bool IsLoopbackHost(std::string_view host);

}  // namespace tvl::web::modserver
