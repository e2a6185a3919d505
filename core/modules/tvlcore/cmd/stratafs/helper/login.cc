/*
 * Runs the cloud-drive logins in two halves. A verify route gets a login code from the provider,
 * hands a checker and a success step to the poll registry and replies while the poll goes on in
 * the background. The checker returns the provider's token in a std::any; the success step of the
 * same flow casts it back, builds the mount configuration and passes it to MountLogin, which
 * mounts and pushes the notice. A cancel route finds the poll again by owner, storage type and
 * device code. The video route works on an Alipan mount that already exists.
 */
#include "core/modules/tvlcore/cmd/stratafs/helper/login.h"

#include <array>

#include "common/osentity/notify.h"
#include "common/random/random.h"
#include "common/restjson/restjson.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/helper/poll.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/oauth.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "openxpanapi/openapi.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::helper {
namespace {

struct NoticeTexts {
  std::string_view success_func, failure_func, success_title, success_content, failure_title, failure_content;
};
// Indexed by the value of Flow, so the rows must keep the order of that enum: kAlipan 0, kBaidu 1,
// kGoogle 2. A new flow needs its row at the matching place.
constexpr std::array<NoticeTexts, 3> kNotices{{
    {"alipan_auth_success", "alipan_auth_failed", "message.notify.alipan_auth_success_title",
     "message.notify.alipan_auth_success_content", "message.notify.alipan_auth_fail_title",
     "message.notify.alipan_auth_fail_content"},
    {"baiduyun_auth_success", "baiduyun_auth_failed", "message.notify.baidu_auth_success_title",
     "message.notify.baidu_auth_success_content", "message.notify.baidu_auth_fail_title",
     "message.notify.baidu_auth_fail_content"},
    {"google_drive_auth_success", "google_drive_auth_failed", "message.notify.google_drive_auth_success_title",
     "message.notify.google_drive_auth_success_content", "message.notify.google_drive_auth_fail_title",
     "message.notify.google_drive_auth_fail_content"},
}};

void Fail(web::Context& ctx, std::string_view msg) { ctx.JSON(200, restjson::ErrorResJson(codes::kFail, msg)); }

// A cancel route: the poll of the caller's own triple, storage type and deviceCode.
void CancelOf(web::Context& ctx, std::string_view storage_type) {
  // Only the fields that key() reads are filled; Cancel calls neither the checker nor the success
  // step. The storage type must be the constant the verify route used, else the key differs and
  // the poll runs on.
  LongPullingReq req;
  req.ugn = sfsapi::Owner(ctx);
  req.code = ctx.Query("deviceCode");
  req.storageType = std::string(storage_type);
  Polls().Cancel(req);
  sfsapi::OkData(ctx, nullptr);
}

// ---- Alipan ----------------------------------------------------------------------

CheckResult AlipanCheck(const osentity::UserGroupNamespace& ugn, const std::string& device_code,
                        const std::string& sid, const std::string& qr_url) {
  auto status = alipan::GetVerifyQRCodeStatus(sid);
  // A failed status call counts the same as a scan not yet confirmed: the poll asks again after 5
  // s, and only its time-out or a cancel gives up.
  if (!status || status->AuthCode.empty()) {
    core::log::Debugf("校验阿里云盘登录信息校验暂未完成:{}", device_code);
    return {false, kPollSeconds, {}};
  }
  auto token = alipan::ParseCodeToAccessToken(device_code, status->AuthCode);
  if (token && !token->Token.empty()) {
    core::log::Debugf("校验阿里云盘登录信息[通过]:{}", device_code);
    // The wait must not be negative here: Run tests for a negative wait before it looks at done,
    // and would drop the token.
    return {true, 0, *token};
  }
  // A failed exchange is final. The wait of -1 makes Run return without calling the success step,
  // so the failure notice has to be pushed here.
  PushLoginNotice(ugn, Flow::kAlipan, false, qr_url);
  return {false, -1, {}};
}

// Runs on the poll's task after the route has replied. The QR code URL goes into the notice in
// both outcomes; it is the URL the verify reply carried.
void AlipanSuccess(const osentity::UserGroupNamespace& ugn, const std::string& device_code, const std::string& qr_url,
                   const std::any& value) {
  // The pointer form of any_cast gives nullptr on another type instead of throwing. The type named
  // here must be exactly the one AlipanCheck puts into its result.
  const auto* token = std::any_cast<alipan::AccessToken>(&value);
  if (token == nullptr) return PushLoginNotice(ugn, Flow::kAlipan, false, qr_url);
  const int64_t now = fs::NowMillis();
  // Both times come from one clock reading, as the token has just been issued; the other two flows
  // store last_refresh_time as 0.
  nlohmann::json config = {{"ugn", ugn},
                           {"last_refresh_time", now},
                           {"auth_time", now},
                           {"device_code", device_code},
                           {"token_type", token->TokenType},
                           {"access_token", token->Token},
                           {"refresh_token", token->RefreshToken},
                           {"expires_in", token->ExpiresIn}};
  MountLogin(ugn, kStorageAlipan, std::move(config), Flow::kAlipan, qr_url);
}

// ---- Google Drive ----------------------------------------------------------------

// The device token of RFC 8628: asked again at the interval while the authorisation is
// pending (5 s more after a "slow_down"), until a token, a refusal, the code's expiry
// or the end of the poll.
CheckResult GoogleCheck(const PollContext& pc, const googledrive::DeviceAuthorization& auth) {
  const auto& cfg = googledrive::OAuthConfig();
  // An interval that is absent, zero or negative falls back to 5 s, so the loop below cannot ask
  // without a pause.
  const int64_t interval = auth.Interval > 0 ? auth.Interval : kPollSeconds;
  int64_t wait = interval;
  for (;;) {
    auto r = googledrive::PollDeviceToken(cfg, auth.DeviceCode, pc.stop);
    // A failed request does not end the login: the wait is not negative, so Run calls this checker
    // again after the interval.
    if (!r) return {false, interval, {}};
    switch (r->State) {
      case googledrive::PollState::kToken:
        return {true, 0, r->Tok};
      case googledrive::PollState::kSlowDown:
        // The longer wait stays for the later rounds of this loop: from an interval of 5, two
        // slow-downs give 10 and then 15, and a pending answer after them waits 15 again.
        wait += 5;
        [[fallthrough]];
      case googledrive::PollState::kPending:
        // False means cancelled or past the deadline. The interval returned then has no effect,
        // because Run's own wait finds the same ended context and stops.
        if (!pc.Wait(wait)) return {false, interval, {}};
        break;
      case googledrive::PollState::kDenied:
      case googledrive::PollState::kExpired:
        return {false, interval, {}};
    }
  }
}

void GoogleSuccess(const osentity::UserGroupNamespace& ugn, const std::string& user_code, const std::any& value) {
  const auto* token = std::any_cast<googledrive::Token>(&value);
  if (token == nullptr) return PushLoginNotice(ugn, Flow::kGoogle, false, user_code);
  // The token is stored whole as one object under "auth_token", where the other flows spread its
  // parts over separate keys.
  nlohmann::json config = {{"ugn", ugn}, {"auth_token", *token}, {"last_refresh_time", 0}};
  MountLogin(ugn, kStorageGoogleDrive, std::move(config), Flow::kGoogle, user_code);
}

// ---- Baidu Netdisk ---------------------------------------------------------------

CheckResult BaiduCheck(const PollContext& pc, const std::string& device_code) {
  auto call = std::make_shared<openapi::CallContext>();
  // The call gets the poll's stop token, so that a cancel can reach a request under way as well as
  // the waits between requests.
  call->stop = pc.stop;
  auto r = baidu::OpenAPI()
               ->AuthApi->OauthTokenDeviceToken(call)
               .Code(device_code)
               .ClientId(netdisk::Value(netdisk::kBaiduAppKey))
               .ClientSecret(netdisk::Value(netdisk::kBaiduSecretKey))
               .Execute();
  if (r.error) return {false, kPollSeconds, {}};
  // An answer without an access token means the user has not confirmed yet. It is handled like a
  // failed call, by asking again after 5 s.
  if (r.result.GetAccessToken().empty()) {
    core::log::Debugf("校验百度网盘登录信息校验暂未完成:{}", device_code);
    return {false, kPollSeconds, {}};
  }
  core::log::Debugf("校验百度网盘登录信息[通过]:{}", device_code);
  // The whole response travels in the std::any, since BaiduSuccess needs the session fields and
  // the scope besides the two tokens.
  return {true, 0, r.result};
}

void BaiduSuccess(const osentity::UserGroupNamespace& ugn, const std::string& qr_url, const std::any& value) {
  const auto* token = std::any_cast<openapi::OauthTokenDeviceTokenResponse>(&value);
  if (token == nullptr) return PushLoginNotice(ugn, Flow::kBaidu, false, qr_url);
  nlohmann::json config = {{"ugn", ugn},
                           {"auth_time", fs::NowMillis()},
                           {"last_refresh_time", 0},
                           {"refresh_token", token->GetRefreshToken()},
                           {"access_token", token->GetAccessToken()},
                           {"session_secret", token->GetSessionSecret()},
                           {"session_key", token->GetSessionKey()},
                           {"scope", token->GetScope()}};
  MountLogin(ugn, kStorageBaiduyun, std::move(config), Flow::kBaidu, qr_url);
}

}  // namespace

void PushLoginNotice(const osentity::UserGroupNamespace& ugn, Flow flow, bool success, std::string_view biz_args) {
  const auto& t = kNotices[static_cast<size_t>(flow)];
  osentity::NotifyData d;
  d.BizFunc = std::string(success ? t.success_func : t.failure_func);
  d.BizArgs = std::string(biz_args);
  d.Source = std::string(kNoticeSource);
  d.Type = "normal";
  d.Title = core::i18n::TrDefault(success ? t.success_title : t.failure_title);
  d.Content = core::i18n::TrDefault(success ? t.success_content : t.failure_content);
  osentity::CommonNotify n{std::string(vfs::kEventNotice), jsonrec::ToJson(d), false};
  // The payload is JSON text inside the notification. A failed push changes nothing else: a mount
  // made just before stays in place.
  if (auto s = core::gateway::PublishToUGN(ugn, n); !s) core::log::Warnf("login notice: {}", s.error().msg);
}

// Called from the poll's task, where no request is left to answer. The text of a mount error
// therefore goes to the log, and the client learns only success or failure.
void MountLogin(const osentity::UserGroupNamespace& ugn, std::string_view storage_type, nlohmann::json config,
                Flow flow, std::string_view biz_args) {
  auto v = vfs::LoadFromConfig({.UGN = ugn,
                                .StorageType = std::string(storage_type),
                                .UUID = "",
                                .Configs = std::move(config),
                                .VfsDesc = std::nullopt});
  if (!v) core::log::Warnf("login mount of {}: {}", storage_type, v.error().msg);
  PushLoginNotice(ugn, flow, v.has_value(), biz_args);
}

void AlipanVerify(web::Context& ctx) {
  // This flow makes its device code itself, while the other two take theirs from the provider. The
  // same value is the poll's key part, the input of the token exchange and the deviceCode of the
  // cancel route.
  const std::string device_code = random::NewUUID();
  auto qr = alipan::GetVerifyQRCode(device_code);
  if (!qr) return Fail(ctx, qr.error().msg);
  const auto owner = sfsapi::Owner(ctx);
  // Plain copies for the two lambdas, which capture by value because they run after this function
  // has returned. Nothing of ctx may be captured there.
  const std::string sid = qr->Sid, qr_url = qr->QrCodeURL;
  Polls().Request({.ugn = owner,
                   .code = device_code,
                   .storageType = std::string(kStorageAlipan),
                   .timeout = kAlipanLoginSeconds,
                   .checker = [=](const PollContext&) { return AlipanCheck(owner, device_code, sid, qr_url); },
                   .doAfterSuccess = [=](const std::any& v) { AlipanSuccess(owner, device_code, qr_url, v); }});
  sfsapi::OkData(ctx, jsonrec::ToJson(AlipanVerifyResp{device_code, kAlipanLoginSeconds, qr_url, sid}));
}

void AlipanVerifyCancel(web::Context& ctx) { CancelOf(ctx, kStorageAlipan); }

void GoogleDriveVerify(web::Context& ctx) {
  auto auth = googledrive::DeviceAuth(googledrive::OAuthConfig());
  if (!auth) {
    core::log::Debugf("{}", auth.error().msg);
    return Fail(ctx, kErrGoogleAuth);
  }
  // A successful call can still lack the code; it is refused because the poll asks with it and is
  // registered under it.
  if (auth->DeviceCode.empty()) return Fail(ctx, kErrGoogleAuth);
  const auto owner = sfsapi::Owner(ctx);
  const auto a = *auth;
  // The time-out is the code's own lifetime in seconds: an ExpiresIn of 1800 puts the deadline
  // 1,800,000 ms after the start.
  Polls().Request({.ugn = owner,
                   .code = a.DeviceCode,
                   .storageType = std::string(kStorageGoogleDrive),
                   .timeout = a.ExpiresIn,
                   .checker = [a](const PollContext& pc) { return GoogleCheck(pc, a); },
                   .doAfterSuccess = [owner, user = a.UserCode](const std::any& v) { GoogleSuccess(owner, user, v); }});
  sfsapi::OkData(ctx, a.UserCode);
}

void GoogleDriveVerifyCancel(web::Context& ctx) { CancelOf(ctx, kStorageGoogleDrive); }

void BaiduyunVerify(web::Context& ctx) {
  auto r = baidu::OpenAPI()
               ->AuthApi->OauthTokenDeviceCode(nullptr)
               .ClientId(netdisk::Value(netdisk::kBaiduAppKey))
               .Scope(std::string(kBaiduScope))
               .Execute();
  // Each of the three fields is needed below: the device code for the key and the questions, the
  // QR code URL for the notice, the lifetime as the poll's time-out.
  if (r.error || !r.result.HasDeviceCode() || !r.result.HasQrcodeUrl() || !r.result.HasExpiresIn()) {
    return Fail(ctx, kErrBaiduAuth);
  }
  const auto owner = sfsapi::Owner(ctx);
  const std::string device_code = r.result.GetDeviceCode(), qr_url = r.result.GetQrcodeUrl();
  Polls().Request({.ugn = owner,
                   .code = device_code,
                   .storageType = std::string(kStorageBaiduyun),
                   .timeout = r.result.GetExpiresIn(),
                   .checker = [device_code](const PollContext& pc) { return BaiduCheck(pc, device_code); },
                   .doAfterSuccess = [owner, qr_url](const std::any& v) { BaiduSuccess(owner, qr_url, v); }});
  // MarshalJSON gives text; parsing it puts an object into the envelope instead of a quoted
  // string.
  sfsapi::OkData(ctx, nlohmann::json::parse(r.result.MarshalJSON()));
}

void BaiduyunVerifyCancel(web::Context& ctx) { CancelOf(ctx, kStorageBaiduyun); }

void GetVideoPreviewPlayInfo(web::Context& ctx) {
  auto u = ufi::NewUFIFromSerialize(ctx.Query("ufi"));
  if (!u || u->FullPath == "/") return sfsapi::ParamErr(ctx);
  // Checked before loading, so that a path of another storage type does not load a mount just to
  // be refused.
  if (u->StorageType != kStorageAlipan) return Fail(ctx, kErrUnsupported);
  // Here the UUID picks the mount and no configuration is given, the reverse of MountLogin. The
  // owner is taken from the request, not from the ufi.
  auto v = vfs::LoadFromConfig({.UGN = sfsapi::Owner(ctx),
                                .StorageType = std::string(kStorageAlipan),
                                .UUID = u->UUID,
                                .Configs = nullptr,
                                .VfsDesc = std::nullopt});
  if (!v) return sfsapi::ParamErr(ctx);
  // The backend pointer is used only while v is in scope, which holds the mount. The cast gives
  // nullptr when the backend is of another class.
  auto* drive = dynamic_cast<alipan::Alipan*>((*v)->Backend());
  if (drive == nullptr) return Fail(ctx, kErrNotAlipan);
  auto tasks = drive->GetVideoTranscodingTasksDTO(u->FullPath);
  if (!tasks) return Fail(ctx, tasks.error().msg);
  sfsapi::OkData(ctx, jsonrec::ToJson(*tasks));
}

}  // namespace tvl::stratafs::helper
