/*
 * Performs bounded HTTP exchanges with libcurl and keeps two process-wide clients. A client with a
 * configured authority loads the certificate bundles into memory once, when it is constructed.
 * Each Do call then sets up its own handle, lets the callbacks collect headers and body in an
 * Exchange on its stack, and returns the response or an error. The shared clients are built under
 * one mutex.
 */
#include "os/internal/pkg/tarvehttp/client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "common/curlhttp/easy.h"
#include "common/log/log.h"
#include "common/sutils/redact.h"

namespace tvl::tarvehttp {

namespace {

// State of one Do call, passed to both callbacks through their user pointer; nothing in it is
// shared between threads.
struct Exchange {
  Response res;
  size_t limit = 0;
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  curlhttp::FoldHeaderLine(std::string_view(data, size * n), static_cast<Exchange*>(user)->res.headers);
  return size * n;
}

// Returning fewer bytes than were offered makes libcurl abort the transfer. With a limit of 100
// and 90 bytes held, a chunk of 10 is kept and a chunk of 11 ends the exchange.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->res.body.size() + size * n > ex->limit) {
    ex->too_large = true;
    return 0;
  }
  ex->res.body.append(data, size * n);
  return size * n;
}

// Text that is not a number parses as 0, so it takes the fallback just as an unset, zero or
// negative setting does; "2500" gives 2500 ms.
long SettingMs(std::string_view name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v != nullptr && std::atol(v) > 0) return std::atol(v);
  return long(fallback.count());
}

std::string CAFile() {
  const char* v = std::getenv(std::string(kCAFileSetting).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::mutex g_mu;
std::unique_ptr<Client> g_default;
std::unique_ptr<Client> g_short;

}  // namespace

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  curlhttp::GlobalInit();
  if (!cfg_.ca_file.empty()) {
    // The registry's authority is trusted besides the system store, not instead of it.
    for (const std::string& path : {std::string(kSystemBundle), cfg_.ca_file}) {
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) ca_blob_.append(buf, n);
        std::fclose(f);
        // Keeps the last line of one bundle apart from the first line of the next when a file does
        // not end in a newline.
        ca_blob_ += '\n';
      } else if (path == cfg_.ca_file) {
        // Construction goes on without the file; if nothing could be read, ca_blob_ stays empty
        // and Do leaves libcurl's own trust settings in place.
        TVL_LOGE("cannot read the registry CA bundle {}", path);
      }
    }
  }
}

Result<Response> Client::Do(const Request& req) const {
  curlhttp::Easy e;
  if (e.h == nullptr) return Err("curl_easy_init failed");
  Exchange ex;
  ex.limit = cfg_.body_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, long(cfg_.connect_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, long(cfg_.timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!ca_blob_.empty()) {
    // NOCOPY makes libcurl read straight from ca_blob_, which is not changed after construction
    // and outlives the call.
    curl_blob blob{const_cast<char*>(ca_blob_.data()), ca_blob_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e.h, CURLOPT_CAINFO_BLOB, &blob);
  }
  curlhttp::SetMethod(e.h, req.method);
  if (!req.files.empty()) {
    e.mime = curl_mime_init(e.h);
    for (const auto& [field, path] : req.files) {
      // Opened only to find out whether it is readable, because libcurl does not read the file
      // until the transfer runs.
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
      } else {
        return Err("open " + path + ": cannot read the file to upload");
      }
      curl_mimepart* part = curl_mime_addpart(e.mime);
      curl_mime_name(part, field.c_str());
      if (curl_mime_filedata(part, path.c_str()) != CURLE_OK) return Err("open " + path + ": cannot read the file to upload");
    }
    curl_easy_setopt(e.h, CURLOPT_MIMEPOST, e.mime);
  } else if (req.body) {
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body->data());
    // With an explicit size the body may contain zero bytes. libcurl does not copy the data, so
    // req must stay unchanged until the transfer ends.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    if (!req.content_type.empty()) e.hdrs = curl_slist_append(e.hdrs, ("Content-Type: " + req.content_type).c_str());
  }
  for (const auto& [k, v] : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    e.hdrs = curl_slist_append(e.hdrs, line.c_str());
  }
  // Removes the Expect header that libcurl may add to larger uploads, so the transfer does not
  // wait for a "100 Continue".
  e.hdrs = curl_slist_append(e.hdrs, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.hdrs);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &ex);

  CURLcode rc = curl_easy_perform(e.h);
  // Tested before rc, since the abort in OnBody would otherwise surface as a general write error.
  if (ex.too_large) return Err("answer body larger than " + std::to_string(ex.limit) + " bytes");
  if (rc != CURLE_OK) {
    // The buffer holds the more specific text but can be empty, and then the generic text for the
    // code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const std::string url = sutils::RedactTarget(req.url);
    TVL_LOGD("http {} {} failed: {}", req.method, url, text);
    return Err(req.method + " " + url + ": " + text);
  }
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  // Any HTTP status counts as success here, 404 and 500 included; callers have to check it
  // themselves.
  ex.res.status = int(code);
  TVL_LOGD("http {} {} -> {}", req.method, sutils::RedactTarget(req.url), ex.res.status);
  return std::move(ex.res);
}

ClientConfig DefaultClientConfig() {
  ClientConfig c;
  c.connect_timeout = std::chrono::milliseconds(SettingMs(kConnectTimeoutSetting, kDefaultConnectTimeout));
  c.timeout = std::chrono::milliseconds(SettingMs(kTimeoutSetting, kDefaultTimeout));
  c.ca_file = CAFile();
  return c;
}

ClientConfig ShortClientConfig() {
  ClientConfig c = DefaultClientConfig();
  // Only the overall limit changes. It includes connecting, so it takes effect first even when the
  // connect limit is longer.
  c.timeout = kShortTimeout;
  return c;
}

void InitHttpClient() {
  // The lock and the null checks let threads racing for first use build each client just once.
  std::lock_guard l(g_mu);
  if (!g_default) g_default = std::make_unique<Client>(DefaultClientConfig());
  if (!g_short) g_short = std::make_unique<Client>(ShortClientConfig());
}

const Client& DefaultClient() {
  InitHttpClient();
  return *g_default;
}

const Client& ShortClient() {
  InitHttpClient();
  return *g_short;
}

// Destroys the previous clients, so references taken from DefaultClient or ShortClient before this
// call must no longer be used.
void SetClientsForTesting(ClientConfig def, ClientConfig short_cfg) {
  std::lock_guard l(g_mu);
  g_default = std::make_unique<Client>(std::move(def));
  g_short = std::make_unique<Client>(std::move(short_cfg));
}

}  // namespace tvl::tarvehttp
