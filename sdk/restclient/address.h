// Where an app reaches the local services: the OS service's API, the core server's
// API and the message server.
//
//   web::Client ... GetOSServiceURL() + "/app/info"     // "http://127.0.0.1:40000/os/app/info"
//   natsasync::Dial(GetNatsServiceURL(), ...)          // "nats://127.0.0.1:4222"
//
// The host is "10.62.0.1" (the host's address on the app containers' network) when
// "IN_DOCKER" is one of the true forms of utils::ParseBool, else "127.0.0.1"; any other
// value, also "yes", counts as false. The ports are the appliance's 40000, 40100 and
// 4222, unless the environment the OS service hands its apps names others: the port of
// "TARVELLE_OS_LISTEN", of "TVL_CORE_HTTP_LISTEN" and "NATS_PORT" (as the services
// themselves read them). Every call reads the environment afresh. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tvl::sdk::restclient {

inline constexpr std::string_view kEnvInDocker = "IN_DOCKER";
inline constexpr std::string_view kDockerHostIP = "10.62.0.1";
inline constexpr std::string_view kLocalIP = "127.0.0.1";
inline constexpr std::string_view kEnvOSListen = "TARVELLE_OS_LISTEN";
inline constexpr std::string_view kEnvCoreListen = "TVL_CORE_HTTP_LISTEN";
inline constexpr std::string_view kEnvNatsPort = "NATS_PORT";
inline constexpr int kOSPort = 40000;
inline constexpr int kCorePort = 40100;
inline constexpr int kNatsPort = 4222;

// Reads one environment variable; none when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// Where the SDK reads its environment from now on (empty: the process's own). For
// programs that hand the SDK another view of it (tests).
void SetEnvironment(Environment env);
// One variable through the current environment.
std::optional<std::string> Getenv(std::string_view name);

// "10.62.0.1" or "127.0.0.1" as above.
std::string getIPByEnv();
// "http://<ip>:40000/os".
std::string GetOSServiceURL();
// "http://<ip>:40100/tvl".
std::string GetCoreServiceURL();
// "nats://<ip>:4222".
std::string GetNatsServiceURL();

}  // namespace tvl::sdk::restclient
