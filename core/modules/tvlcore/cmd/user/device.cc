// Login devices: the listings, revoking and deleting device logins, renaming, the
// hand-over of a login to a new device through the registry, the primary role and
// the administrator transfer.
#include "common/natsasync/base64.h"
#include "common/osentity/registry.h"
#include "common/restjson/restjson.h"
#include "common/sutils/crypto.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/device.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/gateway/network.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/user/detail.h"
#include "core/modules/tvlcore/cmd/user/user.h"

namespace tvl::core::user {

using namespace detail;

namespace {

constexpr std::string_view kKeyNonPrimary = "error.user.non_primary_err";
constexpr std::string_view kKeyAuthFail = "error.user.auth_fail";
constexpr std::string_view kKeyAdminNotChange = "error.user.admin_user_not_change";
constexpr std::string_view kQueryDeviceID = "deviceId";

// The caller's identity is read from the request headers; handlers that decode a body overwrite
// its Username with this value, so a body cannot name another account.
std::string User(const web::Context& ctx) { return ctx.Header(web::kHeaderUsername); }
std::string Device(const web::Context& ctx) { return ctx.Header(web::kHeaderDeviceID); }

void NonPrimary(web::Context& ctx) { ReplyKey(ctx, codes::kFail, kKeyNonPrimary); }

// The body's devices for the caller, when the calling device is the primary one;
// nothing when the reply has been given.
std::optional<osentity::UserDeviceParam> PrimaryDevicesRequest(web::Context& ctx) {
  // A body that does not decode and an empty device list both end as a parameter error, before the
  // primary check is made. Once nothing is returned the reply is already written, so callers must
  // simply return.
  auto p = Body<osentity::UserDeviceParam>(ctx);
  if (!p || p->DeviceIDs.empty()) {
    ParamErr(ctx);
    return std::nullopt;
  }
  // Set after decoding so that it replaces whatever the body held; the primary check and the
  // caller's later revoke or delete then work on the same account.
  p->Username = User(ctx);
  if (!gateway::IsPrimaryDevice(p->Username, Device(ctx))) {
    NonPrimary(ctx);
    return std::nullopt;
  }
  return p;
}

}  // namespace

void GetLoginDevices(web::Context& ctx) {
  auto devices = gateway::GetLoginDevices(User(ctx));
  // A failed lookup is not answered as an error: the code is still "A00200" and the data is null,
  // so a client has to accept null here.
  Ok(ctx, devices ? nlohmann::json(*devices) : nlohmann::json(nullptr));
}

void GetLoginHistory(web::Context& ctx) {
  auto page = gateway::PageGetLoginHistory(User(ctx), restjson::NewPaginationFromContext(ctx));
  Ok(ctx, page ? nlohmann::json(*page) : nlohmann::json(nullptr));
}

void RevokeDevice(web::Context& ctx) {
  auto p = PrimaryDevicesRequest(ctx);
  if (!p) return;
  Env env = Current();
  // The verifier does the revoking here, while DeleteDevice below hands the same kind of request
  // to the gateway.
  if (auto st = env.verifier->RevokeDevice(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void DeleteDevice(web::Context& ctx) {
  auto p = PrimaryDevicesRequest(ctx);
  if (!p) return;
  if (auto st = gateway::DeleteDevice(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void UpdateDeviceName(web::Context& ctx) {
  auto p = Body<osentity::UpdateDeviceNameParam>(ctx);
  if (!p || p->DeviceID.empty() || p->DeviceName.empty()) return ParamErr(ctx);
  // The device renamed decides, not the one that asks.
  if (!gateway::IsPrimaryDevice(User(ctx), p->DeviceID)) return NonPrimary(ctx);
  p->UGN = Space(ctx);
  if (auto st = gateway::UpdateDeviceName(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

// Gathers the login, the device UUID and the network addresses into one JSON record, encrypts it
// with the event's key and sends it under the event's region and ID. Sending is the last step, so
// a failure earlier on returns before anything has left. Undoing the login is left to
// AuthorizeDevice.
Status SendAuthorization(const osentity::AuthorizationEventParam& event, const osentity::LoginDeviceResp& login) {
  auto uuid = gateway::GetUUID();
  if (!uuid) return Err(Wrap(uuid.error(), "device uuid"));
  auto links = gateway::GetNetworkInfo();
  if (!links) return Err(Wrap(links.error(), "network interfaces"));
  osentity::AuthorizationResult result;
  result.Username = login.Username;
  result.Token = login.Token;
  // The addresses keep the order in which the gateway lists the interfaces; no interfaces gives an
  // empty list, not an error.
  for (const auto& link : *links) result.IPs.push_back(link.IPv4);
  result.UUID = *uuid;
  result.Region = osentity::GetRegistry().Region.Name.String();
  // The key travels as base64 text, and its decoded bytes are what AESEncrypt takes.
  auto key = natsasync::Base64Decode(event.Key);
  if (!key) return Err("the key is not standard base64");
  auto sealed = sutils::AESEncrypt(nlohmann::json(result).dump(), *key);
  if (!sealed) return Err(Wrap(sealed.error(), "seal"));
  // The encrypted bytes are binary, so they are encoded as text again before they go into the
  // event.
  return gateway::SendAuthorization(event.Region, {event.EventID, natsasync::Base64Encode(*sealed)});
}

void AuthorizeDevice(web::Context& ctx) {
  auto p = Body<osentity::AuthorizationEventParam>(ctx);
  if (!p || p->EventID.empty() || p->Key.empty() || p->DeviceID.empty() || p->DeviceName.empty()) {
    return ParamErr(ctx);
  }
  const std::string user = User(ctx);
  // From a successful return on, the new device holds a login, so each later failure in this
  // handler has to withdraw it.
  auto login = gateway::AuthDevice(ctx.Language(), {user, p->DeviceID, p->DeviceName});
  // No login came back, so there is nothing to withdraw.
  if (!login) return ReplyKey(ctx, codes::kFail, kKeyAuthFail);
  if (auto st = SendAuthorization(*p, *login); !st) {
    log::Errorf("授权失败：{}", st.error().msg);
    // No valid token stays behind a reported failure.
    Env env = Current();
    // Names the same user and device ID that AuthDevice was given. If the withdrawal fails too,
    // that is only logged, and the client gets the same answer either way.
    if (auto revoked = env.verifier->RevokeDevice(ctx.Language(), {user, {p->DeviceID}}); !revoked) {
      log::Errorf("withdrawing the login of device {}: {}", p->DeviceID, revoked.error().msg);
    }
    return ReplyKey(ctx, codes::kFail, kKeyAuthFail);
  }
  Ok(ctx);
}

void ChangePrimaryDevice(web::Context& ctx) {
  const std::string target = ctx.Query(kQueryDeviceID);
  if (target.empty()) return ParamErr(ctx);
  const std::string user = User(ctx), device = Device(ctx);
  if (!gateway::IsPrimaryDevice(user, device)) return NonPrimary(ctx);
  // The check above makes `device` the present primary, so the triple reads user, old primary, new
  // primary. The last two are both strings: swapping them would still compile.
  if (auto st = gateway::ChangePrimaryDevice(ctx.Language(), {user, device, target}); !st) {
    return Fail(ctx, st.error());
  }
  Ok(ctx);
}

void TransferAdminUser(web::Context& ctx) {
  auto p = Body<osentity::TransferAdminParam>(ctx);
  // Check is tested for presence before its password is read, since the body may lack it.
  if (!p || p->NewAdmin.empty() || !p->Check || p->Check->Password.empty()) return ParamErr(ctx);
  // The password is checked against the caller's own account, whatever name the body gave.
  p->Check->Username = User(ctx);
  if (p->NewAdmin == p->Check->Username) return ReplyKey(ctx, codes::kFail, kKeyAdminNotChange);
  Env env = Current();
  // The password must pass before the gateway is asked to transfer anything.
  if (auto st = env.check_pwd(ctx.Language(), *p->Check); !st) return Fail(ctx, st.error());
  if (auto st = gateway::TransferAdminUser(ctx.Language(), p->NewAdmin); !st) return Fail(ctx, st.error());
  // Comes last so that a refused password or a failed transfer leaves the verifier's administrator
  // unchanged.
  env.verifier->SetAdminUser(p->NewAdmin);
  Ok(ctx);
}

}  // namespace tvl::core::user
