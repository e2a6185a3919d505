// The chat routes of clients ("/tvl/msg", behind the login check) and the one route of
// apps answering for their robots ("/tvl/v2/app/msg/session/send", behind the app
// gate). Each works in the caller's personal space {u, u, "main"}, u being the user
// name the check in front has set; the group and namespace headers are not used.
//
// Replies are the envelope with HTTP 200, except the avatar (the PNG itself) and the
// resource upload (an empty 200). Only the parameter checks of stop, revoke and send
// answer "A00400" "error.common.param_err"; every other failure answers "A00500" with
// the chat's error text. A user's message that was stored pushes a "server_notice" to
// the partner's space on a background task ("bizArgs" the request's "sessionId").
//
// A send without "content" stores its JSON body (at most kMaxBody bytes, compacted);
// a larger body, or a larger resource upload, is refused by the web layer (413).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::core::message {

inline constexpr size_t kMaxBody = 1u << 20;

// The JSON text `body` with the white space between tokens removed and "<", ">", "&"
// inside strings written as \u003c, \u003e, \u0026; tokens otherwise as sent (member
// order, number texts, escapes). An error for an empty body or one that is not JSON.
Result<std::string> CompactJSON(std::string_view body);

// GET /tvl/msg/user/avatar?username=...
void GetUserAvatar(web::Context& ctx);
// GET /tvl/msg/user/list, /tvl/msg/robot/list, /tvl/msg/interlocutors/list?type=...
void MessageUserList(web::Context& ctx);
void MessageRobotList(web::Context& ctx);
void MessageInterlocutorsDetailList(web::Context& ctx);
// GET /tvl/msg/list/session, /tvl/msg/session/entities?sessionId=...
void UserGetSessionList(web::Context& ctx);
void UserGetSessionEntities(web::Context& ctx);
// POST /tvl/msg/start/session, /tvl/msg/stop/session, /tvl/msg/resource,
// /tvl/msg/session/send, /tvl/msg/session/revoke
void UserStartSession(web::Context& ctx);
void UserStopSessions(web::Context& ctx);
void UploadResourceFileToUGN(web::Context& ctx);
void UserSendMsg(web::Context& ctx);
void UserRevokeMsg(web::Context& ctx);
// POST /tvl/v2/app/msg/session/send: the calling app's robot answers a user.
void RobotSendMsg(web::Context& ctx);

}  // namespace tvl::core::message
