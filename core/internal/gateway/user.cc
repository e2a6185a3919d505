/*
 * Turns account operations (login, tokens, devices, PIN codes, settings) into HTTP requests under
 * kAreaUser and turns each response into a typed result. Requests go through three small builders,
 * Post, Get and SpacePost, or through RequestArgs filled in by hand; the response then passes
 * through DataOf or StatusOf. Failures reach callers in three forms: a Result or Status carrying
 * the error, an empty optional, or a plain false or empty list that cannot be told from a real
 * answer. Nothing is kept between calls, so no order is needed among them here.
 */
#include "core/internal/gateway/gateway.h"

#include <algorithm>

#include "core/internal/log/log.h"

namespace tvl::core::gateway {
namespace {

// Leaves ugn unset, so whatever identifies the user must be in the body. Callers hand over
// parameter structs directly; they convert to JSON implicitly at the call.
tarvehttp::Response Post(std::string_view suffix, const nlohmann::json& body, std::string lang = "") {
  tarvehttp::RequestArgs a;
  a.language = std::move(lang);
  a.url = tarvehttp::OSURL(std::string(kAreaUser) + std::string(suffix));
  a.method = "POST";
  a.body = body;
  return tarvehttp::Request(&a);
}

// Sets neither a language nor a space identity; callers name the user in the query instead.
tarvehttp::Response Get(std::string_view suffix, tarvehttp::Query query) {
  tarvehttp::RequestArgs a;
  a.url = tarvehttp::OSURL(std::string(kAreaUser) + std::string(suffix));
  a.method = "GET";
  a.query = std::move(query);
  return tarvehttp::Request(&a);
}

// A call for a space or a record of one: the triple as the identity headers (a PIN
// only ever in the JSON body).
tarvehttp::Response SpacePost(std::string_view suffix, const UserGroupNamespace& ugn, const nlohmann::json& body,
                              std::string_view lang = "") {
  tarvehttp::RequestArgs a;
  // Only the address is stored, so the triple must live until Request returns; the reference
  // parameter covers that.
  a.ugn = &ugn;
  a.language = std::string(lang);
  a.url = tarvehttp::OSURL(std::string(kAreaUser) + std::string(suffix));
  a.method = "POST";
  a.body = body;
  return tarvehttp::Request(&a);
}

// Hands the status back unchanged so it can wrap a return expression; only a failure writes a log
// line, with fn naming the call.
Status Logged(Status st, std::string_view fn) {
  if (!st) log::Errorf("Invoke gateway {} error: {}", fn, st.error().msg);
  return st;
}

}  // namespace

// The flag is the response's data, separate from success: a Result holding false is still a
// completed registration, so test the Result before its value.
Result<bool> RegisterUser(std::string_view lang, const osentity::RegisterParam& p) {
  auto admin = DataOf<bool>(Post("/register", p, std::string(lang)));
  if (!admin) log::Errorf("Invoke gateway Register error: {}", admin.error().msg);
  return admin;
}

Result<osentity::LoginDeviceResp> Login(std::string_view lang, const osentity::LoginParam& p) {
  return DataOf<osentity::LoginDeviceResp>(Post("/login", p, std::string(lang)));
}

Status CheckPwd(std::string_view lang, const osentity::CheckPwdParam& p) {
  return StatusOf(Post("/pwd/check", p, std::string(lang)));
}

// Takes the same parameter type as CheckPwd, so only the suffix separates checking a password from
// closing the account.
Status CloseUser(std::string_view lang, const osentity::CheckPwdParam& p) {
  return StatusOf(Post("/close", p, std::string(lang)));
}

Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& dt) {
  return DataOf<osentity::LoginDeviceResp>(Post("/token/validate", dt));
}

Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p) {
  return DataOf<osentity::LoginDeviceResp>(Post("/token/renew", p));
}

Status Logout(const osentity::DeviceToken& dt) { return StatusOf(Post("/logout", dt)); }

Status ExpireToken(const osentity::DeviceToken& dt) { return StatusOf(Post("/token/expire", dt)); }

// An empty list is a success here and differs from an error, a distinction GetLoginTokens does not
// offer.
Result<std::vector<osentity::DeviceToken>> RevokeDevice(std::string_view lang, const osentity::UserDeviceParam& p) {
  return DataOf<std::vector<osentity::DeviceToken>>(Post("/device/revoke", p, std::string(lang)));
}

// A failed request or unreadable data gives the same empty list as a user without tokens, so an
// empty result does not prove there are none.
std::vector<osentity::DeviceToken> GetLoginTokens(std::string_view username) {
  tarvehttp::RequestArgs a;
  a.url = tarvehttp::OSURL(std::string(kAreaUser) + "/token/list");
  a.method = "GET";
  a.query["username"] = {std::string(username)};
  auto r = DataOf<std::vector<osentity::DeviceToken>>(tarvehttp::Request(&a));
  return r ? *r : std::vector<osentity::DeviceToken>{};
}

std::optional<osentity::UserInfo> SearchUser(std::string_view username, bool admin) {
  tarvehttp::RequestArgs a;
  a.url = tarvehttp::OSURL(std::string(kAreaUser) + "/search/user");
  a.method = "GET";
  a.query["username"] = {std::string(username)};
  // Sent as text on every call; false goes out as "false" rather than as a missing key.
  a.query["admin"] = {admin ? "true" : "false"};
  auto resp = tarvehttp::Request(&a);
  // Null data in a successful response counts as no match and is caught before DataOf tries to
  // read a UserInfo from it. Callers see the same nullopt for a failed request.
  if (!resp.Ok() || resp.data.is_null()) return std::nullopt;
  auto r = DataOf<osentity::UserInfo>(resp);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<osentity::CheckSpacePinCodeResp> CheckSpacePinCode(const UserGroupNamespace& ugn, std::string_view pin) {
  auto resp = SpacePost("/space/pincode/validate", ugn, nlohmann::json{{"pinCode", std::string(pin)}});
  // Only a failed call is logged; null or unreadable data in a successful response gives nullopt
  // silently.
  if (!resp.Ok()) {
    log::Errorf("Invoke gateway CheckSpacePinCode error: {}", resp.msg);
    return std::nullopt;
  }
  if (resp.data.is_null()) return std::nullopt;
  auto r = DataOf<osentity::CheckSpacePinCodeResp>(resp);
  if (!r) return std::nullopt;
  return *r;
}

Status Passwd(std::string_view lang, const osentity::PasswdParam& p) {
  return Logged(StatusOf(Post("/passwd", p, std::string(lang))), "Passwd");
}

Status ResetPwd(std::string_view lang, const osentity::ResetPwdParam& p) {
  return Logged(StatusOf(Post("/pwd/reset", p, std::string(lang))), "ResetPwd");
}

// The PIN arrives apart from the space, so the body is built here; the update and reset calls find
// both in p.
Status SetSpacePinCode(std::string_view lang, const UserGroupNamespace& ugn, std::string_view pin) {
  return Logged(StatusOf(SpacePost("/space/pincode/set", ugn, nlohmann::json{{"pinCode", std::string(pin)}}, lang)),
                "SetSpacePinCode");
}

Status UpdateSpacePinCode(std::string_view lang, const osentity::UpdatePinCodeParam& p) {
  // p serves twice: its UGN becomes the request's identity and the whole struct becomes the body.
  return Logged(StatusOf(SpacePost("/space/pincode/update", p.UGN, p, lang)), "UpdateSpacePinCode");
}

Status ResetSpacePinCode(std::string_view lang, const osentity::ResetPinCodeParam& p) {
  return Logged(StatusOf(SpacePost("/space/pincode/reset", p.UGN, p, lang)), "ResetSpacePinCode");
}

Result<osentity::LoginDeviceResp> AuthDevice(std::string_view lang, const osentity::AuthDeviceParam& p) {
  return DataOf<osentity::LoginDeviceResp>(Post("/device/auth", p, std::string(lang)));
}

Status DeleteDevice(std::string_view lang, const osentity::UserDeviceParam& p) {
  return StatusOf(Post("/device/delete", p, std::string(lang)));
}

// Unlike the other device calls, this one goes through SpacePost, so p's UGN is also sent as the
// identity.
Status UpdateDeviceName(std::string_view lang, const osentity::UpdateDeviceNameParam& p) {
  return StatusOf(SpacePost("/device/update", p.UGN, p, lang));
}

Status ChangePrimaryDevice(std::string_view lang, const osentity::ChangePrimaryDeviceParam& p) {
  return StatusOf(Post("/device/primary/change", p, std::string(lang)));
}

// nullopt means the list could not be fetched or read; an empty vector is a real answer of no
// devices.
std::optional<std::vector<osentity::UserLoginDeviceResp>> GetLoginDevices(std::string_view username) {
  auto r = DataOf<std::vector<osentity::UserLoginDeviceResp>>(Get("/device/list", {{"username", {std::string(username)}}}));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// One online device is enough. No devices and a failed lookup both give false, so false does not
// prove that the user is offline.
bool IsUserOnline(std::string_view username) {
  auto devices = GetLoginDevices(username);
  if (!devices) return false;
  return std::any_of(devices->begin(), devices->end(),
                     [](const osentity::UserLoginDeviceResp& d) { return d.Status == kDeviceStatusOnline; });
}

// False means either that the answer was no or that the call failed; only the failure leaves a log
// line.
bool IsPrimaryDevice(std::string_view username, std::string_view device_id) {
  auto r = DataOf<bool>(Get("/device/primary", {{"username", {std::string(username)}}, {"deviceId", {std::string(device_id)}}}));
  if (!r) {
    log::Errorf("Invoke gateway IsPrimaryDevice error: {}", r.error().msg);
    return false;
  }
  return *r;
}

std::optional<restjson::PagingData<nlohmann::json>> PageGetLoginHistory(std::string_view username,
                                                                        const restjson::Pagination& page) {
  auto resp = Get("/login/history", {{"username", {std::string(username)}},
                                     {"page", {std::to_string(page.Page)}},
                                     {"pageSize", {std::to_string(page.PageSize)}}});
  // Paging data must be a JSON object; null or a bare list is turned away before DataOf reads it.
  if (!resp.Ok() || !resp.data.is_object()) return std::nullopt;
  auto r = DataOf<restjson::PagingData<nlohmann::json>>(resp);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Status TransferAdminUser(std::string_view lang, std::string_view new_admin) {
  // Filled in by hand because this POST carries its argument in the query and sets no body, which
  // Post cannot express.
  tarvehttp::RequestArgs a;
  a.language = std::string(lang);
  a.url = tarvehttp::OSURL(std::string(kAreaUser) + "/admin/transfer");
  a.method = "POST";
  a.query["username"] = {std::string(new_admin)};
  return StatusOf(tarvehttp::Request(&a));
}

Status UpdateReservedInfo(std::string_view lang, const osentity::ReservedInfoParam& p) {
  return Logged(StatusOf(Post("/info/update", p, std::string(lang))), "UpdateReservedInfo");
}

Result<osentity::UserSettings> GetUserSettings(const UserGroupNamespace& ugn) {
  // Get sets no identity, so this GET fills in its own arguments to send the triple.
  tarvehttp::RequestArgs a;
  a.ugn = &ugn;
  a.url = tarvehttp::OSURL(std::string(kAreaUser) + "/settings");
  a.method = "GET";
  return DataOf<osentity::UserSettings>(tarvehttp::Request(&a));
}

Status SetUserSettings(const UserGroupNamespace& ugn, const osentity::UserSettings& s) {
  return StatusOf(SpacePost("/settings", ugn, s));
}


}  // namespace tvl::core::gateway
