// The appliance's own facts and settings that the set-up, login and settings pages
// read: the running mode and set-up state, the device summary, the board maker's
// pictures, the serial number, the sealed fingerprint of the device certificate, the
// default language, and the log history and comments that the registry keeps for the
// device.
//
// Replies are the envelope with HTTP 200 ("A00200" "ok" with the data), except the
// picture routes, which answer the picture itself on success. Handlers are plain
// synchronous functions called on the server's handler threads; they change nothing
// but the default-language file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/kuputils/kuputils.h"
#include "common/osentity/account.h"
#include "common/osentity/notify.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::core::device {

inline constexpr std::string_view kDeviceCertFile = "/userdata/tarvelle/.secret/tvl.cert";
inline constexpr std::string_view kMsgNoPEMBlock = "no PEM block in the certificate";
inline constexpr std::string_view kMsgDecryptError = "decrypt error";
inline constexpr std::string_view kMsgPictureFailed = "获取图像失败";
inline constexpr std::string_view kMsgWrongType = "类型错误";
inline constexpr std::string_view kMsgNoLogo = "无Logo图像";
inline constexpr std::string_view kMsgNoProductPicture = "无产品图像";
inline constexpr std::string_view kMsgPictureOpenFailed = "获取图像内容失败";
// The port the summary names: the core's client port.
inline constexpr int kDevicePort = 40100;

// What the device routes reach outside the files; each unset member takes the
// program's own.
struct Env {
  std::function<osconst::Mode()> mode;       // the process's cached mode (never the file)
  std::function<std::string()> admin_user;   // the verifier's administrator, "" none
  std::function<Status()> restart_service;   // the update tool's restart of the whole service
  // The mode changes of power save: the process's mode listener, else the mode file.
  std::function<Status(osconst::Mode)> set_mode;
  std::function<Status()> rollback_mode;
  // The update tool's client (kuputils::Handler()).
  std::shared_ptr<const kuputils::KupHandler> kup;
  // The OS service's calls (the typed client).
  std::function<Status(std::string_view lang, const osentity::CheckPwdParam&)> check_pwd;
  std::function<std::vector<std::string>()> list_usernames;  // empty on failure
  std::function<Status()> reset_system;
  std::function<Status(const osentity::CommonNotify&)> publish_to_all;
  // A "normal" notice to everybody, without bizFunc and bizArgs.
  std::function<Status(std::string_view title, std::string_view content)> notify;
  // The wall clock (notice times, event stamps and the monitoring query's "ts").
  std::function<std::chrono::system_clock::time_point()> now;
  // The pause before the machine goes down (1 s).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The idle watcher's wait: true after `d`, false as soon as `stop` is requested.
  std::function<bool(std::stop_token stop, std::chrono::seconds d)> wait;
};
// Set before serving (tests replace it).
void SetEnv(Env env);
// The Env set, each unset member filled with the program's own.
Env CurrentEnv();

// GET /tvl/tarvelle/device/current/running/mode: the cached mode (integer).
void GetDeviceCurrentRunningMode(web::Context& ctx);
// GET /tvl/tarvelle/init/status: {"status","percent","msg"}: 3 "initialized" outside
// mode 2; in mode 2, 2 "initializing" with an administrator, else 1 "not initialized".
void GetInitStatus(web::Context& ctx);
// GET /tvl/tarvelle/device/info: the summary; each source that fails leaves its field
// empty (null for the interfaces and the board), the route still answers "A00200".
// The interfaces whose "ipv4" is the host of the request's "Host" header come first.
void GetDeviceInfoAll(web::Context& ctx);

// GET /tvl/tarvelle/device/mainboard/pic ("type" "logo" or "pv"), .../logo, .../pv:
// the board maker's picture, or "A00500" with the reason.
void GetMainBoardPic(web::Context& ctx);
void GetMainBoardLogo(web::Context& ctx);
void GetMainBoardPV(web::Context& ctx);

// GET /tvl/tarvelle/device/certhash?sn=<Base64 of the serial sealed under the SHA-256
// of the serial>: the lower-case hex SHA-256 of the certificate's DER, sealed under the
// same key, as Base64. "A00400" for an empty or non-Base64 "sn"; "A00500" for a wrong
// key or serial and for a certificate that cannot be read or parsed.
void GetCertHash(web::Context& ctx);
// GET /tvl/tarvelle/device/sn: the serial number text ("" when unreadable).
void GetSNByAdmin(web::Context& ctx);

// GET /tvl/tarvelle/device/language/list: the four languages, their names in the
// request's language. GET /tvl/tarvelle/device/language: the stored default ("zh-CN"
// without a file; a code outside the list with empty names). POST
// /tvl/tarvelle/device/language?code=: stores one of the four codes (exact case, else
// "A00400") with mode 0664 and has the update tool restart the service; neither a
// write nor a restart failure is reported.
void ListLanguage(web::Context& ctx);
void GetDefaultLanguage(web::Context& ctx);
void SetDefaultLanguage(web::Context& ctx);

// The registry's log history of the device and its comments, each answered with the
// registry's envelope unchanged ("A00600" when it cannot be reached). The calls carry
// "username" (the caller) and "isAdmin" ("true" when the caller is the administrator).
// POST /tvl/tarvelle/device/log/export: the logs (and the files of the form field
// "files") go to the registry in the background under the device uuid, answered at once;
// without the uuid "A00500" with "error.common.internal_server_err" and no export.
void ExportLogs(web::Context& ctx);
// GET /tvl/tarvelle/device/log/history?page=&pageSize=
void LogHistory(web::Context& ctx);
// GET /tvl/tarvelle/device/log/comments?logId=&page=&pageSize=; no "logId": "A00500".
void GetLogComments(web::Context& ctx);
// POST /tvl/tarvelle/device/log/comment?page=&pageSize= with {"logId","comment"}; a body
// that does not decode or a "logId" of 0: "A00500".
void PutLogComment(web::Context& ctx);

// The host part of a "Host" header: the whole text without ":", else the host of a
// host:port split ("[::1]:40100" gives "::1"), "" when the split fails.
std::string HostOfHeader(std::string_view host);

}  // namespace tvl::core::device
