/*
 * Builds and shares the process's REST client, which is a pair of curl clients with different
 * limits. Build turns a RestRequest into the curl request for both; Do picks the client by the
 * kind of body, while Open uses the streaming one. The shared instance is made and replaced under
 * one mutex.
 */
#include "core/internal/tarvehttp/rest.h"

#include <mutex>

#include "common/curlhttp/shared.h"

namespace tvl::core::tarvehttp {

namespace {

std::mutex g_mu;
// Kept until the process ends: background tasks may still call out while it exits.
auto* g_rest = new std::shared_ptr<RestClient>();

}  // namespace

RestConfig RestConfigFromSettings() {
  RestConfig c;
  c.whole = curlhttp::DefaultClientConfig();
  c.whole.body_limit = kDefaultRestBodyLimit;
  c.whole.retries_without_answer = 2;
  c.whole.retry_wait = std::chrono::milliseconds(500);
  // Copied only after the body limit and the retries are set, so streams inherit them; the lines
  // below then trade the overall limit for a stall limit.
  c.stream = c.whole;
  c.stream.timeout = std::chrono::milliseconds(0);
  c.stream.stall = curlhttp::MillisSetting(kEnvStallTimeoutMs, kDefaultStall);
  c.stream.buffer_size = 256 * 1024;
  return c;
}

// The clients read cfg_, not the parameter, which has been moved from; cfg_ must therefore stay
// declared before them.
RestClient::RestClient(RestConfig cfg) : cfg_(std::move(cfg)), whole_(cfg_.whole), stream_(cfg_.stream) {}

curlhttp::Request RestClient::Build(const RestRequest& r) const {
  curlhttp::Request q;
  q.method = r.method;
  q.url = r.url;
  q.headers = r.headers;
  q.bearer = r.bearer;
  q.range = r.range;
  q.content_type = r.content_type;
  // The first body present wins, in the order json, body, source, parts.
  if (r.json) {
    q.body = r.json->dump();
    q.content_type = "application/json";
  } else if (r.body) {
    q.body = r.body;
  } else if (r.source) {
    q.source = r.source;
  } else {
    q.parts = r.parts;
  }
  q.headers.emplace_back("Accept", "application/json, */*");
  return q;
}

Result<RestReply> RestClient::Do(const RestRequest& r, std::stop_token stop) const {
  const bool streamed = r.source.has_value() || !r.parts.empty();
  auto res = (streamed ? stream_ : whole_).Do(Build(r), std::move(stop), cfg_.whole.body_limit);
  if (!res) return std::unexpected(res.error());
  RestReply out;
  out.status = res->status;
  out.headers = std::move(res->headers);
  out.body = std::move(res->body);
  return out;
}

Result<std::unique_ptr<curlhttp::Body>> RestClient::Open(const RestRequest& r, std::stop_token stop) const {
  return stream_.Open(Build(r), std::move(stop));
}

const RestClient& Rest() {
  // Must run before the lock below: InitRest takes the same mutex, which is not recursive.
  InitRest();
  std::lock_guard l(g_mu);
  return **g_rest;
}

void InitRest() {
  std::lock_guard l(g_mu);
  if (!*g_rest) *g_rest = std::make_shared<RestClient>(RestConfigFromSettings());
}

// Drops the earlier client, so no reference got from Rest() may still be in use.
void SetRestForTesting(RestConfig cfg) {
  std::lock_guard l(g_mu);
  *g_rest = std::make_shared<RestClient>(std::move(cfg));
}

}  // namespace tvl::core::tarvehttp
