// Space PINs and the PIN passes of devices.
#include "common/osentity/owner_triple.h"
#include "common/sutils/fileio.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/gateway.h"
#include "core/modules/tvlcore/cmd/user/detail.h"
#include "core/modules/tvlcore/cmd/user/user.h"

namespace tvl::core::user {

using namespace detail;

namespace {

constexpr std::string_view kKeyPinNotSet = "error.user.pin_code_not_set";
constexpr std::string_view kKeyPinIncorrect = "error.user.pin_code_incorrect";
constexpr std::string_view kQueryPinCode = "pinCode";

std::string Device(const web::Context& ctx) { return ctx.Header(web::kHeaderDeviceID); }

// The PIN of the query "pinCode", else of a JSON body {"pinCode": ...}; "" for none.
std::string PinOf(web::Context& ctx) {
  // A "pinCode" in the query wins even when it is empty; the body is then not read and the callers
  // answer a parameter error.
  if (ctx.HasQuery(kQueryPinCode)) return ctx.Query(kQueryPinCode);
  auto p = Body<osentity::SpacePinCodeParam>(ctx);
  // An unreadable body and a missing PIN both become "", so callers need a single test.
  return p ? p->PinCode : "";
}

}  // namespace

void CheckSpacePinCodeStatus(web::Context& ctx) {
  Env env = Current();
  auto s = env.verifier->CheckSpacePinCodeStatus(Space(ctx), Device(ctx));
  // Existence is tested first, so a space without a PIN is reported as such and not as a missing
  // pass.
  if (!s.IfExist) return ReplyKey(ctx, codes::kPinNotSet, kKeyPinNotSet);
  if (s.IfPass) return Ok(ctx);
  ReplyKey(ctx, codes::kPinIncorrect, kKeyPinIncorrect);
}

void SetSpacePinCode(web::Context& ctx) {
  const std::string pin = PinOf(ctx);
  if (pin.empty()) return ParamErr(ctx);
  if (auto st = gateway::SetSpacePinCode(ctx.Language(), Space(ctx), pin); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void CheckSpacePinCode(web::Context& ctx) {
  const std::string pin = PinOf(ctx);
  if (pin.empty()) return ParamErr(ctx);
  // Read once, so the pass below is granted for the very space whose PIN was checked.
  const auto ugn = Space(ctx);
  auto resp = gateway::CheckSpacePinCode(ugn, pin);
  // A failed call gets a general message here, while the setting handlers pass on the service's
  // own.
  if (!resp) return ReplyKey(ctx, codes::kFail, keys::kInternalServerErr);
  if (!resp->IfExist) return ReplyKey(ctx, codes::kPinNotSet, kKeyPinNotSet);
  if (!resp->IfPass) return ReplyKey(ctx, codes::kPinIncorrect, kKeyPinIncorrect);
  // Reached only when the PIN exists and matched. The pass belongs to this device; others must
  // enter the PIN themselves.
  Current().verifier->SetSpacePinCodePass(ugn.Username, ugn.GroupName, ugn.Namespace, Device(ctx));
  Ok(ctx, true);
}

void UpdateSpacePinCode(web::Context& ctx) {
  auto p = Body<osentity::UpdatePinCodeParam>(ctx);
  if (!p || p->OldPinCode.empty() || p->NewPinCode.empty()) return ParamErr(ctx);
  // Always the caller's own private space, whatever the body or the headers name.
  const std::string user = ctx.Header(web::kHeaderUsername);
  p->UGN = {user, user, std::string(osentity::kNamespacePrivate)};
  if (auto st = gateway::UpdateSpacePinCode(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  // Comes after the change has succeeded, so a refused update keeps the pass. The triple must
  // equal the one set above, or another space's pass would go.
  Current().verifier->RemoveSpacePinCodePass(user, user, osentity::kNamespacePrivate, Device(ctx));
  Ok(ctx);
}

void ResetSpacePinCode(web::Context& ctx) {
  auto p = Body<osentity::ResetPinCodeParam>(ctx);
  if (!p || p->PinCode.empty() || p->Password.empty()) return ParamErr(ctx);
  // Overrides any space named in the body. Unlike the update, this may be a space other than the
  // caller's private one, as the headers say.
  p->UGN = Space(ctx);
  if (auto st = gateway::ResetSpacePinCode(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  Current().verifier->RemoveSpacePinCodePass(p->UGN.Username, p->UGN.GroupName, p->UGN.Namespace, Device(ctx));
  Ok(ctx);
}

void CancelSpacePinCodePass(web::Context& ctx) {
  const auto ugn = Space(ctx);
  // No PIN is asked for, since this only takes access away from the calling device.
  Current().verifier->RemoveSpacePinCodePass(ugn.Username, ugn.GroupName, ugn.Namespace, Device(ctx));
  Ok(ctx);
}

}  // namespace tvl::core::user
