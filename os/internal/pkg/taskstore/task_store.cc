/*
 * Keeps background tasks and their types as database rows and steers how the tasks run. One group
 * of methods serves the task center: it loads, claims and updates tasks and pushes progress and
 * failure notices. The route operations find a task by owner and uuid, check its status, then
 * change the row or publish a control word on the message bus. SQL runs through deps_.tx, and a
 * lookup and the change after it are separate transactions. Start creates the store, then the
 * client on top of it, then links the client back; without that link RemoveTask and ClearTask fail
 * and Trigger uses the bus.
 */
#include "os/internal/pkg/taskstore/task_store.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "common/concurrent/crash_trace.h"
#include "common/db/crud.h"
#include "common/db/handle.h"
#include "common/localize/localize.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"
#include "os/internal/pkg/sysmodel/task_convert.h"

namespace tvl::taskstore {

namespace {

using sysmodel::TaskEntity;
using sysmodel::TaskTypeEntity;
using sysmodel::ToTaskDO;
namespace tc = taskcenter;

// Goes together with AddOwner, which appends three values in this order. Placeholders are
// positional, so AddOwner must be called at the point in the list where this clause stands in the
// SQL.
constexpr char kOwnerWhere[] = "\"username\" = ? AND \"groupname\" = ? AND \"namespace\" = ?";

// One filled part is enough: a user name with no group and no namespace counts as an owner.
bool HasOwner(const UserGroupNamespace& u) {
  return !(u.Username.empty() && u.GroupName.empty() && u.Namespace.empty());
}

// Uses the same ToOrmExtend form that ToEntity stores, so a search compares like with like.
void AddOwner(db::Params& p, const UserGroupNamespace& owner) {
  auto o = owner.ToOrmExtend();
  p.emplace_back(o.Username);
  p.emplace_back(o.GroupName);
  p.emplace_back(o.Namespace);
}

// The first `n` characters of UTF-8 text (never cutting a character in two).
std::string CutChars(const std::string& s, size_t n) {
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character, so only the others are counted. With n = 1
  // and the bytes C3 A9 61, C3 is counted, A9 is skipped, and 61 finds the limit reached, which
  // returns the first two bytes. Text of n characters or fewer comes back whole.
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// A JSON null becomes an SQL NULL; dump() would store the text "null" instead.
db::Value JsonValue(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  return j.dump();
}

// The stored progress of a task in the status.
db::Value ProgressValue(const TaskDO& task, const std::string& status) {
  if (!task.Progress) return nullptr;
  // The status is set on a copy, so the live progress keeps its own. ClaimTask needs this, as it
  // writes the processing status before it knows whether the claim succeeds.
  auto rec = task.Progress->Snapshot();
  rec.Status = status;
  return nlohmann::json(rec).dump();
}

// Builds the row for an insert. The id is left alone, since SaveTask reads it from the entity
// after the insert, and null JSON leaves its field unset.
TaskEntity ToEntity(const TaskDO& t) {
  TaskEntity e;
  auto o = t.UGN.ToOrmExtend();
  e.Username = o.Username;
  e.GroupName = o.GroupName;
  e.Namespace = o.Namespace;
  e.UUID = t.UUID;
  e.TaskType = t.TaskType;
  e.TaskTitle = CutChars(t.TaskTitle, kMaxTextChars);
  if (!t.CurrentContent.is_null()) e.CurrentContent = t.CurrentContent;
  if (!t.Payload.is_null()) e.Payload = t.Payload;
  e.Status = t.Status;
  e.StartAt = t.StartAt;
  e.EndAt = t.EndAt;
  if (t.Progress) e.Progress = nlohmann::json(t.Progress->Snapshot());
  return e;
}

// Marks(3) gives "?,?,?". Marks(0) gives an empty text, which would make "IN ()", so callers
// return early when they have no values.
std::string Marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}


}  // namespace

// With no localize controller the key itself becomes the text and the arguments are dropped.
std::string DefaultTranslate(const std::string& key, const std::vector<std::string>& args) {
  if (localize::Controller != nullptr) return localize::Controller->TrDefault(key, args);
  return key;
}

TaskCenterApp::TaskCenterApp(Deps deps) : deps_(std::move(deps)) {
  // PublishTaskStatusChange calls translate without a check, so it must be filled here. The pusher
  // may stay empty because Push tests it.
  if (!deps_.translate) deps_.translate = DefaultTranslate;
}

// ---- TaskCenterHandler ----------------------------------------------------------

std::vector<TaskDO> TaskCenterApp::ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                      int64_t limit) {
  std::vector<TaskDO> out;
  // A limit of zero returns nothing without a query, a positive one caps the rows, and a negative
  // one means no cap. Rows come oldest id first.
  if (limit == 0) return out;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    std::string tail = "WHERE \"task_type\" = ? AND \"status\" = ? ORDER BY \"id\" ASC";
    db::Params p{task_type, status};
    if (limit > 0) {
      tail += " LIMIT ?";
      p.emplace_back(limit);
    }
    auto rows = db::Find(h, TaskEntity::Def(), tail, p);
    if (!rows) return Err(rows.error());
    for (const auto& e : *rows) out.push_back(ToTaskDO(e));
    return Ok();
  });
  // Rows may already be collected when the transaction fails, so they are dropped. The caller sees
  // an error as an empty list.
  if (!st) out.clear();
  return out;
}

// Fails each processing row of any owner and type, with no age limit, so a task that is still
// running would be marked as well. HandleInterruptTaskOf is the narrower form.
void TaskCenterApp::HandleInterruptTask() {
  (void)deps_.tx([&](db::Handle& h) -> Status {
    auto r = h.Exec("UPDATE \"tarve_task\" SET \"status\" = ?, \"err_msg\" = ?, \"updated_at\" = ? WHERE \"status\" = ?",
                    {std::string(tc::kStatusFailed), std::string(kErrInterrupted), db::NowMillis(),
                     std::string(tc::kStatusProcessing)});
    if (!r) return Err(r.error());
    return Ok();
  });
}

tvl::Result<int64_t> TaskCenterApp::HandleInterruptTaskOf(const std::vector<std::string>& task_types,
                                                          int64_t before_ms) {
  // Returns before any SQL is built, because an empty type list would leave "IN ()".
  if (task_types.empty()) return int64_t{0};
  int64_t marked = 0;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    // Values follow the order of the placeholders: four fixed ones, then the types, then the time
    // limit if there is one. Two types with a limit make 4 + 2 + 1 = 7 values.
    db::Params p{std::string(tc::kStatusFailed), std::string(kErrInterrupted), db::NowMillis(),
                 std::string(tc::kStatusProcessing)};
    for (const auto& t : task_types) p.emplace_back(t);
    std::string sql = "UPDATE \"tarve_task\" SET \"status\" = ?, \"err_msg\" = ?, \"updated_at\" = ? WHERE \"status\" = ? "
                      "AND \"task_type\" IN (" + Marks(task_types.size()) + ")";
    // A positive before_ms spares rows written at or after that time; zero or less applies no time
    // limit.
    if (before_ms > 0) {
      sql += " AND \"updated_at\" < ?";
      p.emplace_back(before_ms);
    }
    auto r = h.Exec(sql, p);
    if (!r) return Err(r.error());
    marked = *r;
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return marked;
}

// Results of the pushes are dropped, so a notice that cannot be delivered does not fail the task
// work. An unknown notify type sends nothing.
void TaskCenterApp::Push(int notify_type, const UserGroupNamespace& ugn, const osentity::CommonNotify& n) {
  if (!deps_.pusher) return;
  switch (notify_type) {
    case tc::NotifyUser:
      (void)deps_.pusher->PublishToUser(ugn.Username, n);
      break;
    case tc::NotifyUGN:
      (void)deps_.pusher->PublishToUGN(ugn, n);
      break;
    case tc::NotifyAll:
      (void)deps_.pusher->PublishToAll(n);
      break;
    default:
      break;
  }
}

void TaskCenterApp::PublishProgress(const UserGroupNamespace& ugn, int notify_type,
                                    const tc::ProgressRecord& progress) {
  osentity::CommonNotify n;
  n.EventName = std::string(osentity::kEventServerProgressUpdate);
  n.Payload = progress;
  n.Persist = false;
  Push(notify_type, ugn, n);
}

tvl::Status TaskCenterApp::PublishTaskStatusChange(const TaskDO& task, int notify_type) {
  // Only a failure is announced. This test precedes the owner check, so a task without an owner in
  // another status is not an error.
  if (task.Status != tc::kStatusFailed) return Ok();
  if (!HasOwner(task.UGN)) return Err(tc::kErrUgnEmpty);
  osentity::NotifyData d;
  d.Source = std::string(osentity::kNoticeSourceSystem);
  d.Type = std::string(osentity::kNoticeTypeNormal);
  d.Title = deps_.translate(kKeyTaskFailedTitle, {});
  d.Content = deps_.translate(kKeyTaskFailed, {task.TaskTitle, task.ErrMsg});
  d.Init();
  osentity::CommonNotify n;
  n.EventName = std::string(osentity::kEventServerNotice);
  n.Payload = d;
  n.Persist = true;
  Push(notify_type, task.UGN, n);
  // Ok means that the notice was built and passed to Push, not that it was delivered.
  return Ok();
}

// Tries a second time with a new uuid after any insert error, which gets past a duplicate uuid.
// The caller must read task.UUID afterwards, as it may have changed even when the second try fails
// too. The id is set only on success.
tvl::Status TaskCenterApp::SaveTask(TaskDO& task) {
  if (!HasOwner(task.UGN)) return Err(tc::kErrUgnEmpty);
  TaskEntity e = ToEntity(task);
  auto st = deps_.tx([&](db::Handle& h) { return db::Insert(h, TaskEntity::Def(), e); });
  if (!st) {
    task.UUID = tc::NewUUID();
    // The entity holds a copy of the old uuid, so it is built again.
    e = ToEntity(task);
    st = deps_.tx([&](db::Handle& h) { return db::Insert(h, TaskEntity::Def(), e); });
  }
  if (st) task.Id = e.ID;
  return st;
}

// Inserts the type if its name is new and updates the stored row otherwise, with lookup and write
// in one transaction.
tvl::Status TaskCenterApp::SaveTaskType(const TaskTypeDO& type) {
  return deps_.tx([&](db::Handle& h) -> Status {
    auto found = db::First(h, TaskTypeEntity::Def(), "WHERE \"task_type\" = ?", {type.TaskType});
    if (!found) return Err(found.error());
    if (!*found) {
      TaskTypeEntity e;
      e.TaskType = type.TaskType;
      e.TaskName = type.TaskName;
      e.NotifyType = static_cast<int16_t>(type.NotifyType);
      e.NotifyTimeInterval = type.NotifyTimeInterval;
      e.NotifyPercentInterval = type.NotifyPercentInterval;
      e.NotifyRate = type.NotifyRate;
      e.RateType = static_cast<int16_t>(type.RateType);
      e.Limit = type.Limit;
      e.AbilityFlag = type.AbilityFlag;
      e.Persistent = type.Persistent;
      return db::Insert(h, TaskTypeEntity::Def(), e);
    }
    // Only non-zero values are written: a zero keeps the stored value.
    std::string sets = "\"updated_at\" = ?";
    // The time is written in any case, so the SET list is never empty.
    db::Params p{db::NowMillis()};
    // Adds a column and its value together to keep placeholders and values in step. If only Limit
    // is set, to 5, the list is "updated_at" and "limit", and the values are the time, 5 and
    // finally the row id. The quotes matter because LIMIT is an SQL keyword.
    auto set = [&](const char* col, db::Value v, bool nonzero) {
      if (!nonzero) return;
      sets += fmt::format(", \"{}\" = ?", col);
      p.push_back(std::move(v));
    };
    set("task_name", type.TaskName, !type.TaskName.empty());
    set("notify_type", int64_t{type.NotifyType}, type.NotifyType != 0);
    set("notify_time_interval", type.NotifyTimeInterval, type.NotifyTimeInterval != 0);
    set("notify_percent_interval", type.NotifyPercentInterval, type.NotifyPercentInterval != 0);
    set("notify_rate", type.NotifyRate, type.NotifyRate);
    set("rate_type", int64_t{type.RateType}, type.RateType != 0);
    set("limit", type.Limit, type.Limit != 0);
    set("ability_flag", int64_t{type.AbilityFlag}, type.AbilityFlag != 0);
    set("persistent", type.Persistent, type.Persistent);
    p.emplace_back(static_cast<int64_t>((*found)->ID));
    auto r = h.Exec("UPDATE \"tarve_task_type\" SET " + sets + " WHERE \"id\" = ?", p);
    if (!r) return Err(r.error());
    return Ok();
  });
}

// Deletes the row of a succeeded or cancelled task unless persistent is set, and otherwise writes
// its running state. Failed tasks keep their row, so RetryTask can find them. Title, type and
// payload are not written, and matching no row is not an error.
tvl::Status TaskCenterApp::UpdateTask(const TaskDO& task, bool persistent) {
  if (!persistent && (task.Status == tc::kStatusSuccess || task.Status == tc::kStatusCancel)) {
    return deps_.tx([&](db::Handle& h) -> Status {
      db::Params p{task.UUID};
      AddOwner(p, task.UGN);
      auto r = h.Exec(std::string("DELETE FROM \"tarve_task\" WHERE \"uuid\" = ? AND ") + kOwnerWhere, p);
      if (!r) return Err(r.error());
      return Ok();
    });
  }
  return deps_.tx([&](db::Handle& h) -> Status {
    db::Params p{task.Status,
                 task.StartAt,
                 task.EndAt,
                 JsonValue(task.CurrentContent),
                 ProgressValue(task, task.Status),
                 CutChars(task.ErrMsg, kMaxTextChars),
                 db::NowMillis(),
                 task.UUID};
    AddOwner(p, task.UGN);
    auto r = h.Exec(std::string("UPDATE \"tarve_task\" SET \"status\" = ?, \"start_at\" = ?, \"end_at\" = ?, "
                                "\"current_content\" = ?, \"progress\" = ?, \"err_msg\" = ?, \"updated_at\" = ? "
                                "WHERE \"uuid\" = ? AND ") +
                        kOwnerWhere,
                    p);
    if (!r) return Err(r.error());
    return Ok();
  });
}

// Returns true only if this call moved the row from waiting to processing. The passed task is
// const, so its own status does not change with the row.
tvl::Result<bool> TaskCenterApp::ClaimTask(const TaskDO& task) {
  int64_t changed = 0;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    db::Params p{std::string(tc::kStatusProcessing),
                 task.StartAt,
                 task.EndAt,
                 JsonValue(task.CurrentContent),
                 ProgressValue(task, tc::kStatusProcessing),
                 CutChars(task.ErrMsg, kMaxTextChars),
                 db::NowMillis(),
                 static_cast<int64_t>(task.Id),
                 task.UUID};
    AddOwner(p, task.UGN);
    // Comes last because the status test stands after the owner clause in the SQL.
    p.emplace_back(std::string(tc::kStatusWaiting));
    // One statement: of two claims of the row the second finds it no longer waiting.
    auto r = h.Exec(std::string("UPDATE \"tarve_task\" SET \"status\" = ?, \"start_at\" = ?, \"end_at\" = ?, "
                                "\"current_content\" = ?, \"progress\" = ?, \"err_msg\" = ?, \"updated_at\" = ? "
                                "WHERE \"id\" = ? AND \"uuid\" = ? AND ") +
                        kOwnerWhere + " AND \"status\" = ?",
                    p);
    if (!r) return Err(r.error());
    changed = *r;
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  // The winning claim changes one row; a later claim of that row changes none and gets false,
  // which is not an error.
  return changed > 0;
}

// ---- Route operations -------------------------------------------------------------

tvl::Result<TaskDO> TaskCenterApp::GetTask(const UserGroupNamespace& owner, const std::string& uuid) {
  // Stays empty when the query works but finds nothing, which keeps a missing task apart from a
  // database error. A task of another owner also counts as missing.
  std::optional<TaskEntity> row;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    db::Params p{uuid};
    AddOwner(p, owner);
    auto r = db::First(h, TaskEntity::Def(), std::string("WHERE \"uuid\" = ? AND ") + kOwnerWhere + " ORDER BY \"id\"",
                       p);
    if (!r) return Err(r.error());
    row = std::move(*r);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  if (!row) return Err(kErrTaskNotExist);
  return ToTaskDO(*row);
}

tvl::Result<std::pair<int64_t, std::vector<TaskDO>>> TaskCenterApp::ListTask(const UserGroupNamespace& owner,
                                                                             const std::string& task_type,
                                                                             const std::string& status, bool deleted,
                                                                             const restjson::Pagination& page) {
  int64_t total = 0;
  std::vector<TaskDO> out;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    std::string where = std::string("WHERE ") + kOwnerWhere;
    db::Params p;
    AddOwner(p, owner);
    if (!task_type.empty()) {
      where += " AND \"task_type\" = ?";
      p.emplace_back(task_type);
    }
    // An empty status and kStatusAll both leave the status filter out.
    if (!status.empty() && status != tc::kStatusAll) {
      where += " AND \"status\" = ?";
      p.emplace_back(status);
    }
    where += " AND \"deleted\" = ?";
    p.emplace_back(deleted);
    // Counted with the same conditions as the page query, so the total covers all matching rows
    // and not just the page.
    auto n = db::Count(h, TaskEntity::Def(), where, p);
    if (!n) return Err(n.error());
    total = *n;
    if (total <= 0) return Ok();
    // Bounded page arithmetic: a page below 1 is the first, a size below 1 the
    // default, and a page whose offset does not fit in 64 bits lies past the end.
    const int64_t size = page.PageSize < 1 ? restjson::Pagination{}.PageSize : page.PageSize;
    // Pages count from 1: page 3 of size 20 has index 2 and skips 40 rows. The newest ids come
    // first.
    const int64_t index = page.Page < 1 ? 0 : page.Page - 1;
    if (index > std::numeric_limits<int64_t>::max() / size) return Ok();
    db::Params pp = p;
    pp.emplace_back(size);
    pp.emplace_back(index * size);
    auto rows = db::Find(h, TaskEntity::Def(), where + " ORDER BY \"id\" DESC LIMIT ? OFFSET ?", pp);
    if (!rows) return Err(rows.error());
    for (const auto& e : *rows) out.push_back(ToTaskDO(e));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return std::pair<int64_t, std::vector<TaskDO>>{total, std::move(out)};
}

tvl::Result<std::vector<TaskTypeDO>> TaskCenterApp::ListTaskType() {
  std::vector<TaskTypeDO> out;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    auto rows = db::Find(h, TaskTypeEntity::Def());
    if (!rows) return Err(rows.error());
    for (const auto& e : *rows) out.push_back(sysmodel::ToTaskTypeDO(e));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

tvl::Result<bool> TaskCenterApp::ExistTask(const UserGroupNamespace& owner, const std::string& uuid) {
  auto t = GetTask(owner, uuid);
  if (t) return true;
  // A missing task is recognised by its message, so this must stay the text that GetTask returns.
  if (t.error().msg == kErrTaskNotExist) return false;
  return std::unexpected(t.error());
}

// Sends the word on the task's own subject, made of the prefix and the uuid, and leaves the row
// untouched.
tvl::Status TaskCenterApp::PublishControl(const std::string& uuid, const char* word) {
  if (!deps_.nc) return Err("nats conn is nil");
  return deps_.nc.Publish(std::string(tc::kSubjectPrefix) + uuid, word);
}

// Asks for waiting tasks of the type to be picked up, directly through the client if it is alive
// and otherwise over the bus. Failures are dropped; the row was already saved as waiting, so it
// can still be claimed later.
void TaskCenterApp::Trigger(const std::string& task_type) {
  if (auto client = client_.lock()) {
    (void)client->TriggerTaskConsumer(task_type);
  } else if (deps_.nc) {
    (void)deps_.nc.Publish(tc::kConsumerSubject, task_type);
  }
}

tvl::Status TaskCenterApp::PauseTask(const UserGroupNamespace& owner, const std::string& uuid) {
  auto t = GetTask(owner, uuid);
  if (!t) return Err(t.error());
  if (t->Status != tc::kStatusProcessing) return Err(kErrTaskStatus);
  // Only the request is sent: the row still says processing when this returns.
  return PublishControl(uuid, tc::kControlPaused);
}

tvl::Status TaskCenterApp::ResumeTask(const UserGroupNamespace& owner, const std::string& uuid) {
  auto t = GetTask(owner, uuid);
  if (!t) return Err(t.error());
  if (t->Status != tc::kStatusPaused) return Err(kErrTaskStatus);
  t->Status = tc::kStatusWaiting;
  // The waiting status must be stored before the trigger, because ClaimTask accepts only waiting
  // rows. With this status the false argument has no effect in UpdateTask.
  if (auto st = UpdateTask(*t, false); !st) return st;
  Trigger(t->TaskType);
  return Ok();
}

tvl::Status TaskCenterApp::CancelTask(const UserGroupNamespace& owner, const std::string& uuid) {
  auto t = GetTask(owner, uuid);
  if (!t) return Err(t.error());
  if (t->Status == tc::kStatusSuccess || t->Status == tc::kStatusFailed || t->Status == tc::kStatusCancel)
    return Err(kErrTaskStatus);
  (void)PublishControl(uuid, tc::kControlCancel);
  // A running task is left to react to the control word, so its row is not touched here.
  if (t->Status == tc::kStatusProcessing) return Ok();
  t->Status = tc::kStatusCancel;
  // With persistent false UpdateTask deletes the row, so a paused or waiting task disappears once
  // cancelled.
  return UpdateTask(*t, false);
}

tvl::Status TaskCenterApp::RetryTask(const UserGroupNamespace& owner, const std::string& uuid) {
  auto t = GetTask(owner, uuid);
  if (!t) return Err(t.error());
  // Failed, cancelled and paused tasks pass this test.
  if (t->Status == tc::kStatusSuccess || t->Status == tc::kStatusProcessing || t->Status == tc::kStatusWaiting)
    return Err(kErrTaskStatus);
  t->Status = tc::kStatusWaiting;
  // Times and current content are cleared so that the new run does not show those of the last one;
  // the null content is stored as SQL NULL.
  t->StartAt = 0;
  t->EndAt = 0;
  t->CurrentContent = nullptr;
  if (auto st = UpdateTask(*t, false); !st) return st;
  Trigger(t->TaskType);
  return Ok();
}

tvl::Status TaskCenterApp::RemoveTask(const UserGroupNamespace& owner, const std::string& uuid, bool force) {
  auto t = GetTask(owner, uuid);
  if (!t) return Err(t.error());
  auto client = client_.lock();
  // The client is needed to find the processor of the task's type, so nothing is removed without
  // it.
  if (!client) return Err(tc::kErrTaskTypeNotExist);
  auto proc = client->GetTaskProcessor(t->TaskType);
  if (!proc) return Err(proc.error());
  // Null if the processor does not support forced removal. The pointer is borrowed from proc,
  // which lives until the method returns.
  auto* remover = dynamic_cast<tc::ForceRemoveProcessor*>(proc->get());
  if (t->Status == tc::kStatusProcessing) (void)PublishControl(uuid, tc::kControlCancel);
  if (t->Status == tc::kStatusSuccess && remover != nullptr && force) {
    // An exception from the processor is reported and goes no further, so the row is still removed
    // below.
    try {
      (void)remover->ForceRemove(*t);
    } catch (...) {
      concurrent::ReportCrash(std::current_exception());
    }
  }
  // A succeeded task whose processor supports forced removal is only marked as deleted when force
  // is off, and ListTask can still show it with deleted = true. In the other cases the row itself
  // goes.
  const bool soft = !force && remover != nullptr && t->Status == tc::kStatusSuccess;
  return deps_.tx([&](db::Handle& h) -> Status {
    auto r = soft ? h.Exec("UPDATE \"tarve_task\" SET \"deleted\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
                           {true, db::NowMillis(), static_cast<int64_t>(t->Id)})
                  : h.Exec("DELETE FROM \"tarve_task\" WHERE \"id\" = ?", {static_cast<int64_t>(t->Id)});
    if (!r) return Err(r.error());
    return Ok();
  });
}

tvl::Status TaskCenterApp::ClearTask(const UserGroupNamespace& owner, const std::string& task_type,
                                     const std::string& status) {
  auto client = client_.lock();
  if (!client) return Err(tc::kErrTaskTypeNotExist);
  // An unknown type is refused here; for a known one the ability flags later choose between
  // marking and deleting.
  auto type = client->GetTaskType(task_type);
  if (!type) return Err(type.error());
  std::vector<std::string> uuids;
  return deps_.tx([&](db::Handle& h) -> Status {
    db::Params p;
    AddOwner(p, owner);
    p.emplace_back(task_type);
    // The status is matched literally, so kStatusAll has no special meaning here, unlike in
    // ListTask.
    p.emplace_back(status);
    auto rows = h.Query(std::string("SELECT \"id\", \"uuid\" FROM \"tarve_task\" WHERE ") + kOwnerWhere +
                            " AND \"task_type\" = ? AND \"status\" = ?",
                        p);
    if (!rows) return Err(rows.error());
    if (rows->Empty()) return Ok();
    // The ids are collected first and the change names them, so a task that reaches this status in
    // the meantime is not swept up unseen.
    db::Params ids;
    for (int r = 0; r < rows->Size(); ++r) {
      ids.emplace_back(rows->Int(r, 0));
      if (status == tc::kStatusProcessing) (void)PublishControl(rows->Text(r, 1), tc::kControlCancel);
    }
    const std::string in = " WHERE \"id\" IN (" + Marks(ids.size()) + ")";
    Result<int64_t> r = 0;
    // Follows the unforced RemoveTask: succeeded tasks of a type with forced removal are marked
    // and keep their rows. Here the type's flag decides, not the processor's class.
    if (status == tc::kStatusSuccess && (type->AbilityFlag & tc::AbilityForceRemove) != 0) {
      // The value for "deleted" goes first because SET precedes the id list; three ids make four
      // values.
      db::Params p2{true};
      p2.insert(p2.end(), ids.begin(), ids.end());
      r = h.Exec("UPDATE \"tarve_task\" SET \"deleted\" = ?" + in, p2);
    } else {
      r = h.Exec("DELETE FROM \"tarve_task\"" + in, ids);
    }
    if (!r) return Err(r.error());
    return Ok();
  });
}

// ---- The start -----------------------------------------------------------------------

tvl::Result<std::shared_ptr<TaskCenterApp>> Start(TaskCenterApp::Deps deps,
                                                  const std::function<void(taskcenter::TaskCenter&)>& register_types) {
  // Copied before deps is moved into the store, since the client needs the connection too.
  auto nc = deps.nc;
  auto store = std::make_shared<TaskCenterApp>(std::move(deps));
  auto client = taskcenter::Init(nc, store);
  if (!client) return std::unexpected(client.error());
  // Linked before the types are registered, so the store can already reach its client while
  // register_types runs.
  store->SetClient(*client);
  if (register_types) register_types(**client);
  return store;
}

}  // namespace tvl::taskstore
