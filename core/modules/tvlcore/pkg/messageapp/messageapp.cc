/*
 * Starts, feeds, lists, revokes and hides chat conversations, keeping one session row per
 * participant in that participant's own database schema. The operations of MsgSession first settle
 * the working session, from the stored row or by starting one, then write inside one pool
 * transaction and leave the resulting row in Session. Between two users the caller's rows are
 * written first, then SwitchSchema moves the same transaction to the partner's schema for the
 * mirrored rows. A robot conversation has rows in the user's schema only, and the publisher is
 * called once that transaction has succeeded. The free functions are the reading side: they page
 * through sessions and messages, and order possible chat partners by recent sessions.
 */
#include "core/modules/tvlcore/pkg/messageapp/messageapp.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/db/crud.h"
#include "common/osentity/notify.h"
#include "common/random/random.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/gateway/files.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/log/log.h"

namespace tvl::core::messageapp {
namespace {

// Null means the default pool. The pointer is not owned: nothing here deletes it, so a pool set
// through UsePool must outlive every operation that may still use it.
std::atomic<rdb::PoolI*> pool_override{nullptr};
std::mutex publisher_mu;
Publisher publisher;  // guarded by publisher_mu

rdb::PoolI& Pool() {
  // Loaded once into a local, so the null test and the dereference see the same pointer even if
  // UsePool runs in between.
  rdb::PoolI* p = pool_override.load();
  return p ? *p : rdb::DefaultPool();
}

const db::Table<MessageSession>& Sessions() { return MessageSession::Def(); }
const db::Table<MessageSessionEntity>& Entities() { return MessageSessionEntity::Def(); }

Status NotFound() { return Err(std::string(kErrRecordNotFound)); }
// Carries the error of a failed Result over into a Status. Call it only after testing that the
// result failed, since error() is read here without a check.
template <class T>
Status ErrOf(const Result<T>& r) {
  return std::unexpected(r.error());
}

// Must run before a type is cast to model::MessageType, because static_cast accepts any number. 0
// and 11 are refused, 1 and 10 pass.
bool ValidType(int type) { return type >= kMinMessageType && type <= kMaxMessageType; }

// The partner's personal space as a conversation names it; a triple the validator
// refuses names no space ("user not exist"), before any schema is built from it.
Result<UGN> PartnerSpace(const MessageSession& s) {
  // The namespace is fixed to "main", whatever Session.Namespace holds at this point; only the
  // user and group names come from the session.
  UGN p{s.Username, s.GroupName, "main"};
  if (!osentity::ValidateUserGroupNamespace(p) || !osentity::ValidateGroupName(p.GroupName) || p.GroupName.empty()) {
    return Err(std::string(kErrUserNotExist));
  }
  return p;
}

// The stored partner of a session, checked the same way.
Result<UGN> StoredPartner(const MessageSession& s) {
  // Unlike PartnerSpace, this takes the whole triple from the row, as the conversation already has
  // a stored partner.
  UGN p = s.ToUGN();
  if (!osentity::ValidateUserGroupNamespace(p) || !osentity::ValidateGroupName(p.GroupName)) {
    return Err(std::string(kErrUserNotExist));
  }
  return p;
}

// Makes sure the partner's space has the core's tables before a transaction switches
// into it: the pool makes them at a space's first use, in a transaction of their own
// (never one inside another, which would hold two connections at once).
Status EnsurePartnerSpace(const UGN& partner, const UGN& caller) {
  // A chat with oneself needs no second space. For others the empty callback is enough, because
  // entering Exec for the partner is what triggers the creation of the tables.
  if (partner == caller) return Ok();
  return Pool().Exec(partner, [](db::Handle&) -> Status { return Ok(); });
}

// The LIMIT and OFFSET of a page: a negative size takes every row, an offset only
// when above 0.
std::string PageTail(const restjson::Pagination& page, db::Params& params) {
  std::string tail;
  // The values are appended in the order of their placeholders, so the caller must already have
  // put the parameters of its WHERE clause into params. Size 10 and page 3 give LIMIT 10 OFFSET
  // 20; size 0 gives LIMIT 0, so no rows.
  if (page.PageSize >= 0) {
    tail += " LIMIT ?";
    params.emplace_back(page.PageSize);
  }
  // Page 1 gives 0 and, with a positive size, page 0 gives a negative number; both leave the
  // OFFSET out and so read from the first row.
  const int64_t offset = page.PageSize * (page.Page - 1);
  if (offset > 0) {
    tail += " OFFSET ?";
    params.emplace_back(offset);
  }
  return tail;
}

// The answer has two layers: a failed Result is a database error, while a successful one holding
// an empty optional means that no row has this id. Callers test both, in that order.
Result<std::optional<MessageSession>> SessionByID(db::Handle& h, std::string_view id) {
  return db::First(h, Sessions(), "WHERE \"session_id\" = ? ORDER BY \"id\"", {std::string(id)});
}

// The stored session of the record's id in the caller's space.
Result<MessageSession> StoredSession(const UGN& ugn, std::string_view id) {
  MessageSession out;
  // Runs in a transaction of its own that has ended by the time the caller opens the next one. The
  // row returned is therefore a snapshot, and the sending paths look up the session again inside
  // their writing transaction.
  auto st = Pool().Exec(ugn, [&](db::Handle& h) -> Status {
    auto s = SessionByID(h, id);
    if (!s) return ErrOf(s);
    if (!*s) return NotFound();
    out = std::move(**s);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Makes the session with the given partner shown in the space the transaction is on:
// the stored row (enabled again when it was hidden), or `s` inserted as new.
Result<MessageSession> SetUserSessionOn(db::Handle& h, MessageSession s) {
  // The partner is recognised by group name and namespace; Username is only stored on insert and
  // plays no part in the match.
  auto found = db::First(h, Sessions(), "WHERE \"groupname\" = ? AND \"namespace\" = ? ORDER BY \"id\"",
                         {s.GroupName, s.Namespace});
  if (!found) return std::unexpected(found.error());
  const int64_t now = db::NowMillis();
  if (!*found) {
    s.WithRobot = false;
    // A conversation without messages still gets a time, so it is listed among the most recent
    // ones at once.
    s.LatestMsgTime = now;
    if (auto ins = db::Insert(h, Sessions(), s); !ins) return std::unexpected(ins.error());
    return s;
  }
  MessageSession row = std::move(**found);
  // A row already shown is returned untouched, with its own session id instead of the one in `s`.
  // Its latest message time does not move here; senders do that through
  // TriggerRefreshLatestMsgTime.
  if (row.Enable) return row;
  auto up = h.Exec(
      "UPDATE \"tarve_msg_session\" SET \"updated_at\" = ?, \"latest_msg_time\" = ?, \"enable\" = true "
      "WHERE \"groupname\" = ? AND \"namespace\" = ?",
      {now, now, s.GroupName, s.Namespace});
  if (!up) return std::unexpected(up.error());
  // The returned copy is brought in line with the UPDATE by hand, since the row is not read again.
  row.UpdatedAt = row.LatestMsgTime = now;
  row.Enable = true;
  return row;
}

// A shown session with the partner `partner` under the id `id`, as a space stores it.
MessageSession ShownSessionWith(const std::string& id, const UGN& partner) {
  MessageSession s;
  s.SessionId = id;
  s.Username = partner.Username;
  s.GroupName = partner.GroupName;
  s.Namespace = partner.Namespace;
  s.Enable = true;
  return s;
}

// Works on the schema the handle is currently on, so a message between two users needs one call
// before the switch and one after it. Only a failed statement is an error; an id that matches no
// row passes silently.
Status TriggerRefreshLatestMsgTime(db::Handle& h, const std::string& session_id) {
  auto up = h.Exec("UPDATE \"tarve_msg_session\" SET \"latest_msg_time\" = ? WHERE \"session_id\" = ?",
                   {db::NowMillis(), session_id});
  if (!up) return ErrOf(up);
  return Ok();
}

Status InsertEntity(db::Handle& h, MessageSessionEntity e) {
  return db::Insert(h, Entities(), e);
}

// The first robot of the space with that code; only a code that is one subject token
// names a robot. The space's whole list is asked for and searched here: a filtered ask
// carries an empty "appCodes", which the OS service takes as one empty app code.
Result<osentity::AppMessageRobotInfo> CheckUserRobotCode(const UGN& ugn, const std::string& code) {
  if (!IsSubjectToken(code)) return Err(std::string(kErrRobotNotExist));
  // A failed call to the OS service yields an empty list, so callers then see "message robot not
  // exist" as well, not a separate connection error.
  for (auto& r : gateway::GetAppMessageRobotInfo(ugn, std::nullopt)) {
    if (r.RobotCode == code) return std::move(r);
  }
  return Err(std::string(kErrRobotNotExist));
}

// The space's session with the robot, made or shown again, inside the transaction.
Result<MessageSession> CreateSessionBetweenUserAndRobot(db::Handle& h, const osentity::AppMessageRobotInfo& robot) {
  // The robot code alone identifies the session. When a row exists, its stored description and app
  // code are kept even if the robot list now says otherwise.
  auto found = db::First(h, Sessions(), "WHERE \"robot_code\" = ? ORDER BY \"id\"", {robot.RobotCode});
  if (!found) return std::unexpected(found.error());
  const int64_t now = db::NowMillis();
  if (!*found) {
    MessageSession s;
    s.SessionId = random::NewUUID();
    s.WithRobot = true;
    s.RobotCode = robot.RobotCode;
    s.RobotDesc = robot.RobotDesc;
    s.AppCode = robot.AppCode;
    s.Enable = true;
    s.LatestMsgTime = now;
    if (auto ins = db::Insert(h, Sessions(), s); !ins) return std::unexpected(ins.error());
    return s;
  }
  MessageSession row = std::move(**found);
  if (!row.Enable) {
    // Shown again; a failure here leaves the row as it was and the message still goes in.
    auto up = h.Exec(
        "UPDATE \"tarve_msg_session\" SET \"updated_at\" = ?, \"latest_msg_time\" = ?, \"enable\" = true "
        "WHERE \"robot_code\" = ?",
        {now, now, robot.RobotCode});
    if (up) {
      row.UpdatedAt = row.LatestMsgTime = now;
      row.Enable = true;
    }
  }
  return row;
}

// Returns nothing on purpose of its callers' contract: the message is already committed, so each
// failure here ends in silence or a debug log line and cannot turn a stored message into an error.
void PublishMessageToRobot(const std::string& robot_code, const MessageEvent& ev) {
  if (!IsSubjectToken(robot_code)) return;
  Publisher publish;
  {
    // The function is copied under the lock and called after it is released. A slow delivery
    // therefore does not block other senders, and a publisher that itself calls UsePublisher does
    // not deadlock.
    std::lock_guard lk(publisher_mu);
    publish = publisher;
  }
  if (!publish) return;
  std::string data;
  try {
    // dump() throws when a string is not valid UTF-8, which user content may be. The catch keeps
    // that exception from leaving UserSendMsg after the message has been stored.
    data = nlohmann::json::array({ev}).dump();
  } catch (const std::exception& e) {
    log::Debugf("publishMessageToRobot encode err: {}", e.what());
    return;
  }
  if (auto st = publish(robot_code, data); !st) log::Debugf("publishMessageToRobot err: {}", st.error().msg);
}

std::string UserAvatar(std::string_view username) { return std::string(kUserAvatarPath) + std::string(username); }
std::string AppAvatar(std::string_view app_code) { return std::string(kAppAvatarPath) + std::string(app_code); }

// The suffix keeps a user and an app with the same name apart: "bob" becomes "bob-user" or
// "bob-robot". Both overloads must build identical strings, or sessions no longer match their list
// entries. Robots are keyed by app code, so two robots of one app share a key.
std::string KeyOf(const InterlocutorsDetailEntity& i) { return i.Code + (i.IsRobot ? "-robot" : "-user"); }
std::string KeyOf(const MessageSession& s) { return s.WithRobot ? s.AppCode + "-robot" : s.Username + "-user"; }

std::vector<InterlocutorsDetailEntity> SortInterlocutorsBySessions(const UGN& ugn,
                                                                   std::vector<InterlocutorsDetailEntity> list) {
  std::vector<MessageSession> sessions;
  auto st = Pool().Exec(ugn, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, Sessions(), "WHERE \"enable\" = true ORDER BY \"latest_msg_time\" DESC, \"id\" DESC");
    if (!rows) return ErrOf(rows);
    sessions = std::move(*rows);
    return Ok();
  });
  // Ordering is optional, so a failed read is not passed on. In this case the list goes back
  // exactly as it came, with repeated keys still in it.
  if (!st) return list;
  std::map<std::string, InterlocutorsDetailEntity> by_key;
  // The last entry with a key wins. For A1, B, A2, where A1 and A2 share a key, the map holds A2
  // and B.
  for (const auto& i : list) by_key[KeyOf(i)] = i;
  std::vector<InterlocutorsDetailEntity> out;
  out.reserve(by_key.size());
  // Sessions arrive newest first, and an entry is erased once it is placed. Several sessions with
  // the same key thus place it only once, at the position of the newest; sessions whose partner is
  // not in the list are skipped.
  for (const auto& s : sessions) {
    auto it = by_key.find(KeyOf(s));
    if (it == by_key.end()) continue;
    out.push_back(std::move(it->second));
    by_key.erase(it);
  }
  // Places what no session claimed. The original list gives the position and the map gives the
  // value: without sessions, A1, B, A2 comes out as A2, B, because the second visit to the shared
  // key finds it erased.
  for (const auto& i : list) {
    auto it = by_key.find(KeyOf(i));
    if (it == by_key.end()) continue;
    out.push_back(std::move(it->second));
    by_key.erase(it);
  }
  return out;
}

}  // namespace

// The JSON library finds both to_json overloads by argument-dependent lookup, so they must stay in
// the namespace of their structs. The key strings are what receivers read; renaming one changes
// the format, even though the code still compiles.
void to_json(nlohmann::json& j, const InterlocutorsDetailEntity& v) {
  j = nlohmann::json{{"code", v.Code},           {"avatar", v.Avatar},       {"isLocal", v.IsLocal},
                     {"isOnline", v.IsOnline},   {"isRobot", v.IsRobot},     {"appCode", v.AppCode},
                     {"robotCode", v.RobotCode}, {"robotDesc", v.RobotDesc}, {"apiUri", v.ApiURI}};
}

void to_json(nlohmann::json& j, const MessageEvent& v) {
  j = nlohmann::json{{"ugn", v.Ugn},
                     {"uuid", v.UUID},
                     {"content", v.Content},
                     {"sessionId", v.SessionId},
                     {"sendByAdmin", v.SendByAdmin}};
}

void UsePool(rdb::PoolI* pool) { pool_override.store(pool); }

// A delivery that has already taken its copy may still call the previous function after this
// returns, so whatever that function captures has to live long enough.
void UsePublisher(Publisher publish) {
  std::lock_guard lk(publisher_mu);
  publisher = std::move(publish);
}

bool IsSubjectToken(std::string_view code) {
  if (code.empty()) return false;
  return std::none_of(code.begin(), code.end(), [](char c) {
    // The cast matters where char is signed: the UTF-8 byte 0xE4 would be -28 and fall under the
    // 0x20 limit, but as unsigned it is 228 and passes. Names outside ASCII are therefore
    // accepted.
    const auto u = static_cast<unsigned char>(c);
    return c == '.' || c == '*' || c == '>' || u <= 0x20 || u == 0x7f;
  });
}

Result<Page<MessageSession>> UserGetSessionList(const UGN& ugn, const restjson::Pagination& page) {
  Page<MessageSession> out;
  auto st = Pool().Exec(ugn, [&](db::Handle& h) -> Status {
    // Counting first separates an empty space, which is an error, from a page past the end, which
    // succeeds: with 3 sessions and size 10, page 5 returns Total 3 and no rows.
    auto n = db::Count(h, Sessions(), "WHERE \"enable\" = true");
    if (!n) return ErrOf(n);
    if (*n == 0) return Err(std::string(kErrNoSession));
    out.Total = *n;
    db::Params params;
    const std::string tail = PageTail(page, params);
    auto rows = db::Find(h, Sessions(), "WHERE \"enable\" = true ORDER BY \"latest_msg_time\" DESC, \"id\" DESC" + tail,
                         params);
    if (!rows) return ErrOf(rows);
    for (auto& s : *rows) {
      // One more query per listed session, so a negative page size costs one for every enabled
      // session. The newest message is chosen by creation time, whereas UserGetSessionEntities
      // orders by update time.
      auto latest = db::First(h, Entities(), "WHERE \"session_id\" = ? ORDER BY \"created_at\" DESC, \"id\" DESC",
                              {s.SessionId});
      if (!latest) return ErrOf(latest);
      if (*latest) s.LatestMsgEntity = std::move(**latest);
      s.SelfAvatarURI = UserAvatar(ugn.Username);
      s.OtherAvatarURI = s.WithRobot ? AppAvatar(s.AppCode) : UserAvatar(s.Username);
    }
    out.Rows = std::move(*rows);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<Page<MessageSessionEntity>> UserGetSessionEntities(const UGN& ugn, const restjson::Pagination& page,
                                                          std::string_view session_id) {
  Page<MessageSessionEntity> out;
  const std::string id(session_id);
  auto st = Pool().Exec(ugn, [&](db::Handle& h) -> Status {
    auto n = db::Count(h, Entities(), "WHERE \"session_id\" = ?", {id});
    if (!n) return ErrOf(n);
    if (*n == 0) return Err(std::string(kErrNoSessionEntities));
    out.Total = *n;
    // The session id has to come first, because its placeholder precedes the LIMIT and OFFSET that
    // PageTail appends.
    db::Params params{id};
    const std::string tail = PageTail(page, params);
    auto rows = db::Find(h, Entities(), "WHERE \"session_id\" = ? ORDER BY \"updated_at\" DESC, \"id\" DESC" + tail,
                         params);
    if (!rows) return ErrOf(rows);
    for (auto& e : *rows) {
      if (e.ReplyToUUID.empty()) continue;
      // Only one level is resolved: the replied message is attached without looking up what it
      // answers in turn. If it is gone, for example revoked, ReplyToEntity stays unset and the
      // page still succeeds.
      auto replied = db::First(h, Entities(), "WHERE \"uuid\" = ? ORDER BY \"id\"", {e.ReplyToUUID});
      if (!replied) return ErrOf(replied);
      if (*replied) e.ReplyToEntity = std::make_shared<MessageSessionEntity>(std::move(**replied));
    }
    // The query runs newest first so that page 1 holds the latest messages. Of 25 messages with
    // size 10 it reads 25 down to 16, and the reversal returns 16 up to 25.
    std::reverse(rows->begin(), rows->end());
    out.Rows = std::move(*rows);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<InterlocutorsDetailEntity>> GetInterlocutorsByType(std::string_view username,
                                                                      std::string_view groupname,
                                                                      std::string_view ns, std::string_view type) {
  const bool users = type == kTypeUser || type == kTypeAll;
  const bool robots = type == kTypeRobot || type == kTypeAll;
  // "outer-user" is accepted although neither flag is set for it; it passes through both blocks
  // and leaves as an empty list, not as an error.
  if (!users && !robots && type != kTypeOuterUser) return Err(std::string(kErrInterlocutorType));
  const UGN ugn{std::string(username), std::string(groupname), std::string(ns)};
  std::vector<InterlocutorsDetailEntity> list;
  if (users) {
    for (const auto& name : gateway::ListUsername()) {
      InterlocutorsDetailEntity i;
      i.Code = name;
      i.Avatar = UserAvatar(name);
      i.IsOnline = gateway::IsUserOnline(name);
      list.push_back(std::move(i));
    }
  }
  if (robots) {
    for (const auto& r : gateway::GetAppMessageRobotInfo(ugn, std::nullopt)) {
      InterlocutorsDetailEntity i;
      // Code carries the app code, not the robot code, because KeyOf compares it with the AppCode
      // of the stored session.
      i.Code = r.AppCode;
      i.Avatar = AppAvatar(r.AppCode);
      // Robots are reported online without asking; only users have their state looked up.
      i.IsOnline = true;
      i.IsRobot = true;
      i.AppCode = r.AppCode;
      i.RobotCode = r.RobotCode;
      i.RobotDesc = r.RobotDesc;
      list.push_back(std::move(i));
    }
  }
  // Nothing to order, so the session query is spared.
  if (list.empty()) return list;
  return SortInterlocutorsBySessions(ugn, std::move(list));
}

Status MsgSession::UserStartSession() {
  if (Session.WithRobot) {
    // The robot list is fetched before the transaction opens, so no transaction waits on the OS
    // service.
    auto robot = CheckUserRobotCode(Ugn, Session.RobotCode);
    if (!robot) return std::unexpected(robot.error());
    return Pool().Exec(Ugn, [&](db::Handle& h) -> Status {
      auto s = CreateSessionBetweenUserAndRobot(h, *robot);
      if (!s) return ErrOf(s);
      Session = std::move(*s);
      return Ok();
    });
  }
  // userStartSessionWithUser
  auto partner = PartnerSpace(Session);
  if (!partner) return std::unexpected(partner.error());
  if (auto st = EnsurePartnerSpace(*partner, Ugn); !st) return st;
  const std::string id = random::NewUUID();
  // The row is collected here and moved into Session only after the whole transaction succeeded. A
  // failure in the partner's space thus leaves the caller's Session as the request filled it.
  MessageSession started;
  auto st = Pool().Exec(Ugn, [&](db::Handle& h) -> Status {
    auto row = SetUserSessionOn(h, ShownSessionWith(id, *partner));
    if (!row) return ErrOf(row);
    started = std::move(*row);
    // For a chat with oneself the row just handled is also the partner's row, so there is nothing
    // to mirror.
    if (*partner == Ugn) return Ok();
    // From here on the handle writes to the partner's schema. Anything meant for the caller's
    // space has to be done before this line.
    if (auto sw = Pool().SwitchSchema(h, *partner); !sw) return sw;
    // The mirrored row names the caller as the partner, since that is whom the other side is
    // talking to.
    auto other = SetUserSessionOn(h, ShownSessionWith(id, Ugn));
    if (!other) return ErrOf(other);
    return Ok();
  });
  if (!st) return st;
  Session = std::move(started);
  return Ok();
}

Status MsgSession::UserSendMsg(int type, std::string_view content, std::string_view reply_to_uuid) {
  if (!ValidType(type)) return Err(std::string(kErrUnsupportedType));
  // A named session takes precedence over partner or robot fields in the request: the stored row
  // replaces them all, so the recipient is the one recorded with the session.
  if (!Session.SessionId.empty()) {
    auto stored = StoredSession(Ugn, Session.SessionId);
    if (!stored) return std::unexpected(stored.error());
    Session = std::move(*stored);
  } else if (auto st = UserStartSession(); !st) {
    return st;
  }

  if (Session.WithRobot) {
    // userSendMsgToRobot: no reply reference; the robot hears of it after the commit.
    auto robot = CheckUserRobotCode(Ugn, Session.RobotCode);
    if (!robot) return std::unexpected(robot.error());
    MessageSessionEntity e;
    e.MessageType = static_cast<model::MessageType>(type);
    e.IsSender = true;
    e.UUID = random::NewUUID();
    e.FromUsername = Ugn.Username;
    e.Content = std::string(content);
    auto st = Pool().Exec(Ugn, [&](db::Handle& h) -> Status {
      auto s = CreateSessionBetweenUserAndRobot(h, *robot);
      if (!s) return ErrOf(s);
      Session = std::move(*s);
      // Filled in only now, as the row found by robot code inside this transaction decides which
      // session the message belongs to.
      e.SessionId = Session.SessionId;
      if (auto ins = InsertEntity(h, e); !ins) return ins;
      return TriggerRefreshLatestMsgTime(h, Session.SessionId);
    });
    if (!st) return st;
    // Runs only after Exec reported success, so a robot is not told of a message that was rolled
    // back. The uuid is the one stored with the message.
    PublishMessageToRobot(Session.RobotCode, MessageEvent{Ugn, e.UUID, std::string(content), Session.SessionId, false});
    return Ok();
  }

  // userSendMsgToUser: both spaces in one transaction.
  auto partner = StoredPartner(Session);
  if (!partner) return std::unexpected(partner.error());
  if (auto st = EnsurePartnerSpace(*partner, Ugn); !st) return st;
  MessageSessionEntity e;
  e.MessageType = static_cast<model::MessageType>(type);
  e.IsSender = true;
  e.SessionId = Session.SessionId;
  e.UUID = random::NewUUID();
  e.FromUsername = Ugn.Username;
  e.Content = std::string(content);
  e.ReplyToUUID = std::string(reply_to_uuid);
  return Pool().Exec(Ugn, [&](db::Handle& h) -> Status {
    // Sending also brings back a session that was hidden, here for the caller and after the switch
    // for the partner. If bob stopped the chat, ann's next message makes it appear in his list
    // again.
    if (auto on = SetUserSessionOn(h, ShownSessionWith(Session.SessionId, *partner)); !on) return ErrOf(on);
    if (auto ins = InsertEntity(h, e); !ins) return ins;
    if (auto up = TriggerRefreshLatestMsgTime(h, e.SessionId); !up) return up;
    // Without this return, a message to oneself would be stored twice in the same space.
    if (*partner == Ugn) return Ok();
    if (auto sw = Pool().SwitchSchema(h, *partner); !sw) return sw;
    if (auto on = SetUserSessionOn(h, ShownSessionWith(Session.SessionId, Ugn)); !on) return ErrOf(on);
    // The copy keeps the uuid and differs only in IsSender. UserRevokeMsg depends on this pair to
    // tell the sent message from the received one.
    MessageSessionEntity copy = e;
    copy.IsSender = false;
    if (auto ins = InsertEntity(h, copy); !ins) return ins;
    return TriggerRefreshLatestMsgTime(h, e.SessionId);
  });
}

Status MsgSession::RobotSendMsg(int type, std::string_view content, std::string_view reply_to_uuid,
                                std::string_view app_code) {
  if (!ValidType(type)) return Err(std::string(kErrUnsupportedType));
  // Only Session.RobotCode is used to find the conversation; a session id in the request has no
  // effect, and Session is replaced by the row found or created below.
  auto robot = CheckUserRobotCode(Ugn, Session.RobotCode);
  if (!robot) return std::unexpected(robot.error());
  // An app answers only for the robots it registered itself.
  if (robot->AppCode != app_code) return Err(std::string(kErrRobotNotExist));
  return Pool().Exec(Ugn, [&](db::Handle& h) -> Status {
    // TriggerRefreshLatestMsgTime is not called after this, so an answer does not reorder the
    // list. The time moves only when this step creates the session or shows it again.
    auto s = CreateSessionBetweenUserAndRobot(h, *robot);
    if (!s) return ErrOf(s);
    Session = std::move(*s);
    MessageSessionEntity e;
    e.MessageType = static_cast<model::MessageType>(type);
    e.IsSender = false;
    e.SessionId = Session.SessionId;
    e.UUID = random::NewUUID();
    e.FromUsername = robot->RobotCode;
    e.Content = std::string(content);
    e.ReplyToUUID = std::string(reply_to_uuid);
    return InsertEntity(h, e);
  });
}

Status MsgSession::UserRevokeMsg(std::string_view uuid) {
  auto stored = StoredSession(Ugn, Session.SessionId);
  if (!stored) return std::unexpected(stored.error());
  Session = std::move(*stored);
  if (Session.WithRobot) return Err(std::string(kErrRevokeRobotMsg));
  auto partner = StoredPartner(Session);
  if (!partner) return std::unexpected(partner.error());
  if (auto st = EnsurePartnerSpace(*partner, Ugn); !st) return st;
  const std::string id(uuid);
  return Pool().Exec(Ugn, [&](db::Handle& h) -> Status {
    // "is_sender" limits the search to messages sent from this space; a received message has false
    // and ends as "record not found". The read comes first because the deletes below check for
    // errors only, not for whether a row was hit.
    auto own = db::First(h, Entities(), "WHERE \"uuid\" = ? AND \"is_sender\" = true ORDER BY \"id\"", {id});
    if (!own) return ErrOf(own);
    if (!*own) return NotFound();
    if (auto d = db::Delete(h, Entities(), "WHERE \"uuid\" = ? AND \"is_sender\" = true", {id}); !d) return ErrOf(d);
    // A message to oneself was stored once, as sent, so the first delete has already removed it.
    if (*partner == Ugn) return Ok();
    if (auto sw = Pool().SwitchSchema(h, *partner); !sw) return sw;
    // In the partner's space the same message is marked as received, hence the opposite flag. A
    // copy that no longer exists is no error, and if the statement fails, the caller's delete is
    // rolled back too.
    if (auto d = db::Delete(h, Entities(), "WHERE \"uuid\" = ? AND \"is_sender\" = false", {id}); !d) return ErrOf(d);
    return Ok();
  });
}

Status MsgSession::UserStopSession() {
  return Pool().Exec(Ugn, [&](db::Handle& h) -> Status {
    auto s = SessionByID(h, Session.SessionId);
    if (!s) return ErrOf(s);
    if (!*s) return NotFound();
    Session = std::move(**s);
    // Only the flag changes: messages stay, and the next start or message with this partner
    // enables the same row under its old session id, bringing the earlier messages back with it.
    auto up = h.Exec("UPDATE \"tarve_msg_session\" SET \"enable\" = false WHERE \"session_id\" = ?", {Session.SessionId});
    if (!up) return ErrOf(up);
    Session.Enable = false;
    return Ok();
  });
}

}  // namespace tvl::core::messageapp
