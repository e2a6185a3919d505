#include "tarveapt/tarvehttp/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/concurrent/sleep.h"
#include "common/curlhttp/easy.h"
#include "common/sutils/escape.h"
#include "common/sutils/redact.h"
#include "tarveapt/utils/settings.h"

namespace tvl::kup::tarvehttp {

namespace {

// The state of one try.
struct Exchange {
  CURL* h = nullptr;
  StreamSink* sink = nullptr;
  std::stop_token stop;
  bool may_retry = false;   // a 500 answer is dropped and sent again
  HeaderMap headers;
  bool head_done = false;   // the sink has seen the head, or the answer is dropped
  bool dropped = false;     // this answer is a 500 that will be sent again
  bool canceled = false;
  Status sink_status;
  int status = 0;

  // Decides about the answer once its head is complete.
  bool Head() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    status = int(code);
    if (status == 500 && may_retry) {
      dropped = true;
      return true;
    }
    if (sink->on_head) {
      sink_status = sink->on_head(status, headers);
      if (!sink_status) return false;
    }
    return true;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  curlhttp::FoldHeaderLine(std::string_view(data, size * n), static_cast<Exchange*>(user)->headers);
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->stop.stop_requested()) {
    ex->canceled = true;
    return 0;
  }
  if (!ex->head_done && !ex->Head()) return 0;
  if (ex->dropped) return size * n;
  if (ex->sink->on_body) {
    ex->sink_status = ex->sink->on_body(std::string_view(data, size * n));
    if (!ex->sink_status) return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->stop.stop_requested()) {
    ex->canceled = true;
    return 1;
  }
  return 0;
}

std::mutex g_mu;
std::unique_ptr<Client> g_api;
std::unique_ptr<Client> g_download;

}  // namespace

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) { curlhttp::GlobalInit(); }

Result<int> Client::DoStream(const Request& req, StreamSink& sink, std::stop_token stop) {
  for (int attempt = 0;; ++attempt) {
    if (stop.stop_requested()) return Err(std::string(kErrCanceled));
    curlhttp::Easy e;
    if (e.h == nullptr) return Err("curl_easy_init failed");
    Exchange ex;
    ex.h = e.h;
    ex.sink = &sink;
    ex.stop = stop;
    ex.may_retry = attempt < cfg_.retries_on_500;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, long(cfg_.timeout.count()));
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!cfg_.ca_file.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, cfg_.ca_file.c_str());
    if (cfg_.buffer_size > 0) curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, cfg_.buffer_size);
    curlhttp::SetMethod(e.h, req.method);
    if (req.body) {
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    }
    e.hdrs = curl_slist_append(e.hdrs, (std::string(kHeaderKupVersion) + ": " + std::string(kKupVersion)).c_str());
    for (const auto& [k, v] : req.headers) e.hdrs = curl_slist_append(e.hdrs, (k + ": " + v).c_str());
    e.hdrs = curl_slist_append(e.hdrs, "Expect:");
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.hdrs);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(e.h);
    if (ex.canceled || (rc != CURLE_OK && stop.stop_requested())) return Err(std::string(kErrCanceled));
    if (!ex.sink_status) return std::unexpected(ex.sink_status.error());
    if (!ex.dropped && rc == CURLE_OK && !ex.head_done) {
      // An answer without a body byte (HEAD, 204, empty bodies).
      if (!ex.Head()) return std::unexpected(ex.sink_status.error());
    }
    if (ex.dropped) {
      if (!concurrent::SleepFor(cfg_.retry_wait, stop)) return Err(std::string(kErrCanceled));
      continue;
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return Err(req.method + " " + sutils::RedactTarget(req.url) + ": " + text);
    }
    return ex.status;
  }
}

Result<Response> Client::Do(const Request& req, std::stop_token stop, size_t body_limit) {
  Response res;
  StreamSink sink;
  sink.on_head = [&](int status, const HeaderMap& h) -> Status {
    res.status = status;
    res.headers = h;
    return Ok();
  };
  sink.on_body = [&](std::string_view chunk) -> Status {
    if (res.body.size() + chunk.size() > body_limit) return Err("answer body larger than " + std::to_string(body_limit) + " bytes");
    res.body.append(chunk);
    return Ok();
  };
  auto st = DoStream(req, sink, stop);
  if (!st) return std::unexpected(st.error());
  return res;
}

ClientConfig DefaultApiConfig() {
  ClientConfig c;
  c.timeout = std::chrono::seconds(30);
  c.ca_file = utils::CAFile();
  return c;
}

ClientConfig DefaultDownloadConfig() {
  ClientConfig c;
  c.timeout = std::chrono::minutes(30);
  c.ca_file = utils::CAFile();
  c.buffer_size = 512 * 1024;
  return c;
}

void InitHttpClient() {
  std::lock_guard l(g_mu);
  if (!g_api) g_api = std::make_unique<Client>(DefaultApiConfig());
  if (!g_download) g_download = std::make_unique<Client>(DefaultDownloadConfig());
}

Client& ApiClient() {
  InitHttpClient();
  return *g_api;
}

Client& DownloadClient() {
  InitHttpClient();
  return *g_download;
}

void SetClientsForTesting(ClientConfig api, ClientConfig download) {
  std::lock_guard l(g_mu);
  g_api = std::make_unique<Client>(std::move(api));
  g_download = std::make_unique<Client>(std::move(download));
}

std::string QueryEscape(std::string_view s) { return sutils::QueryEscape(s); }

}  // namespace tvl::kup::tarvehttp
