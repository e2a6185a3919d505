/*
 * Forwards a JSON or multipart request to the registry and turns the reply into a code, a message
 * and optional data. RegistryForwardJSON adds the owner, device and language headers, builds the
 * address with RegistryURL and sends the request through curlhttp's default client. Refused
 * parameters and failed exchanges come back as a response made by Fail.
 */
#include "os/internal/pkg/tarvehttp/registry.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "common/curlhttp/shared.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/osentity/registry.h"
#include "common/sutils/device_token.h"
#include "os/internal/pkg/secret/secret.h"

namespace tvl::tarvehttp {

namespace {

std::mutex g_uuid_mu;
std::function<std::string()> g_uuid_source;

std::string DeviceUUID() {
  {
    std::lock_guard l(g_uuid_mu);
    // Runs with g_uuid_mu held, so the source must not call SetDeviceUUIDSourceForTesting itself.
    if (g_uuid_source) return g_uuid_source();
  }
  return secret::GetUUID();
}

restjson::Response<nlohmann::json> Fail(std::string_view code, std::string msg) {
  return {std::string(code), std::nullopt, std::move(msg)};
}

bool KnownMethod(const std::string& m) { return m == "GET" || m == "PUT" || m == "POST" || m == "DELETE"; }

}  // namespace

void SetDeviceUUIDSourceForTesting(std::function<std::string()> source) {
  std::lock_guard l(g_uuid_mu);
  g_uuid_source = std::move(source);
}

// Puts exactly one slash between segments and drops a trailing one: "base/" with "//a//b/" gives
// "base/tvl/a/b", and an empty path gives "base/tvl".
std::string RegistryURL(std::string_view base, std::string_view path) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/tvl";
  // Joined as segments: empty segments ("//") and a leading slash collapse.
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      url += '/';
      url.append(path.substr(i, j - i));
    }
    i = j;
  }
  return url;
}

// Takes the request by non-const reference because an empty Lang is filled in on it, which the
// caller can see afterwards.
restjson::Response<nlohmann::json> RegistryForwardJSON(RegistryRequest& r) {
  curlhttp::Request req;
  std::string uuid = r.UUID;
  std::string token;
  if (r.WithToken) {
    // The device's own UUID replaces r.UUID, so the x-uuid header and the token are made from the
    // same value.
    uuid = DeviceUUID();
    auto t = sutils::GenerateEncryptSN(uuid);
    if (!t) return Fail(kCodeParamErr, std::string(kMsgVerifyParam));
    token = std::move(*t);
  }
  req.headers = {{"Accept", "application/json"},
                 {"x-username", r.Owner.Username},
                 {"x-group-name", r.Owner.GroupName},
                 {"x-namespace", r.Owner.Namespace},
                 {"x-uuid", uuid}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (r.Body) {
    req.body = r.Body->dump();
    req.content_type = "application/json";
  }
  if (!r.Files.empty()) {
    if (r.Method != "POST") return Fail(kCodeParamErr, std::string(kMsgUploadProtocol));
    for (const auto& [field, path] : r.Files) req.parts.push_back(curlhttp::FilePart(field, path));
    // Files take precedence: a JSON body given along with them is not sent.
    req.body.reset();
  }
  if (r.Lang.empty()) {
    r.Lang = localize::Controller ? localize::Controller->GetDefaultLang() : std::string(localize::kFallbackLang);
  }
  req.headers.emplace_back("Accept-Language", r.Lang);
  req.url = RegistryURL(osentity::GetRegistryUrl(), r.Path);
  // The query is appended as it is, so the caller has to encode it and leave out the question
  // mark.
  if (!r.Query.empty()) req.url += "?" + r.Query;
  if (!KnownMethod(r.Method)) return Fail(kCodeParamErr, std::string(kMsgHttpMethod));
  req.method = r.Method;

  auto res = curlhttp::DefaultClient().Do(req);
  if (!res) {
    TVL_LOGE("http registry request failed: {}", res.error().Text());
    return Fail(kCodeForwardErr, std::string(kMsgForwardErr) + res.error().Text());
  }
  restjson::Response<nlohmann::json> out;
  auto ct = res->headers.find("content-type");
  bool json = ct != res->headers.end() && ct->second.find("json") != std::string::npos;
  // An error status or a reply that is not JSON returns the default-made response, not
  // kCodeForwardErr.
  if (res->status < 200 || res->status > 299 || !json) return out;
  // The last argument turns exceptions off; malformed text comes back as a discarded value, tested
  // below.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    std::string why = "invalid JSON reply from the registry";
    TVL_LOGE("http registry request failed: {}", why);
    return Fail(kCodeForwardErr, std::string(kMsgForwardErr) + why);
  }
  // A missing or non-string member reads as "", so a numeric code such as 200 is not converted.
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.Code = str("code");
  out.Msg = str("msg");
  // A JSON null counts as absent and leaves out.Data untouched.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) out.Data = *it;
  return out;
}

}  // namespace tvl::tarvehttp
