#include "common/curlhttp/easy.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/sutils/fileio.h"

namespace tvl::curlhttp {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::~Easy() {
  curl_mime_free(mime);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
}

void SetMethod(CURL* h, const std::string& method) {
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void FoldHeaderLine(std::string_view line, HeaderMap& headers) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers[Lower(sutils::TrimSpace(line.substr(0, colon)))] = std::string(sutils::TrimSpace(line.substr(colon + 1)));
  }
}

}  // namespace tvl::curlhttp
