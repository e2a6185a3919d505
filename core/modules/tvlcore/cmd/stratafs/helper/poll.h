// The long polls behind the cloud-drive logins: one background task per login that
// asks the provider every few seconds whether the user has confirmed, and the
// process-wide registry of the running polls, through which a cancel route stops one.
//
//   LongPullingReq req{owner, device_code, "alipan", 180, checker, on_success};
//   Polls().Request(std::move(req));   // returns at once; the poll runs on SafeGo
//   Polls().Cancel(req);               // from a cancel route: only owner, code, type read
//
// Every wait of a poll (its intervals and its time-out) runs on the poll clock, which
// tests replace with one they move by hand, so that no test sleeps through an interval.
// All functions are thread-safe.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <tuple>

#include "common/osentity/owner_triple.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/clock.h"

namespace tvl::stratafs::helper {

// ---- The poll clock ----------------------------------------------------------------

using netdisk::Clock;
// The clock of every poll started from now on (the wall clock unless a test set one);
// nullptr restores the wall clock.
void SetClock(std::shared_ptr<Clock> c);
std::shared_ptr<Clock> CurrentClock();

// ---- One poll --------------------------------------------------------------------

// What a checker and a success step see of their poll: its stop (a cancel, or the
// registry's end) and its deadline on the poll clock.
struct PollContext {
  std::stop_token stop;
  int64_t deadline_ms = 0;
  std::shared_ptr<Clock> clock;
  // Waits `seconds` on the poll clock, cut short by the deadline; false when the poll's
  // context ended first (cancelled or timed out).
  bool Wait(int64_t seconds) const;
  bool Ended() const;
};

// (done, wait in seconds, value): a negative wait ends the poll.
using CheckResult = std::tuple<bool, int64_t, std::any>;

// One running login poll.
struct LongPullingReq {
  osentity::UserGroupNamespace ugn;
  std::string code;         // the login's device code
  std::string storageType;  // "alipan", "baiduyun" or "google-drive"
  int64_t timeout = 0;      // seconds until the poll gives up
  std::function<CheckResult(const PollContext&)> checker;
  std::function<void(const std::any&)> doAfterSuccess;

  // "<owner>-<namespace>-<storage type>-<code>", the owner the group name when set,
  // else the user name: "user1-main-baiduyun-X".
  std::string key() const;
};

// The registry of running polls: each poll's cancel under its key.
class LongPulling {
 public:
  // Starts the poll on its own background task and returns at once. An entry under the
  // same key is replaced. The checker runs at once, then after each wait it asks for,
  // until it is done (the success step runs), asks for a negative wait, or the poll is
  // cancelled or times out (no notice). A crash inside is logged by the task's
  // recovery; the entry is removed on every way out.
  void Request(LongPullingReq req);
  // Removes the entry of the request's key (owner, code and storage type read) and
  // stops that poll; nothing when there is none. Atomic: a poll is stopped once.
  void Cancel(const LongPullingReq& req);

  // Whether a poll runs under the key (tests).
  bool Has(const std::string& key);
  // Stops every poll and waits (at most `limit_ms`) until their tasks have ended
  // (tests, between cases); false when some still run.
  bool StopAll(int64_t limit_ms);
  // Waits (at most `limit_ms`) until no poll task runs; false when some still do.
  bool AwaitIdle(int64_t limit_ms);

 private:
  void Run(const LongPullingReq& req, const PollContext& ctx);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<std::stop_source>> cancels_;
  int running_ = 0;
};

// The process's registry.
LongPulling& Polls();

}  // namespace tvl::stratafs::helper
