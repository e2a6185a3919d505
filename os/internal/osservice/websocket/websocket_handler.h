// The websocket hub: a TLS websocket server (127.0.0.1:40080 by default) with two
// paths.
//   "/ws"        a client (one device of one user, looking at one space) registers and
//                receives pushes; it may send business requests, which go to the
//                handlers registered by method name (RegisterHandler).
//   "/ws/proxy"  the administrator bridges a websocket to a local TCP port of the
//                allow-list; after one request message the websocket carries the raw
//                bytes of that TCP connection both ways.
//
// Only the core server reaches the hub (loopback), after its own token check, with
// the identity headers of the caller; the hub checks the token again against the
// user service. Connections are unregistered when they end in any way, matched by
// connection; idle connections are pinged; messages have an upper size.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/osentity/system_mode.h"
#include "os/internal/osservice/user_service.h"
#include "os/internal/osservice/websocket/registry.h"
#include "os/internal/osservice/websocket_service.h"

namespace tvl::web {
class Server;
class Context;
}  // namespace tvl::web

namespace tvl::osservice {

inline constexpr std::string_view kHubPath = "/ws";
inline constexpr std::string_view kHubProxyPath = "/ws/proxy";
// The settings (environment) of the hub: its listen address "host:port", and the
// local TCP ports that "/ws/proxy" may bridge to ("," separated; empty: none).
inline constexpr std::string_view kHubListenSetting = "TARVELLE_WS_LISTEN";
inline constexpr std::string_view kHubDefaultListen = "127.0.0.1:40080";
inline constexpr std::string_view kHubProxyPortsSetting = "TARVELLE_WS_PROXY_PORTS";
// The only client event the hub acts on, and the greeting after registration.
inline constexpr std::string_view kEventClientBusinessOperation = "client_business_operation";
inline constexpr std::string_view kHubGreeting = "connected";
// The pseudo-user of the initial setup (accepted without a token in mode 2).
inline constexpr std::string_view kInitUser = "init";
// The service ports that the bridge never reaches, whatever the allow-list says.
inline constexpr int kHubServicePorts[] = {2019, 4222, 5432, 6432, 40000, 40051, 40080, 40110};

// Decodes a client message; nullopt when it is not a JSON object of that form or is
// nested deeper than sutils::kMaxJSONDepth.
std::optional<WebsocketReq> ParseWebsocketReq(std::string_view text);


struct HubOptions {
  std::string host = "127.0.0.1";
  int port = 40080;  // 0 picks a free port (tests)
  std::string cert_file, key_file;
  std::vector<int> proxy_ports;  // the bridge's allow-list
  std::chrono::milliseconds ping_interval{30000};
  size_t max_message = 64u << 10;        // "/ws": small JSON messages
  size_t max_proxy_message = 4u << 20;   // "/ws/proxy": bulk bytes
  // The user service at the time of a connection (null while the container is being
  // built: token checks then refuse).
  std::function<std::shared_ptr<UserService>()> users;
  std::function<osconst::Mode()> mode;
};

// The options of the appliance: the settings above, the certificate "tvl.cert" and
// key "key.pem" of the secret folder under the root, the mode from the process, and
// `users`. A malformed setting is an error.
Result<HubOptions> DefaultHubOptions(std::function<std::shared_ptr<UserService>()> users);
// The allow-list of a setting value: ports 1-65535, service ports dropped.
Result<std::vector<int>> ParseProxyPorts(std::string_view value);

class WebsocketHandler : public WebsocketService {
 public:
  explicit WebsocketHandler(std::function<Result<HubOptions>()> options);
  ~WebsocketHandler() override;

  void Check() override {}
  Status Init() override { return Ok(); }
  // Stops the server (closing its connections) when it runs.
  Status Destroy() override;

  Status CloseDeviceConns(const std::string& username, const std::vector<std::string>& device_ids) override;
  Result<WsConns> GetAllConns() override;
  Result<WsConns> GetDeviceConns(const std::string& device_id) override;
  Result<std::vector<std::string>> GetOnlineUserDevices(const std::string& username) override;
  Result<WsConns> GetUserConns(const std::string& username) override;
  Result<WsConns> GetUserGroupNamespaceConns(const osentity::UserGroupNamespace& ugn) override;
  Result<WsConns> GetUserGroupNamespaceDeviceConns(const std::string& device_id,
                                                   const osentity::UserGroupNamespace& ugn) override;
  Status StartListener() override;
  void RegisterHandler(const std::string& method, WSHandlerFunc fn) override;
  void UnregisterHandler(const std::string& method) override;

  // The bound port once the server listens; nullopt after `limit` or when it failed.
  std::optional<int> WaitListening(std::chrono::milliseconds limit);
  hub::SystemListeners& Listeners() { return listeners_; }

 private:
  struct Identity {
    std::string username, group, ns, device, token;
  };
  // The identity of an upgrade request, checked; the refusal's HTTP status and text.
  Result<Identity> Authenticate(web::Context& ctx, const HubOptions& o);
  void ServeHub(web::Context& ctx, const HubOptions& o);
  void ServeProxy(web::Context& ctx, const HubOptions& o);
  void PingLoop(std::chrono::milliseconds every);

  // The business handler of a method (empty when none is registered).
  WSHandlerFunc FindHandler(const std::string& method);

  std::function<Result<HubOptions>()> options_;
  hub::SystemListeners listeners_;
  std::shared_mutex handlers_mu_;  // handlers_
  std::map<std::string, WSHandlerFunc, std::less<>> handlers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<web::Server> server_;
  int bound_port_ = 0;
  bool failed_ = false, stopping_ = false;
  std::thread pinger_;
};

}  // namespace tvl::osservice
