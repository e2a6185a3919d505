/*
 * Builds the base URLs of the local services, reading the environment anew on every call through a
 * reader that can be swapped at run time. The container flag alone picks the host; a listen
 * setting gives only its port. A setting that is unset, empty or unparsable falls back to the
 * built-in port.
 */
#include "sdk/restclient/address.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/web/listen.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk::restclient {
namespace {

// Null means the process's own environment. A caller holds its own reference while it runs the
// function, so a swap cannot destroy it mid-call.
std::atomic<std::shared_ptr<const Environment>> g_env;

// The port of a "host:port" setting, or `def` when unset or unusable.
int ListenPort(std::string_view setting, int def) {
  auto v = Getenv(setting);
  if (!v || v->empty()) return def;
  auto a = web::ParseListenAddress(*v);
  return a ? a->port : def;
}

int PortSetting(std::string_view setting, int def) {
  auto v = Getenv(setting);
  if (!v || v->empty()) return def;
  int port = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
  // The whole text must be a number: "4222x" stops at the x and gives `def`, as do "0" and
  // "65536".
  if (ec != std::errc() || p != v->data() + v->size() || port < 1 || port > 65535) return def;
  return port;
}

}  // namespace

void SetEnvironment(Environment env) {
  g_env.store(env ? std::make_shared<const Environment>(std::move(env)) : nullptr);
}

std::optional<std::string> Getenv(std::string_view name) {
  if (auto env = g_env.load()) return (*env)(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string getIPByEnv() {
  auto v = Getenv(kEnvInDocker);
  bool in_docker = v && utils::ParseBool(*v).value_or(false);
  return std::string(in_docker ? kDockerHostIP : kLocalIP);
}

std::string GetOSServiceURL() { return fmt::format("http://{}:{}/os", getIPByEnv(), ListenPort(kEnvOSListen, kOSPort)); }

std::string GetCoreServiceURL() {
  return fmt::format("http://{}:{}/tvl", getIPByEnv(), ListenPort(kEnvCoreListen, kCorePort));
}

std::string GetNatsServiceURL() {
  return fmt::format("nats://{}:{}", getIPByEnv(), PortSetting(kEnvNatsPort, kNatsPort));
}

}  // namespace tvl::sdk::restclient
