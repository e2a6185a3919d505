/*
 * Implements the in-memory store, the command recorder and the fake share types that stand in for
 * the share environment. Each keeps its state under a mutex and hands out copies, so a test can
 * inspect it while other threads go on calling.
 */
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"

#include <algorithm>

namespace tvl::core::fsshare::testing {

Result<std::optional<Vuser>> MemoryStore::Get(const std::string& user) {
  ++gets;
  // Answers before the lock and without looking at the rows. With the switch on, NewTmplVuser
  // finds no free name and runs into its deadline.
  if (all_taken) return std::optional<Vuser>(Vuser{"ftp", {"someone", "", "main"}, user, "000000", "", nullptr, true});
  std::lock_guard lk(mu_);
  for (const auto& v : rows_)
    if (v.User == user) return std::optional<Vuser>(v);
  return std::optional<Vuser>();
}

Status MemoryStore::Put(const Vuser& v) {
  std::lock_guard lk(mu_);
  for (auto& row : rows_) {
    if (row.User == v.User) {
      // Replaced in place, so there is one row per name and an update keeps its position in the
      // order.
      row = v;
      return Ok();
    }
  }
  rows_.push_back(v);
  return Ok();
}

Status MemoryStore::Delete(const std::string& user) {
  std::lock_guard lk(mu_);
  auto n = std::erase_if(rows_, [&](const Vuser& v) { return v.User == user; });
  // Deleting a name that is not there is an error, so a test can tell it from a real removal.
  if (n == 0) return Err("数据不存在");
  return Ok();
}

std::vector<Vuser> MemoryStore::All() {
  std::lock_guard lk(mu_);
  return rows_;
}

std::optional<Vuser> MemoryStore::Peek(const std::string& user) {
  std::lock_guard lk(mu_);
  for (const auto& v : rows_)
    if (v.User == user) return v;
  return std::nullopt;
}

size_t MemoryStore::Size() {
  std::lock_guard lk(mu_);
  return rows_.size();
}

// The returned function holds a pointer to this recorder, which must outlive it.
std::function<sutils::CmdOutput(const sutils::Command&)> CommandRecorder::Runner() {
  return [this](const sutils::Command& c) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    {
      // The lock ends before the rule runs, so a rule may itself call Calls or Lines without a
      // deadlock.
      std::lock_guard lk(mu_);
      calls_.push_back({line, c.deadline.has_value()});
    }
    return rule_ ? rule_(c) : Success();
  };
}

std::vector<RecordedCall> CommandRecorder::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> CommandRecorder::Lines() {
  std::vector<std::string> out;
  // Calls takes the lock and returns a copy; locking here as well would deadlock, as the mutex is
  // not recursive.
  for (const auto& c : Calls()) out.push_back(c.line);
  return out;
}

void CommandRecorder::Clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

sutils::CmdOutput CommandRecorder::Success(std::string out) { return {std::move(out), "", Ok()}; }

sutils::CmdOutput CommandRecorder::Failure(int status, std::string err, std::string out) {
  return {std::move(out), std::move(err), Err("exit status " + std::to_string(status))};
}

void FakeShareType::Log::Add(std::string s) {
  std::lock_guard lk(mu);
  lines.push_back(std::move(s));
}

std::vector<std::string> FakeShareType::Log::Lines() {
  std::lock_guard lk(mu);
  return lines;
}

Status FakeShareType::Call(const std::string& method, const std::string& user) {
  // Logged before the outcome is known, so failing calls are recorded too, for example "ftp
  // AddVuser alice.501", or "ftp Init" without a user.
  log_->Add(type_ + " " + method + (user.empty() ? "" : " " + user));
  // Runs before the lookup in `fail`, so the hook can still decide how this very call ends.
  if (on) on(method);
  if (auto it = fail.find(method); it != fail.end()) return Err(it->second);
  return Ok();
}

FakeShareTypes::FakeShareTypes() {
  for (auto t : kImplementedTypes) types.emplace(std::string(t), std::make_unique<FakeShareType>(std::string(t), log));
}

std::function<VuserShareFS*(std::string_view)> FakeShareTypes::Lookup() {
  return [this](std::string_view t) -> VuserShareFS* {
    // The map's transparent comparison finds a string_view without building a string. An unknown
    // type gives null; the map keeps ownership of what is returned.
    auto it = types.find(t);
    return it == types.end() ? nullptr : it->second.get();
  };
}

}  // namespace tvl::core::fsshare::testing
