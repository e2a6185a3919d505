#include "core/internal/gateway/device.h"

#include "core/internal/gateway/gateway.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/registry.h"

namespace tvl::core::gateway {
namespace {

tarvehttp::Response Invoke(std::string path, std::string method, tarvehttp::Query query = {},
                           std::optional<nlohmann::json> body = std::nullopt, web::Headers headers = {}) {
  tarvehttp::OSInvokeArgs a;
  a.path = std::move(path);
  a.method = std::move(method);
  a.query = std::move(query);
  a.body = std::move(body);
  a.headers = std::move(headers);
  return tarvehttp::OSInvoke(a);
}

tarvehttp::Response Registry(std::string region, std::string lang, std::string path, std::string method,
                             tarvehttp::Query query = {}, std::optional<nlohmann::json> body = std::nullopt) {
  tarvehttp::RegistryArgs a;
  a.region = std::move(region);
  a.language = std::move(lang);
  a.path = std::move(path);
  a.method = std::move(method);
  a.query = std::move(query);
  a.body = std::move(body);
  return tarvehttp::RegistryForward(a);
}

Status LoggedStatus(const tarvehttp::Response& r, std::string_view fn) {
  auto st = StatusOf(r);
  if (!st) log::Errorf("Invoke gateway {} error: {}", fn, st.error().msg);
  return st;
}

}  // namespace

Result<std::string> GetUUID() { return DataOf<std::string>(Invoke("/os/device/uuid", "GET")); }

Result<std::vector<osentity::DiskInfoRes>> GetDiskInfo() {
  return DataOf<std::vector<osentity::DiskInfoRes>>(Invoke("/os/disk/info", "GET"));
}

Status CreateStoragePool(const web::Headers& incoming, const osentity::CreateStoragePoolParam& p) {
  return StatusOf(Invoke("/os/disk/pool/create", "POST", {}, nlohmann::json(p), incoming));
}

Status UmountBlockDevice(std::string_view device) {
  return StatusOf(Invoke("/os/disk/umount", "POST", {{"deviceName", {std::string(device)}}}));
}

Result<std::string> GetTranscodingFile(const web::Headers& incoming, const tarvehttp::Query& query) {
  auto r = Invoke("/os/codec/trans/file", "GET", query, std::nullopt, incoming);
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (r.data.is_null()) return std::unexpected(Error(r.msg, r.code));
  return DataOf<std::string>(r);
}

Status CreateStoragePool(web::Context& incoming, const osentity::CreateStoragePoolParam& p) {
  web::ClientStopScope stop(incoming);
  return CreateStoragePool(incoming.RequestHeaders(), p);
}

Result<std::string> GetTranscodingFile(web::Context& incoming) {
  web::ClientStopScope stop(incoming);
  tarvehttp::Query q;
  for (const auto& [k, v] : incoming.QueryPairs()) q[k].push_back(v);
  return GetTranscodingFile(incoming.RequestHeaders(), q);
}

Status RestartWeston() { return StatusOf(Invoke("/os/codec/weston/restart", "POST")); }

Status ResetSystem() { return LoggedStatus(Invoke("/os/system/reset", "POST"), "ResetSystem"); }

Result<std::vector<osentity::AppInfo>> GetRegistryAllAppInfo(bool preset) {
  auto r = Registry("", "", "/faas/app/all", "GET", {{"isPreset", {preset ? "true" : "false"}}});
  if (!r.Ok()) {
    auto e = ReplyError(r);
    log::Errorf("Invoke gateway GetAllFaaSAppInfo error: {}", e.msg);
    return std::unexpected(e);
  }
  if (r.data.is_null()) return Err(Error("data is empty", r.code));
  return DataOf<std::vector<osentity::AppInfo>>(r);
}

Status SendEmail(std::string_view lang, const osentity::EmailRequest& e) {
  return LoggedStatus(Registry("", std::string(lang), "/user/send/email", "POST", {}, nlohmann::json(e)), "SendEmail");
}

Status SendSms(const osentity::SmsRequest& s) {
  return LoggedStatus(Registry("", "", "/user/send/sms", "POST", {}, nlohmann::json(s)), "SendSms");
}

Status SendAuthorization(std::string_view region, const osentity::SendAuthorizationToRegistry& a) {
  // Encoded first and sent as those bytes.
  return LoggedStatus(Registry(std::string(region), "", "/user/auth/send", "POST", {}, nlohmann::json(nlohmann::json(a).dump())),
                      "SendAuthorization");
}

}  // namespace tvl::core::gateway
