// The caller's account record, the reserved contact, the appliance's account
// settings and the avatar.
#include "common/multipart/multipart.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/gateway.h"
#include "core/modules/tvlcore/cmd/user/detail.h"
#include "core/modules/tvlcore/cmd/user/user.h"
#include "core/modules/tvlcore/internal/application/pkg/avatar/avatar.h"

namespace tvl::core::user {

using namespace detail;

namespace {

constexpr std::string_view kFormFieldFile = "file";
constexpr std::string_view kContentTypePNG = "image/png";

}  // namespace

void GetUserInfo(web::Context& ctx) {
  const std::string user = ctx.Header(web::kHeaderUsername);
  Env env = Current();
  // Starts as an object so that "primary" can be added even when the lookup fails; the reply is
  // then just {"primary": false} or {"primary": true}.
  nlohmann::json data = nlohmann::json::object();
  if (auto info = env.search_user(user)) data = nlohmann::json(*info);
  // Must follow the assignment above, which replaces the whole of `data`.
  data["primary"] = gateway::IsPrimaryDevice(user, ctx.Header(web::kHeaderDeviceID));
  Ok(ctx, std::move(data));
}

void UpdateReservedInfo(web::Context& ctx) {
  auto p = Body<osentity::ReservedInfoParam>(ctx);
  // One of the two is enough: a mobile number with an empty email passes, and both are handed on
  // as they came.
  if (!p || (p->Mobile.empty() && p->Email.empty())) return ParamErr(ctx);
  p->Username = ctx.Header(web::kHeaderUsername);
  if (auto st = gateway::UpdateReservedInfo(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void GetUserSettings(web::Context& ctx) {
  auto s = gateway::GetUserSettings(Space(ctx));
  // Settings that cannot be read are answered as "A00200" with null data, not as a failure.
  Ok(ctx, s ? nlohmann::json(*s) : nlohmann::json(nullptr));
}

void SetUserSettings(web::Context& ctx) {
  auto p = Body<osentity::UserSettings>(ctx);
  if (!p) return ParamErr(ctx);
  if (auto st = gateway::SetUserSettings(Space(ctx), *p); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void GetAvatar(web::Context& ctx) {
  auto png = avatar::GetUserAvatar(ctx.Header(web::kHeaderUsername));
  if (!png) return Fail(ctx, png.error());
  // Keeps a browser from guessing a type other than the declared image/png.
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  // Success sends the bare image bytes; only a failure uses the JSON envelope.
  ctx.Data(200, kContentTypePNG, std::move(*png));
}

void UpdateAvatar(web::Context& ctx) {
  // Refused from its announced length with the envelope, before anything is read (a
  // chunked body found too long on reading is the web layer's 413).
  if (auto n = ctx.ContentLength(); n && *n > kAvatarBodyLimit) return Fail(ctx, Error("request body too large"));
  // The limit is given again because a request without an announced length passes the check above.
  auto body = ctx.Body(kAvatarBodyLimit);
  if (!body) return Fail(ctx, body.error());
  // The Content-Type header carries the boundary that separates the parts, so the body cannot be
  // split without it.
  auto form = multipart::Form::Parse(ctx.Header("Content-Type"), std::move(*body));
  if (!form) return Fail(ctx, form.error());
  const multipart::Part* file = form->File(kFormFieldFile);
  // A well-formed form still fails here when the upload sits under a field name other than "file".
  if (file == nullptr) return Fail(ctx, Error("no file in the form field \"file\""));
  if (auto st = avatar::PostUserAvatar(ctx.Header(web::kHeaderUsername), file->data, file->filename); !st) {
    return Fail(ctx, st.error());
  }
  Ok(ctx);
}

}  // namespace tvl::core::user
