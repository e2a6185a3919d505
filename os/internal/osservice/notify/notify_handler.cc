/*
 * Turns each publish into stored rows and live websocket messages, and each read or clear into row
 * changes and a status message. A publish to one audience looks up its connections, then goes
 * through Publish, Prepare and Send; a broadcast prepares the message once and runs Send per user
 * on the pool. Lists, reads and clears first pass the caller through CallerTriple, so that queries
 * and checks work on the same owner. The database work comes before the sending in both
 * directions, so clients hear about a stored notice or a change after it is in the table.
 */
#include "os/internal/osservice/notify/notify_handler.h"

#include <condition_variable>
#include <mutex>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/concurrent/worker_pool.h"
#include "common/db/crud.h"
#include "common/log/log.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::osservice {
namespace {

using sqlitemodel::NotifyEntity;
using osentity::UserGroupNamespace;

// The task is handed to GoPool without a move because the fallback still needs it when the pool
// refuses. PublishToAll counts on this: a task that was dropped would leave it waiting for good.
void OnPool(std::function<void()> task) {
  if (!concurrent::GoPool(task)) concurrent::SafeGo(std::move(task));
}

// A missing key and a value that is not a string both give an empty string; get<std::string>() on
// another type would throw.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A notice from any JSON: fields of the wrong type stay empty.
osentity::NotifyData NoticeOf(const nlohmann::json& j) {
  osentity::NotifyData d;
  if (!j.is_object()) return d;
  d.UUID = TextOf(j, "id");
  // Integers only: a time sent as a string or as 1000.5 leaves SendTime at its default, as if none
  // had been given.
  if (auto t = j.find("sendTime"); t != j.end() && t->is_number_integer()) d.SendTime = t->get<int64_t>();
  d.Status = TextOf(j, "status");
  d.BizFunc = TextOf(j, "bizFunc");
  d.BizArgs = TextOf(j, "bizArgs");
  d.Source = TextOf(j, "source");
  d.Type = TextOf(j, "type");
  d.Title = TextOf(j, "title");
  d.Content = TextOf(j, "content");
  return d;
}

nlohmann::json Message(const osentity::CommonNotify& n) {
  nlohmann::json j;
  osentity::to_json(j, n);
  return j;
}

StoredNotice ToStored(const NotifyEntity& e) {
  StoredNotice s;
  s.ID = e.ID;
  s.UUID = e.UUID;
  s.Source = e.Source;
  s.Type = e.Type;
  s.Title = e.Title;
  s.Content = e.Content;
  s.SendTime = e.SendTime;
  s.Status = e.Status;
  s.Username = e.Username;
  s.GroupName = e.GroupName;
  s.Namespace = e.Namespace;
  s.DeviceID = e.DeviceID;
  s.MsgLevel = e.MsgLevel;
  return s;
}

std::vector<StoredNotice> ToStored(const std::vector<NotifyEntity>& rows) {
  std::vector<StoredNotice> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ToStored(r));
  return out;
}

// The caller's selection, row by row (as the list queries select).
bool InSelection(const NotifyEntity& r, const UserGroupNamespace& c, const std::string& device) {
  const std::string &g = c.GroupName, &n = c.Namespace;
  // An empty DeviceID on the row means any device of that space.
  if (r.GroupName == g && r.Namespace == n && (r.DeviceID.empty() || r.DeviceID == device)) return true;
  // Rows stored without a space are seen from each space of the group: PublishToUser("alice")
  // stores group "alice" with an empty namespace, which matches alice in "main" as well as in
  // "private".
  if (r.GroupName == g && r.Namespace.empty() && r.DeviceID.empty()) return true;
  // Broadcast rows carry the user's own name as the group, so this is what lets a caller who is
  // working in the shared group space still find them.
  return r.GroupName == c.Username && r.MsgLevel == 1;
}

// Placeholders for an IN list: Marks(3) gives "?,?,?". ChangeStatus returns early when it has no
// rows, so n is at least 1 there.
std::string Marks(size_t n) {
  std::string m;
  for (size_t i = 0; i < n; ++i) m += i ? ",?" : "?";
  return m;
}

}  // namespace

NotifyHandler::NotifyHandler(std::shared_ptr<UserService> users, std::shared_ptr<SqliteService> sqlite,
                             std::shared_ptr<WebsocketService> hub, std::function<osconst::Mode()> mode)
    : users_(std::move(users)), sqlite_(std::move(sqlite)), hub_(std::move(hub)), mode_(std::move(mode)) {
  // The default asks for the mode again on each call, so a change of mode takes effect without a
  // new handler. When no mode can be had, it answers kModeAbnormal, and PublishToAll then goes by
  // the user list.
  if (!mode_) {
    mode_ = [] {
      auto m = osentity::GetSystemMode();
      return m ? *m : osconst::kModeAbnormal;
    };
  }
}

// Example: {alice, bob, main} and {alice, "", main} both become {alice, alice, main}, while a
// group equal to kGroupOwner is kept. User name and namespace pass through unchanged.
UserGroupNamespace NotifyHandler::CallerTriple(const UserGroupNamespace& ugn) {
  UserGroupNamespace c = ugn;
  if (c.GroupName.empty() || (c.GroupName != c.Username && c.GroupName != osentity::kGroupOwner)) {
    c.GroupName = c.Username;
  }
  return c;
}

// Builds a new message and leaves the caller's untouched. The payload of a notice is rebuilt from
// NotifyData, so keys that NoticeOf does not read are dropped from what is sent.
Result<osentity::CommonNotify> NotifyHandler::Prepare(const osentity::CommonNotify& n) const {
  osentity::CommonNotify copy;
  copy.EventName = n.EventName;
  copy.Persist = n.Persist;
  if (n.EventName != osentity::kEventServerNotice) {
    copy.Payload = n.Payload;
    return copy;
  }
  osentity::NotifyData d = NoticeOf(n.Payload);
  // Init comes before Validate so that the check sees the completed notice. It also runs once per
  // publish, which gives all rows of a broadcast the same id.
  d.Init();
  if (auto st = d.Validate(); !st) {
    TVL_LOGE("消息类型校验错误:{}[{}]", st.error().msg, n.Payload.dump());
    return Err(st.error());
  }
  nlohmann::json p;
  osentity::to_json(p, d);
  copy.Payload = std::move(p);
  return copy;
}

// Expects a copy that Prepare has made. Storing comes first, and a failed insert returns before
// anything is sent, so no client is shown a kept notice that its list does not have.
Status NotifyHandler::Send(const osentity::CommonNotify& copy, const Level& lv, const Result<WsConns>& conns) {
  if (copy.EventName == osentity::kEventServerNotice && copy.Persist) {
    osentity::NotifyData d = NoticeOf(copy.Payload);
    NotifyEntity row;
    row.UUID = d.UUID;
    row.Source = d.Source;
    row.Type = d.Type;
    row.Title = d.Title;
    row.Content = d.Content;
    row.SendTime = d.SendTime;
    // Set here whatever status the payload carried, so a new row starts as unread.
    row.Status = std::string(sqlitemodel::kNotifyUnread);
    row.Username = lv.username;
    row.GroupName = lv.group;
    row.Namespace = lv.ns;
    row.DeviceID = lv.device;
    row.MsgLevel = lv.level;
    auto st = sqlite_ ? sqlite_->ExecWrite(kDBNotify, [&](db::Handle& h) { return db::Insert(h, NotifyEntity::Def(), row); })
                      : Status(Err("sqlite db is unavailable"));
    if (!st) {
      TVL_LOGE("消息存储错误:{}", st.error().msg);
      return st;
    }
  }
  // Having nobody connected is no error at this point: a kept notice is already stored, and its
  // recipient finds it in the list later.
  if (conns && !conns->empty()) conns->WsSendMsg(Message(copy));
  return Ok();
}

// Prepare runs before the connections are looked at, so a bad notice reports its validation error
// even when nobody is connected. The hub's error is returned only when the sender did not ask to
// keep the message.
Status NotifyHandler::Publish(const osentity::CommonNotify& n, const Level& lv, const Result<WsConns>& conns) {
  auto copy = Prepare(n);
  if (!copy) return Err(copy.error());
  if (!conns && !n.Persist) return Err(conns.error());
  return Send(*copy, lv, conns);
}

// The level record becomes the row's address. For "alice" it is user and group "alice", no space,
// no device, level 2, which InSelection matches in each of her own spaces.
Status NotifyHandler::PublishToUser(const std::string& username, const osentity::CommonNotify& n) {
  auto conns = hub_ ? hub_->GetUserConns(username) : Result<WsConns>(Err("user not connect"));
  return Publish(n, Level{username, username, "", "", 2}, conns);
}

Status NotifyHandler::PublishToUGN(const UserGroupNamespace& ugn, const osentity::CommonNotify& n) {
  UserGroupNamespace t = ugn;
  // The same default as in CallerTriple, so the stored group equals the one a caller with an empty
  // group is later matched by.
  if (t.GroupName.empty()) t.GroupName = t.Username;
  auto conns = hub_ ? hub_->GetUserGroupNamespaceConns(t) : Result<WsConns>(Err("namespace not connect"));
  return Publish(n, Level{t.Username, t.GroupName, t.Namespace, "", 3}, conns);
}

// No owner is stored with the row, so ChangeStatus recognises it by the device id.
Status NotifyHandler::PublishToDevice(const std::string& device_id, const osentity::CommonNotify& n) {
  auto conns = hub_ ? hub_->GetDeviceConns(device_id) : Result<WsConns>(Err("user device not connect"));
  return Publish(n, Level{"", "", "", device_id, 4}, conns);
}

// Stores both the space and the device, and ChangeStatus accepts the row by level only when both
// are the caller's.
Status NotifyHandler::PublishToUNDevice(const UserGroupNamespace& ugn, const std::string& device_id,
                                        const osentity::CommonNotify& n) {
  UserGroupNamespace t = ugn;
  if (t.GroupName.empty()) t.GroupName = t.Username;
  auto conns =
      hub_ ? hub_->GetUserGroupNamespaceDeviceConns(device_id, t) : Result<WsConns>(Err("user device not connect"));
  return Publish(n, Level{t.Username, t.GroupName, t.Namespace, device_id, 5}, conns);
}

Status NotifyHandler::PublishToAll(const osentity::CommonNotify& n) {
  auto copy = Prepare(n);
  if (!copy) return Ok();  // logged by Prepare
  std::vector<std::string> recipients;
  // During the setup the user list is not consulted; "init" is the one recipient.
  if (mode_() == osconst::kModeInitial) {
    recipients.push_back("init");
  } else if (users_) {
    recipients = users_->ListUsername();
  }
  if (recipients.empty()) return Err("当前系统没有用户");
  // One read-only copy serves all the tasks, which may run at the same time.
  auto shared = std::make_shared<const osentity::CommonNotify>(std::move(*copy));
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
  };
  // Shared with the tasks because the last one still holds the mutex when it notifies: the waiter
  // may return while that lock is being released, and a Wait on the stack could be gone by then.
  auto w = std::make_shared<Wait>();
  // Set to the full count before the first task starts, so an early finisher cannot bring it to
  // zero too soon.
  w->left = recipients.size();
  for (const auto& r : recipients) {
    // Capturing `this` relies on the wait below: the call does not return until each task has
    // counted down, and after that a task no longer uses the handler.
    OnPool([this, r, shared, w] {
      concurrent::RunGuarded([&] {
        auto conns = hub_ ? hub_->GetUserConns(r) : Result<WsConns>(Err("user not connect"));
        // A user without a connection still gets a row when the notice is kept. The result is
        // dropped, so a failed insert for one user neither stops the others nor reaches the
        // sender; Send logs it.
        if (conns || shared->Persist) (void)Send(*shared, Level{r, r, "", "", 1}, conns);
      });
      // Outside RunGuarded, because the wait ends only if each task gets here.
      std::lock_guard l(w->mu);
      if (--w->left == 0) w->cv.notify_all();
    });
  }
  std::unique_lock l(w->mu);
  // The condition is tested before sleeping, so tasks that all finished earlier do not leave this
  // waiting.
  w->cv.wait(l, [&] { return w->left == 0; });
  return Ok();
}

// The rows come out through the captured vector, since the callback itself returns just a Status.
Result<std::vector<StoredNotice>> NotifyHandler::NotifyLatestN(const UserGroupNamespace& ugn,
                                                               const std::string& device_id, int64_t n) {
  if (!sqlite_) return Err("sqlite db is unavailable");
  const UserGroupNamespace c = CallerTriple(ugn);
  std::vector<NotifyEntity> rows;
  auto st = sqlite_->ExecRead(kDBNotify, [&](db::Handle& h) -> Status {
    auto r = sqlitemodel::FindUnreadNotifies(h, c, device_id, n);
    if (!r) return Err(r.error());
    rows = std::move(*r);
    return Ok();
  });
  if (!st) return Err(st.error());
  return ToStored(rows);
}

// The return type has no place for an error, so a missing or failing database looks like an empty
// list: total 0 and no rows.
std::pair<int64_t, std::vector<StoredNotice>> NotifyHandler::NotifyPageGet(const UserGroupNamespace& ugn,
                                                                           const std::string& device_id,
                                                                           const restjson::Pagination& page) {
  if (!sqlite_) return {0, {}};
  const UserGroupNamespace c = CallerTriple(ugn);
  std::pair<int64_t, std::vector<NotifyEntity>> got{0, {}};
  auto st = sqlite_->ExecRead(kDBNotify, [&](db::Handle& h) -> Status {
    got = sqlitemodel::FindNotifiesByPage(h, c, device_id, page.Page, page.PageSize);
    return Ok();
  });
  if (!st) return {0, {}};
  return {got.first, ToStored(got.second)};
}

Status NotifyHandler::Read(const UserGroupNamespace& ugn, const std::string& device_id,
                           const std::vector<std::string>& ids) {
  return ChangeStatus(ugn, device_id, &ids, Change::kRead);
}
Status NotifyHandler::ReadAll(const UserGroupNamespace& ugn, const std::string& device_id) {
  return ChangeStatus(ugn, device_id, nullptr, Change::kRead);
}
Status NotifyHandler::Clear(const UserGroupNamespace& ugn, const std::string& device_id,
                            const std::vector<std::string>& ids) {
  return ChangeStatus(ugn, device_id, &ids, Change::kClear);
}
Status NotifyHandler::ClearAll(const UserGroupNamespace& ugn, const std::string& device_id) {
  return ChangeStatus(ugn, device_id, nullptr, Change::kClear);
}

// Shared by Read, ReadAll, Clear and ClearAll. A null `ids` means all of the caller's notices,
// whereas an empty list means none and returns at once; the two must not be mixed up.
Status NotifyHandler::ChangeStatus(const UserGroupNamespace& ugn, const std::string& device_id,
                                   const std::vector<std::string>* ids, Change change) {
  if (!sqlite_) return Err("sqlite db is unavailable");
  if (ids && ids->empty()) return Ok();
  const UserGroupNamespace c = CallerTriple(ugn);
  const std::string status(change == Change::kRead ? sqlitemodel::kNotifyRead : sqlitemodel::kNotifyDeleted);
  std::vector<NotifyEntity> kept;
  auto st = sqlite_->ExecWrite(kDBNotify, [&](db::Handle& h) -> Status {
    std::vector<NotifyEntity> rows;
    if (ids) {
      // A lookup by notice id also returns other people's rows, for instance one per user for a
      // broadcast, so the loop below has to filter them.
      auto r = sqlitemodel::NotifyGetByUUIDs(h, *ids);
      if (!r) return Err(r.error());
      rows = std::move(*r);
    } else {
      rows = sqlitemodel::FindAllNotifies(h, c, device_id);
    }
    db::Params p;
    for (auto& r : rows) {
      // The test for an empty device matters: without it, a caller who gives no device id would
      // own each row that has none.
      const bool own_device = !r.DeviceID.empty() && r.DeviceID == device_id;
      const bool own_space = r.Username == c.Username && r.Namespace == c.Namespace;
      bool addressed = InSelection(r, c, device_id);
      // Accepts by level what InSelection leaves out. Example: alice works in the shared group and
      // reads a level 2 notice; InSelection takes just level 1 there, but the user name matches,
      // so it is hers.
      switch (r.MsgLevel) {
        case 1:
        case 2: addressed = addressed || r.Username == c.Username; break;
        case 3: addressed = addressed || own_space; break;
        case 4: addressed = addressed || own_device; break;
        case 5: addressed = addressed || (own_space && own_device); break;
        default: break;
      }
      if (!addressed) continue;
      p.push_back(static_cast<int64_t>(r.ID));
      // The row is moved away here, so `r` must not be used after this line.
      kept.push_back(std::move(r));
    }
    // Unknown ids and other people's ids end here as success, with no statement run.
    if (kept.empty()) return Ok();
    // By row: the other rows of a broadcast (same notice id) belong to other people.
    if (change == Change::kRead) {
      // Parameters follow the order of the marks: the two SET values first, then the row ids. Two
      // rows give "IN (?,?)" and four parameters.
      db::Params q{status, db::NowMillis()};
      q.insert(q.end(), p.begin(), p.end());
      auto r = h.Exec("UPDATE \"tarve_notify\" SET \"status\" = ?, \"updated_at\" = ? WHERE \"id\" IN (" +
                          Marks(p.size()) + ")",
                      q);
      if (!r) return Err(r.error());
      return Ok();
    }
    // Clearing removes the rows; the deleted status is used just in the message to the clients.
    auto r = db::Delete(h, NotifyEntity::Def(), "WHERE \"id\" IN (" + Marks(p.size()) + ")", p);
    if (!r) return Err(r.error());
    return Ok();
  });
  if (!st) return st;
  // Told after the commit, so a client that re-reads its list sees the change.
  for (const auto& r : kept) {
    // Starts as an error, so a row that fails its check, or a handler without a hub, is skipped
    // below without a message.
    Result<WsConns> conns = Err("no match");
    const bool user_ok = c.Username == r.Username;
    const bool space_ok = user_ok && c.Namespace == r.Namespace;
    const bool device_ok = device_id == r.DeviceID;
    // Each level uses the same hub lookup as its publish did, so the message goes to the audience
    // of the notice and not merely to the connection that made the change.
    switch (r.MsgLevel) {
      case 1:
      case 2:
        if (!user_ok) TVL_LOGD("消息username不匹配:{}", r.UUID);
        else if (hub_) conns = hub_->GetUserConns(r.Username);
        break;
      case 3:
        if (!space_ok) TVL_LOGD("消息username、namespace不匹配:{}", r.UUID);
        else if (hub_) conns = hub_->GetUserGroupNamespaceConns(r.ToUGN());
        break;
      case 4:
        if (!device_ok) TVL_LOGD("消息deviceId不匹配:{}", r.UUID);
        else if (hub_) conns = hub_->GetDeviceConns(r.DeviceID);
        break;
      case 5:
        if (!space_ok) TVL_LOGD("消息username、namespace不匹配:{}:{}", r.Username, r.Namespace);
        else if (!device_ok) TVL_LOGD("消息deviceId不匹配:{}", r.UUID);
        else if (hub_) conns = hub_->GetUserGroupNamespaceDeviceConns(r.DeviceID, r.ToUGN());
        break;
      default: break;
    }
    if (!conns || conns->empty()) continue;
    osentity::NotifyDataStatus s{r.UUID, status};
    nlohmann::json payload;
    osentity::to_json(payload, s);
    nlohmann::json msg = {{"eventName", std::string(kEventNotifyReadStatusChange)}, {"payload", payload}};
    // The task owns its connections and message and does not capture `this`, so nothing waits for
    // it and it may run after this call has returned.
    OnPool([conns = std::move(*conns), msg] { conns.WsSendMsg(msg); });
  }
  return Ok();
}

}  // namespace tvl::osservice
