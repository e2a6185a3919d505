// The chat of the appliance: conversations between users, and between a user and the
// message robots that installed apps register at the OS service.
//
//   messageapp::MsgSession s{{"ann", "ann", "main"}, {}};
//   s.Session.Username = s.Session.GroupName = "bob";     // the partner, as the route names him
//   if (auto st = s.UserSendMsg(1, "hello", ""); !st) ...  // starts the conversation first
//   auto page = messageapp::UserGetSessionList({"ann", "ann", "main"}, {1, 10});
//
// Each conversation is one row of "tarve_msg_session" per participant, in his own
// space's schema; each message one row of "tarve_msg_session_entities" there. A
// message between two users is written into both spaces inside one transaction of the
// core's pool (the second space reached by switching the transaction's schema), so
// both change or neither does. A message for a robot is stored in the user's space and,
// after the commit, published once (no reply asked) on the subject named by the
// robot's code; the robot's app answers through RobotSendMsg.
//
// Every lookup is made in the working record's own space: another user's session id
// or message uuid is not found there. Partner triples pass the owner-triple validator
// before they name a schema; a robot code is published only when it is one subject
// token. Thread-safe; the package keeps no state besides the pool and publisher set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/error.h"
#include "core/internal/model/model.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::messageapp {

using UGN = osentity::UserGroupNamespace;
using model::MessageSession;
using model::MessageSessionEntity;

inline constexpr std::string_view kErrNoSession = "未找到会话";
inline constexpr std::string_view kErrNoSessionEntities = "未找到会话消息";
inline constexpr std::string_view kErrRobotNotExist = "message robot not exist";
inline constexpr std::string_view kErrUserNotExist = "user not exist";
inline constexpr std::string_view kErrUnsupportedType = "unsupported message type";
inline constexpr std::string_view kErrRevokeRobotMsg = "对机器人消息无法撤回";
inline constexpr std::string_view kErrInterlocutorType = "类型错误";
inline constexpr std::string_view kErrRecordNotFound = "record not found";

inline constexpr std::string_view kUserAvatarPath = "/tvl/msg/user/avatar?username=";
inline constexpr std::string_view kAppAvatarPath = "/tvl/msg/app/avatar?appCode=";

inline constexpr int kMinMessageType = 1;  // text
inline constexpr int kMaxMessageType = 10;

// The interlocutor types of GetInterlocutorsByType.
inline constexpr std::string_view kTypeAll = "all";
inline constexpr std::string_view kTypeUser = "user";
inline constexpr std::string_view kTypeRobot = "robot";
inline constexpr std::string_view kTypeOuterUser = "outer-user";

// A possible chat partner: a user of the appliance or a robot of an app.
struct InterlocutorsDetailEntity {
  std::string Code;  // the user name, or the robot's app code
  std::string Avatar;
  bool IsLocal = true;
  bool IsOnline = false;
  bool IsRobot = false;
  std::string AppCode, RobotCode, RobotDesc, ApiURI;
};
void to_json(nlohmann::json& j, const InterlocutorsDetailEntity& v);

// What a robot receives for a user's message (sent as a one-element JSON array).
struct MessageEvent {
  UGN Ugn;  // the sender's space
  std::string UUID, Content, SessionId;
  bool SendByAdmin = false;
};
void to_json(nlohmann::json& j, const MessageEvent& v);

// One page of a listing and the number of rows of the whole listing.
template <class T>
struct Page {
  int64_t Total = 0;
  std::vector<T> Rows;
};

// Sends `data` on a plain subject (no reply asked); set by the program to its bus.
using Publisher = std::function<Status(std::string_view subject, std::string_view data)>;

// The pool the chat uses: rdb::DefaultPool() unless one is set (tests); nullptr
// restores the default. Set before serving.
void UsePool(rdb::PoolI* pool);
// How robot deliveries leave; without one they are stored and not delivered. Set
// before serving; an empty function removes it.
void UsePublisher(Publisher publish);

// True when `code` is one subject token of the message bus: not empty, no ".", no
// wildcard ("*", ">"), no blank or control character.
bool IsSubjectToken(std::string_view code);

// The enabled sessions of the space, newest message time first (the row's id breaking
// ties, newest first), each with its latest message (null when none) and the avatar
// paths. "未找到会话" when there is none; the database's error when a read fails.
Result<Page<MessageSession>> UserGetSessionList(const UGN& ugn, const restjson::Pagination& page);
// The messages of one session of the space, one page counted from the newest (by
// update time, the id breaking ties) and handed back oldest first, each with the
// message it answers when that is in the space. "未找到会话消息" when there is none.
Result<Page<MessageSessionEntity>> UserGetSessionEntities(const UGN& ugn, const restjson::Pagination& page,
                                                          std::string_view session_id);
// The users of the appliance ("user"), the robots of the space ("robot"), both
// ("all", users first) or nobody ("outer-user"), ordered by the space's enabled
// sessions, most recent first; the rest follow in the order listed. A later entry with
// the same code and kind replaces an earlier one. Any other type: "类型错误". Failed
// calls to the OS service give empty lists; a failed session read leaves the order.
Result<std::vector<InterlocutorsDetailEntity>> GetInterlocutorsByType(std::string_view username,
                                                                      std::string_view groupname,
                                                                      std::string_view ns, std::string_view type);

// The working record of one chat operation: the caller's space and the conversation.
// The route fills Session with what the request names (partner user and group name,
// robot flag and code, session id); each operation replaces it with the stored row.
struct MsgSession {
  UGN Ugn;
  MessageSession Session;

  // Starts (or enables again) the conversation: with the robot named by its code (the
  // space's robot list must hold it: else "message robot not exist"), or with the
  // user {Session.Username, Session.GroupName, "main"} in both spaces. An existing row
  // keeps its session id.
  Status UserStartSession();
  // Stores the caller's message (types 1 to 10, else "unsupported message type") in
  // the session named by Session.SessionId ("record not found" when the space has
  // none), or in the conversation started first when no id is named. A user's
  // message gets a copy in the partner's space, in the same transaction; a robot's
  // session gets no reply reference, and the robot hears of the message after the
  // commit (a failed delivery is ignored).
  Status UserSendMsg(int type, std::string_view content, std::string_view reply_to_uuid);
  // Stores the answer of the robot Session.RobotCode in the user's space (types 1 to
  // 10), starting the robot session when needed, without moving its latest message
  // time. `app_code` is the proven code of the answering app: a robot of another app
  // (or none of that code in the space) is "message robot not exist".
  Status RobotSendMsg(int type, std::string_view content, std::string_view reply_to_uuid, std::string_view app_code);
  // Deletes the caller's own sent message `uuid` of session Session.SessionId and its
  // copy in the partner's space. "record not found" for an unknown session or a
  // message the caller did not send; "对机器人消息无法撤回" in a robot session.
  Status UserRevokeMsg(std::string_view uuid);
  // Hides the session Session.SessionId from the caller's lists ("record not found"
  // when the space has none); the partner's row stays as it is.
  Status UserStopSession();
};

}  // namespace tvl::core::messageapp
