/*
 * Sends calls to the cloud registry and the cloud proxy and turns their replies into envelopes.
 * RegistryForward and ProxyRequest settle the base URL and the headers, then both end in Send,
 * which appends the query, picks the form of the body, calls through the shared client and decodes
 * the reply. A failed call is logged and comes back as an envelope built by RequestErr, so callers
 * look at the code.
 */
#include "core/internal/tarvehttp/registry.h"

#include <cstdlib>

#include "common/curlhttp/shared.h"
#include "common/osentity/registry.h"
#include "common/osentity/registry_region.h"
#include "core/internal/log/log.h"

namespace tvl::core::tarvehttp {
namespace {

bool IsBodyless(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

Response RequestErr(std::string_view why) {
  log::Errorf("doRequestWithStruct err: {}", why);
  return Response{std::string(kCodeRequestErr), nullptr, std::string(kMsgRequestErr)};
}

std::string HeaderOf(const curlhttp::HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "" : it->second;
}

Response Send(const std::string& method, std::string url, const Query& query,
              std::vector<std::pair<std::string, std::string>> headers, const std::optional<nlohmann::json>& body,
              const std::map<std::string, std::string>& files) {
  if (std::string q = EncodeQuery(query); !q.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + q;
  curlhttp::Request req;
  req.method = method;
  req.url = std::move(url);
  req.headers = std::move(headers);
  // Files win over a body: when both are given, the body is not sent. With files, a method other
  // than POST is refused before anything goes out.
  if (!files.empty()) {
    if (method != "POST") return RequestErr(kMsgFilesNeedPost);
    for (const auto& [field, path] : files) req.parts.push_back(curlhttp::FilePart(field, path));
  } else if (body && !IsBodyless(method)) {
    if (body->is_string()) {
      req.body = body->get<std::string>();
      req.content_type = "text/plain; charset=utf-8";
    } else {
      req.body = body->dump();
      req.content_type = "application/json";
    }
  }
  auto resp = curlhttp::DefaultClient().Do(req);
  if (!resp) return RequestErr(resp.error().Text());
  const int status = resp->status;
  // Here an error status is not searched for an envelope, as the OS calls do: a 502 with a JSON
  // body gives the empty envelope and no error line.
  if (status == 204 || status < 200 || status > 299 || !IsJSONType(HeaderOf(resp->headers, "content-type"))) {
    return Response{};
  }
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return RequestErr("reply is not an envelope");
  Response out;
  // A field that is missing or not a string keeps its default, so a numeric "code": 200 leaves the
  // code empty and Ok() false.
  if (auto it = j.find("code"); it != j.end() && it->is_string()) out.code = it->get<std::string>();
  if (auto it = j.find("data"); it != j.end()) out.data = *it;
  if (auto it = j.find("msg"); it != j.end() && it->is_string()) out.msg = it->get<std::string>();
  return out;
}

}  // namespace

std::string RegistryBase(std::string_view region) {
  if (region.empty()) return osentity::GetRegistryUrl();
  return osconst::RegistryRegion(region).Address();
}

Response RegistryForward(const RegistryArgs& args) {
  std::string url = RegistryBase(args.region) + "/tvl" + args.path;
  return Send(args.method, std::move(url), args.query,
              {{"Accept", "application/json"}, {"Accept-Language", args.language}}, args.body, args.files);
}

Response ProxyRequest(const ProxyArgs& args) {
  // Read at each call; a variable that is set but empty counts as unset.
  const char* v = std::getenv(std::string(kEnvCloudProxyURL).c_str());
  std::string base = (v != nullptr && *v != '\0') ? std::string(v) : std::string(kDefaultCloudProxyURL);
  return Send(args.method, base + args.path, args.query, {{"Accept", "application/json"}}, args.body, {});
}

}  // namespace tvl::core::tarvehttp
