#include "common/curlhttp/shared.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace tvl::curlhttp {

namespace {

std::mutex g_mu;
// Kept until the process ends: background tasks may still call out while it exits.
std::shared_ptr<Client>* g_default = new std::shared_ptr<Client>();
std::shared_ptr<Client>* g_short = new std::shared_ptr<Client>();

}  // namespace

std::string CAFileSetting() {
  const char* v = std::getenv(std::string(kCAFileSetting).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::chrono::milliseconds MillisSetting(std::string_view name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v != nullptr && std::atol(v) > 0) return std::chrono::milliseconds(std::atol(v));
  return fallback;
}

ClientConfig DefaultClientConfig() {
  ClientConfig c;
  c.connect_timeout = MillisSetting(kConnectTimeoutSetting, kDefaultConnectTimeout);
  c.timeout = MillisSetting(kTimeoutSetting, kDefaultTimeout);
  c.ca_file = CAFileSetting();
  return c;
}

ClientConfig ShortClientConfig() {
  ClientConfig c = DefaultClientConfig();
  c.timeout = kShortTimeout;
  return c;
}

void InitHttpClient() {
  std::lock_guard l(g_mu);
  if (!*g_default) *g_default = std::make_shared<Client>(DefaultClientConfig());
  if (!*g_short) *g_short = std::make_shared<Client>(ShortClientConfig());
}

const Client& DefaultClient() {
  InitHttpClient();
  std::lock_guard l(g_mu);
  return **g_default;
}

const Client& ShortClient() {
  InitHttpClient();
  std::lock_guard l(g_mu);
  return **g_short;
}

Result<int> HeadStatus(const std::string& url) {
  Request req;
  req.method = "HEAD";
  req.url = url;
  auto res = ShortClient().Do(req);
  if (!res) return Err(res.error());
  return res->status;
}

void SetClientsForTesting(ClientConfig def, ClientConfig short_cfg) {
  std::lock_guard l(g_mu);
  *g_default = std::make_shared<Client>(std::move(def));
  *g_short = std::make_shared<Client>(std::move(short_cfg));
}

}  // namespace tvl::curlhttp
