// The cloud-drive logins of the "/fs/helper" routes: a user binds an Alipan, Baidu
// Netdisk or Google Drive account to the space of the request. A login route asks the provider for a
// login code, starts a poll (poll.h) and answers at once with what the client shows;
// the poll asks the provider every few seconds whether the user has confirmed, and on
// success mounts the account through the virtual file system with its mount
// configuration saved (tokens sealed). The outcome reaches the client only as a
// "server_notice" pushed to the caller's owner triple. A cancel route stops a poll of
// the caller's own space. Parameters are query values; replies are the envelope with
// HTTP 200. The tokens a login receives go into the sealed mount configuration only,
// never into a log line or a reply.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/web/context.h"

namespace tvl::stratafs::helper {

inline constexpr int64_t kAlipanLoginSeconds = 180;
// Seconds between two questions of an Alipan or Baidu poll.
inline constexpr int64_t kPollSeconds = 5;
inline constexpr std::string_view kStorageAlipan = "alipan";
inline constexpr std::string_view kStorageBaiduyun = "baiduyun";
inline constexpr std::string_view kStorageGoogleDrive = "google-drive";
inline constexpr std::string_view kNoticeSource = "storagemana";
inline constexpr std::string_view kErrGoogleAuth = "auth failed";
inline constexpr std::string_view kErrBaiduAuth = "百度网盘认证失败";
inline constexpr std::string_view kBaiduScope = "basic,netdisk";
inline constexpr std::string_view kErrUnsupported = "unsupported";
inline constexpr std::string_view kErrNotAlipan = "格式错误";

// The data of the Alipan login reply.
struct AlipanVerifyResp {
  std::string DeviceCode;
  int64_t ExpireSec = 0;
  std::string QRCodeURL, Sid;
  static auto JsonFields() {
    using namespace jsonrec;
    using T = AlipanVerifyResp;
    return std::make_tuple(F("deviceCode", &T::DeviceCode), F("expireSec", &T::ExpireSec),
                           F("QRCodeURL", &T::QRCodeURL), F("sid", &T::Sid));
  }
};

// The login flows, for the notices.
enum class Flow { kAlipan, kBaidu, kGoogle };
// Pushes the flow's success or failure notice to `ugn`: a "server_notice" whose
// payload has bizFunc, bizArgs, source "storagemana", type "normal" and the title and
// content in the device's default language; id, sendTime and status are left to the
// OS service. A failed push is logged.
void PushLoginNotice(const osentity::UserGroupNamespace& ugn, Flow flow, bool success, std::string_view biz_args);
// Mounts a login's backend configuration for `ugn` with its mount configuration saved;
// pushes the success notice when that worked, else the failure notice.
void MountLogin(const osentity::UserGroupNamespace& ugn, std::string_view storage_type, nlohmann::json config,
                Flow flow, std::string_view biz_args);

// POST "/baidu/verify": the provider's device-code answer ("device_code", "user_code",
// "verification_url", "qrcode_url", "expires_in", "interval"; absent ones left out)
// and its poll for "expires_in" seconds, asking every 5 s whatever the interval. A
// failed call or an answer without device code, QR code or lifetime: "A00500"
// "百度网盘认证失败".
void BaiduyunVerify(web::Context& ctx);
// POST "/baidu/verify/cancel" with deviceCode: as the Alipan cancel.
void BaiduyunVerifyCancel(web::Context& ctx);
// POST "/alipan/verify": a QR code of a new login (data AlipanVerifyResp, the login
// good for 180 s) and its poll. The QR-code call failing: "A00500" with its text.
void AlipanVerify(web::Context& ctx);
// POST "/alipan/verify/cancel" with deviceCode: stops that poll of the caller's space;
// "A00200" whether there was one or not.
void AlipanVerifyCancel(web::Context& ctx);
// POST "/google/verify": the user code (a JSON text) of a new device authorisation and
// its poll, for as long as the code lives. A failed authorisation: "A00500" "auth
// failed" (its text logged at debug level).
void GoogleDriveVerify(web::Context& ctx);
// POST "/google/verify/cancel" with deviceCode: as the Alipan cancel.
void GoogleDriveVerifyCancel(web::Context& ctx);
// POST "/alipan/video/info" with ufi: the transcoding tasks of an Alipan video
// ({"transcoding_tasks", "transcoding_subtitle_tasks"}). A bad ufi, the path "/" or a
// mount that cannot be loaded: "A00400" with the parameter error; another storage
// type: "A00500" "unsupported"; a provider failure: "A00500" with its text.
void GetVideoPreviewPlayInfo(web::Context& ctx);

}  // namespace tvl::stratafs::helper
