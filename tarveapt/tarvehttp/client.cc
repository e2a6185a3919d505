#include "tarveapt/tarvehttp/client.h"

#include <memory>
#include <mutex>

#include "common/sutils/escape.h"
#include "tarveapt/utils/settings.h"

namespace tvl::kup::tarvehttp {

namespace {

std::mutex g_mu;
// Kept until the process ends: background tasks may still call out while it exits.
auto* g_api = new std::unique_ptr<Client>();
auto* g_download = new std::unique_ptr<Client>();

// What both clients share.
ClientConfig Common() {
  ClientConfig c;
  c.connect_timeout = std::chrono::milliseconds(0);  // within the whole exchange's limit
  c.ca_file = utils::CAFile();
  c.ca_only = true;
  c.body_limit = 64u << 20;
  c.retries_on_500 = 2;
  c.follow_redirects = true;
  c.default_headers = {{std::string(kHeaderKupVersion), std::string(kKupVersion)}};
  c.log = false;  // the command line prints its own words only
  return c;
}

}  // namespace

ClientConfig DefaultApiConfig() {
  ClientConfig c = Common();
  c.timeout = std::chrono::seconds(30);
  return c;
}

ClientConfig DefaultDownloadConfig() {
  ClientConfig c = Common();
  c.timeout = std::chrono::minutes(30);
  c.buffer_size = 512 * 1024;
  return c;
}

void InitHttpClient() {
  std::lock_guard l(g_mu);
  if (!*g_api) *g_api = std::make_unique<Client>(DefaultApiConfig());
  if (!*g_download) *g_download = std::make_unique<Client>(DefaultDownloadConfig());
}

const Client& ApiClient() {
  InitHttpClient();
  return **g_api;
}

const Client& DownloadClient() {
  InitHttpClient();
  return **g_download;
}

void SetClientsForTesting(ClientConfig api, ClientConfig download) {
  std::lock_guard l(g_mu);
  *g_api = std::make_unique<Client>(std::move(api));
  *g_download = std::make_unique<Client>(std::move(download));
}

std::string QueryEscape(std::string_view s) { return sutils::QueryEscape(s); }

}  // namespace tvl::kup::tarvehttp
