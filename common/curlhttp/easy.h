// The pieces of a libcurl exchange that the outbound HTTP clients share: the
// process-wide set-up, an easy handle that frees what hangs on it, the method, and the
// folding of an answer's header lines.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <string_view>

namespace tvl::curlhttp {

// An answer's headers by lower-case name (the last of a repeated name).
using HeaderMap = std::map<std::string, std::string>;

// curl_global_init, once per process; call before making the first handle.
void GlobalInit();

// An easy handle with its header list and form, freed together. `h` is null when
// libcurl could not make one.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  curl_mime* mime = nullptr;

  Easy() = default;
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

// Sets the request's method: "HEAD" asks for no body, "GET" is libcurl's own, any
// other is sent as it is.
void SetMethod(CURL* h, const std::string& method);

// Folds one header line of an answer into `headers`: a status line starts a new
// answer (after a redirect or "100 Continue") and clears them; "Name: value" is kept
// under the lower-case name, both trimmed; the blank end line changes nothing.
void FoldHeaderLine(std::string_view line, HeaderMap& headers);

}  // namespace tvl::curlhttp
