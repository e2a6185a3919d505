/*
 * Turns the chat requests into calls on a session record or on the listing functions, and wraps
 * each outcome in a reply. A handler takes the caller's space from the user name, fills the record
 * from query parameters, runs one operation on it and answers. Refusals return at once, so the
 * steps after them can rely on the checked values. A user's message is stored first and announced
 * to the partner only when that succeeded. The record lives for one request; no state is shared
 * between handlers here.
 */
#include "core/modules/tvlcore/cmd/message/message.h"

#include <charconv>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/appcred/appcred.h"
#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/notify.h"
#include "common/restjson/restjson.h"
#include "common/sutils/json_depth.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/internal/application/pkg/avatar/avatar.h"
#include "core/modules/tvlcore/pkg/messageapp/messageapp.h"

namespace tvl::core::message {
namespace {

using messageapp::MsgSession;
using reply::OkData;
using reply::ParamErr;
using reply::Send;

inline constexpr std::string_view kBizFuncMessagePage = "message_page";
inline constexpr std::string_view kTitleKey = "message.notify.user_msg_title";
inline constexpr std::string_view kContentKey = "message.notify.user_msg_content";
inline constexpr std::string_view kFileReadErrKey = "error.fs.file_read_err";
inline constexpr std::string_view kContentTypePNG = "image/png";

// The caller's personal space.
osentity::UserGroupNamespace Space(const web::Context& ctx) {
  const std::string u = ctx.Username();
  return {u, u, "main"};
}

// Fail hands the whole error to the reply layer, while FailText keeps only its text in the plain
// failure envelope. Send, revoke and the robot's answer use Fail.
void Fail(web::Context& ctx, const Error& e) { reply::FromError(ctx, e); }
void FailText(web::Context& ctx, std::string_view text) { Send(ctx, restjson::ErrorResJsonWithMsg(text)); }

// A query boolean in the forms "1", "t", "true" (any case of the word); anything else
// is false.
bool QueryBool(const web::Context& ctx, std::string_view key) {
  const std::string v = ctx.Query(key);
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// A query integer, `def` when absent; nullopt when it is not a number.
std::optional<int> QueryInt(const web::Context& ctx, std::string_view key, int def) {
  const std::string v = ctx.Query(key);
  // An absent parameter and an empty one ("type=") both read as an empty text here, so both give
  // `def`.
  if (v.empty()) return def;
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Both tests are needed: "99999999999" sets `ec` because it overflows an int, while "12a" parses
  // as 12 without an error and is caught only because `p` stops before the end. A leading "+" or
  // blank is refused too, a leading "-" is accepted.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// The paged record of a listing; a failed one has total 0 and no data (null).
template <class T>
nlohmann::json Paged(const web::Context& ctx, const Result<messageapp::Page<T>>& page) {
  restjson::PagingData<nlohmann::json> out;
  out.Pagination = restjson::NewPaginationFromContext(ctx);
  if (!page) {
    // The record is turned into JSON before its data is replaced, because a typed list cannot hold
    // the null that marks a failed read.
    nlohmann::json j = out;
    j["data"] = nullptr;
    return j;
  }
  out.Total = page->Total;
  for (const auto& r : page->Rows) out.Data.push_back(r.ToJson());
  return out;
}

// The working record of a user's request: the partner {toUsername, toUsername,
// "main"}, the robot flag and code, the session id, hidden until the chat shows it.
MsgSession UserRecord(const web::Context& ctx) {
  // Nothing is checked here: missing parameters stay empty texts, and the handler or the session
  // operation has to refuse them.
  MsgSession s;
  s.Ugn = Space(ctx);
  const std::string to = ctx.Query("toUsername");
  s.Session.SessionId = ctx.Query("sessionId");
  s.Session.WithRobot = QueryBool(ctx, "withRobot");
  s.Session.RobotCode = ctx.Query("robotCode");
  // The partner's name fills both the user and the group, so "toUsername=bob" addresses the space
  // {"bob", "bob", "main"}, built the same way as the caller's own.
  s.Session.Username = to;
  s.Session.GroupName = to;
  s.Session.Namespace = "main";
  s.Session.Enable = false;
  return s;
}

// Pushes the chat notice to the partner's space; runs apart from the request with
// values taken before the reply.
void NotifyPartner(const osentity::UserGroupNamespace& partner, std::string title, std::string content,
                   std::string biz_args) {
  osentity::NotifyData d;
  d.BizFunc = std::string(kBizFuncMessagePage);
  d.BizArgs = std::move(biz_args);
  d.Source = std::string(osentity::kNoticeSourceSystem);
  d.Type = std::string(osentity::kNoticeTypeNormal);
  d.Title = std::move(title);
  d.Content = std::move(content);
  osentity::CommonNotify n;
  n.EventName = std::string(osentity::kEventServerNotice);
  n.Payload = jsonrec::ToJson(d);
  n.Persist = false;
  // The task owns copies of the partner and the notice, since it may still run when the request
  // and its context are gone. A failed push is only logged: the message is already stored and the
  // sender's reply does not depend on it.
  concurrent::SafeGo([partner, n = std::move(n)] {
    if (auto st = gateway::PublishToUGN(partner, n); !st) log::Debugf("UserSendMsg notice err: {}", st.error().msg);
  });
}

}  // namespace

Result<std::string> CompactJSON(std::string_view body) {
  // The checks run from left to right, so a body nested too deeply is refused before the parser
  // sees it. The loop below relies on accepted JSON: strings are closed and a backslash has a
  // character after it.
  if (body.empty() || !sutils::JSONDepthWithin(body) || !nlohmann::json::accept(body)) {
    return Err("body is not JSON");
  }
  std::string out;
  out.reserve(body.size());
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        // An escape stays as it is, with the character it escapes.
        out += c;
        if (i + 1 < body.size()) out += body[++i];
        break;
      case '"': in_string = false; out += c; break;
      // One byte becomes six here, so the result can be longer than the body and than the space
      // reserved for it.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void GetUserAvatar(web::Context& ctx) {
  auto png = avatar::GetUserAvatar(ctx.Query("username"));
  if (!png) return FailText(ctx, i18n::Tr(ctx.Language(), kFileReadErrKey));
  // Keeps browsers from guessing another content type than the PNG declared below. It is set only
  // on success, as the failure reply is JSON.
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  ctx.Data(200, kContentTypePNG, std::move(*png));
}

void MessageUserList(web::Context& ctx) { OkData(ctx, gateway::ListUsername()); }

void MessageRobotList(web::Context& ctx) {
  nlohmann::json robots = gateway::GetAppMessageRobotInfo(Space(ctx), std::nullopt);
  OkData(ctx, std::move(robots));
}

void MessageInterlocutorsDetailList(web::Context& ctx) {
  const auto ugn = Space(ctx);
  auto list = messageapp::GetInterlocutorsByType(ugn.Username, ugn.GroupName, ugn.Namespace, ctx.Query("type"));
  if (!list) return FailText(ctx, list.error().msg);
  OkData(ctx, *list);
}

void UserGetSessionList(web::Context& ctx) {
  auto page = messageapp::UserGetSessionList(Space(ctx), restjson::NewPaginationFromContext(ctx));
  // A failed read is not reported as a failure: the log gets the error, and the client gets an
  // "ok" reply with a null list.
  if (!page) log::Debugf("UserGetSessionList: {}", page.error().msg);
  OkData(ctx, Paged(ctx, page));
}

void UserGetSessionEntities(web::Context& ctx) {
  const std::string id = ctx.Query("sessionId");
  // Without a session id the reply is "ok" without any paging record, and the store is not asked.
  if (id.empty()) return OkData(ctx);
  auto page = messageapp::UserGetSessionEntities(Space(ctx), restjson::NewPaginationFromContext(ctx), id);
  if (!page) log::Debugf("UserGetSessionEntities: {}", page.error().msg);
  OkData(ctx, Paged(ctx, page));
}

void UserStartSession(web::Context& ctx) {
  MsgSession s = UserRecord(ctx);
  if (s.Session.WithRobot) {
    bool found = false;
    // The robot must be among those listed for the caller's own space, so a code known only
    // elsewhere is refused before a session is started.
    for (const auto& r : gateway::GetAppMessageRobotInfo(s.Ugn, std::nullopt)) found |= r.RobotCode == s.Session.RobotCode;
    if (!found) return FailText(ctx, messageapp::kErrRobotNotExist);
  } else {
    bool found = false;
    for (const auto& name : gateway::ListUsername()) found |= name == s.Session.Username;
    if (!found) return FailText(ctx, messageapp::kErrUserNotExist);
  }
  if (auto st = s.UserStartSession(); !st) return FailText(ctx, st.error().msg);
  OkData(ctx);
}

void UserStopSessions(web::Context& ctx) {
  MsgSession s;
  s.Ugn = Space(ctx);
  s.Session.SessionId = ctx.Query("sessionId");
  // Checked before the session call, so an empty id is answered as a parameter error and never
  // reaches the store.
  if (s.Session.SessionId.empty()) return ParamErr(ctx);
  if (auto st = s.UserStopSession(); !st) {
    log::Debugf("UserStopSessions: {}", st.error().msg);
    return FailText(ctx, st.error().msg);
  }
  OkData(ctx);
}

void UploadResourceFileToUGN(web::Context& ctx) {
  // Nothing is kept; the body is still bounded (a larger one is the web layer's 413).
  if (!ctx.BodyView(kMaxBody)) return;
  ctx.Empty(200);
}

void UserSendMsg(web::Context& ctx) {
  // Holds for a message given in "content": the "type" parameter is then not read at all, so
  // "content=hi&type=5" is still sent as type 1.
  int type = 1;
  std::string content = ctx.Query("content");
  if (content.empty()) {
    // The type is checked before the body is read, so "type=abc" is refused whatever the body
    // holds. Without "type" a JSON body is sent as type 1 too.
    auto t = QueryInt(ctx, "type", 1);
    if (!t) return ParamErr(ctx);
    auto body = ctx.BodyView(kMaxBody);
    if (!body) return;
    auto compact = CompactJSON(*body);
    if (!compact) return ParamErr(ctx);
    type = *t;
    content = std::move(*compact);
  }
  MsgSession s = UserRecord(ctx);
  if (auto st = s.UserSendMsg(type, content, ctx.Query("replyToUUID")); !st) return Fail(ctx, st.error());
  const std::string& lang = ctx.Language();
  // The texts are translated into the sender's request language, not the partner's, and are
  // computed before the background task starts.
  NotifyPartner(s.Session.ToUGN(), i18n::Tr(lang, kTitleKey), i18n::Tr(lang, kContentKey), ctx.Query("sessionId"));
  OkData(ctx);
}

void UserRevokeMsg(web::Context& ctx) {
  MsgSession s;
  s.Ugn = Space(ctx);
  s.Session.SessionId = ctx.Query("sessionId");
  const std::string uuid = ctx.Query("uuid");
  // Both values are needed to name one message; with either missing nothing is revoked.
  if (s.Session.SessionId.empty() || uuid.empty()) return ParamErr(ctx);
  if (auto st = s.UserRevokeMsg(uuid); !st) return Fail(ctx, st.error());
  OkData(ctx);
}

void RobotSendMsg(web::Context& ctx) {
  MsgSession s;
  s.Ugn = Space(ctx);
  s.Session.WithRobot = true;
  s.Session.RobotCode = ctx.Query("robotCode");
  // The robot's record starts enabled, unlike the hidden one that UserRecord makes for a user's
  // request.
  s.Session.Enable = true;
  // Unlike in UserSendMsg, a type that is not a number is not refused here: "type=abc" goes on as
  // 0, and an absent type as 1.
  const int type = QueryInt(ctx, "type", 1).value_or(0);
  auto st = s.RobotSendMsg(type, ctx.Query("content"), ctx.Query("replyToUUID"), ctx.Header(appcred::kHeaderAppCode));
  if (!st) {
    log::Debugf("RobotSendMsg: {}", st.error().msg);
    return Fail(ctx, st.error());
  }
  OkData(ctx);
}

}  // namespace tvl::core::message
