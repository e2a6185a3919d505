/*
 * Builds one registry request with the device's identity headers, sends it through the shared API
 * client and folds the answer into code, message and data. Failures are reported inside the reply,
 * so a caller has to test the code before it uses the data.
 */
#include "tarveapt/tarvehttp/registry.h"

#include "common/concurrent/plain_log.h"
#include "common/localize/localize.h"
#include "common/osentity/registry.h"
#include "common/osentity/version.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "tarveapt/secret/secret.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/utils/files.h"

namespace tvl::kup::tarvehttp {

std::string SerialDigest() {
  std::string sn;
  // An unreadable file leaves sn empty, and the digest is then taken of the empty text.
  if (auto t = sutils::ReadFile(sutils::RootPath(osentity::kSerialNumberFile))) sn = std::string(sutils::TrimSpace(*t));
  return utils::MD5Hex(sn);
}

RegistryReply<nlohmann::json> RegistryForwardJSON(const RegistryArgs& args) {
  Request req;
  req.method = args.method;
  req.url = osentity::GetRegistryUrl() + "/tvl" + args.path;
  if (!args.query.empty()) req.url += "?" + args.query;
  std::string lang = localize::Controller ? localize::Controller->GetDefaultLang() : std::string(localize::kFallbackLang);
  req.headers = {{"Accept", "application/json"},
                 {"Accept-Language", lang},
                 {std::string(kHeaderUUID), secret::GetUUID()},
                 {std::string(kHeaderSN), SerialDigest()}};
  if (args.body) {
    req.body = args.body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = ApiClient().Do(req);
  if (!res) {
    concurrent::PlainPrintf("invoke registry err:{}", res.error().Text());
    return {std::string(kCodeInvokeRegistry), std::nullopt, std::string(kMsgInvokeRegistry)};
  }
  RegistryReply<nlohmann::json> out;
  auto ct = res->headers.find("content-type");
  bool json = ct != res->headers.end() && ct->second.find("json") != std::string::npos;
  // The reply is still the default here, with an empty code. The type test is a substring match,
  // so "application/json; charset=utf-8" passes.
  if (res->status < 200 || res->status > 299 || !json) return out;
  // With exceptions switched off, broken text yields a discarded value, which the is_object() test
  // below turns away.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (!j.is_object()) return out;
  // A member of another type counts as missing: a numeric "code" reads as empty text.
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.code = str("code");
  out.msg = str("msg");
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) out.data = *it;
  return out;
}

}  // namespace tvl::kup::tarvehttp
