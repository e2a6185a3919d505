#include "os/internal/pkg/tarvehttp/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "common/log/log.h"

namespace tvl::tarvehttp {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Exchange {
  Response res;
  size_t limit = 0;
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->res.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->res.headers[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->res.body.size() + size * n > ex->limit) {
    ex->too_large = true;
    return 0;
  }
  ex->res.body.append(data, size * n);
  return size * n;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  curl_mime* mime = nullptr;
  ~Easy() {
    curl_mime_free(mime);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
  }
};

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
  GlobalInit();
  if (!cfg_.ca_file.empty()) {
    // The registry's authority is trusted besides the system store, not instead of it.
    for (const std::string& path : {std::string(kSystemBundle), cfg_.ca_file}) {
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) ca_blob_.append(buf, n);
        std::fclose(f);
        ca_blob_ += '\n';
      } else if (path == cfg_.ca_file) {
        TVL_LOGE("cannot read the registry CA bundle {}", path);
      }
    }
  }
}

Result<Response> Client::Do(const Request& req) const {
  Easy e;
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
    curl_blob blob{const_cast<char*>(ca_blob_.data()), ca_blob_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e.h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.files.empty()) {
    e.mime = curl_mime_init(e.h);
    for (const auto& [field, path] : req.files) {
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
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    if (!req.content_type.empty()) e.hdrs = curl_slist_append(e.hdrs, ("Content-Type: " + req.content_type).c_str());
  }
  for (const auto& [k, v] : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    e.hdrs = curl_slist_append(e.hdrs, line.c_str());
  }
  e.hdrs = curl_slist_append(e.hdrs, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.hdrs);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &ex);

  CURLcode rc = curl_easy_perform(e.h);
  if (ex.too_large) return Err("answer body larger than " + std::to_string(ex.limit) + " bytes");
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    TVL_LOGD("http {} {} failed: {}", req.method, req.url, text);
    return Err(req.method + " " + req.url + ": " + text);
  }
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  ex.res.status = int(code);
  TVL_LOGD("http {} {} -> {}", req.method, req.url, ex.res.status);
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
  c.timeout = kShortTimeout;
  return c;
}

void InitHttpClient() {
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

void SetClientsForTesting(ClientConfig def, ClientConfig short_cfg) {
  std::lock_guard l(g_mu);
  g_default = std::make_unique<Client>(std::move(def));
  g_short = std::make_unique<Client>(std::move(short_cfg));
}

}  // namespace tvl::tarvehttp
