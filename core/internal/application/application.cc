/*
 * Brings up the core's application layer on one worker thread: it obtains the user names, derives
 * the spaces, opens the pool and launches the background tasks. The entry points share one
 * process-wide State behind a mutex, and the core app is made by whichever comes last, the open
 * pool or the connected bus. InitApplication keeps its Env so that StartApplicationFor can start
 * later with known users. DestroyApplication resets the state, joins the worker and then runs the
 * destroy entries.
 */
#include "core/internal/application/application.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "core/internal/gateway/files.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::application {
namespace {

struct State {
  std::mutex mu;  // everything below
  bool started = false;
  std::jthread worker;
  std::optional<Env> kept;  // the Env of the last InitApplication call
  // The core app of the running start: its function, whether the pool is open,
  // whether it was made; and whether the bus is up (process-wide).
  std::function<void()> core_app;
  std::vector<std::function<void()>> destroy;
  bool pool_open = false;
  bool core_app_made = false;
  bool bus_up = false;
};

State& St() {
  // Never deleted, so no static destructor can tear down the mutex while another thread still uses
  // it.
  static State* s = new State();  // used until the process ends
  return *s;
}

// Makes the core app when the pool is open and the bus is up, once a start (s.mu held).
void MaybeCoreAppLocked(State& s) {
  if (!s.started || !s.pool_open || !s.bus_up || s.core_app_made || !s.core_app) return;
  // Set under the lock before launching, so a repeated BusUp cannot make a second core app.
  s.core_app_made = true;
  concurrent::SafeGo(s.core_app);
}

void Run(std::stop_token stop, Env env) {
  try {
    std::vector<std::string> users;
    for (;;) {
      // Only an error is retried; an empty list is a valid answer and leads to a start without
      // spaces.
      auto names = env.list_usernames();
      if (names) {
        users = std::move(*names);
        break;
      }
      log::Errorf("Init Core Application: user list: {}; asking again in {} ms", names.error().msg,
                  env.retry.count());
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // Nobody notifies this local condition variable. The predicate is never true, so the wait
      // ends after `retry` or at once on a stop request.
      if (cv.wait_for(lk, stop, env.retry, [] { return false; }); stop.stop_requested()) return;
    }
    if (stop.stop_requested()) return;
    std::vector<std::string> groups;
    if (!users.empty()) groups = env.list_group_spaces();
    auto spaces = SpacesOf(users, groups);
    // Runs without the State mutex, so BusUp and ApplicationStarted are not held up while the pool
    // opens.
    env.init_pool(spaces);
    if (stop.stop_requested()) return;
    {
      auto& s = St();
      std::lock_guard lk(s.mu);
      s.pool_open = true;
      // If DestroyApplication took the lock first, `started` is false and no core app is made.
      MaybeCoreAppLocked(s);
    }
    for (const auto& task : env.background) {
      // Captures copies, because the task can outlive this function's locals.
      if (task) concurrent::SafeGo([task, spaces] { task(spaces); });
    }
  } catch (...) {
    // An exception leaving the thread function would end the process.
    log::Errorf("{}", concurrent::CrashReport(std::current_exception()));
  }
}

}  // namespace

std::vector<UGN> SpacesOf(const std::vector<std::string>& users, const std::vector<std::string>& groups) {
  std::vector<UGN> spaces;
  if (users.empty()) return spaces;
  for (const auto& u : users) {
    spaces.push_back({u, u, "main"});
    spaces.push_back({u, u, "private"});
  }
  for (const auto& n : groups) spaces.push_back({"group", "group", n});
  return spaces;
}

namespace {

// Starts the worker when `mode` is normal and nothing was started (s.mu held).
void StartLocked(State& s, osconst::Mode mode, Env env) {
  // Returns before changing anything, so a later call in normal mode can still start.
  if (mode != osconst::kModeNormal) return;
  if (s.started) return;
  s.started = true;
  log::Infof("Init Core Application...");
  if (!env.list_usernames) env.list_usernames = [] { return gateway::TryListUsername(); };
  if (!env.list_group_spaces) env.list_group_spaces = [] { return gateway::ListGroupSpace(); };
  // Copied out before `env` is moved into the worker below. `bus_up` is not reset with the other
  // flags, since the bus outlasts a single start.
  s.core_app = env.core_app;
  s.destroy = env.destroy;
  s.pool_open = false;
  s.core_app_made = false;
  if (!env.init_pool)
    env.init_pool = [](const std::vector<UGN>& spaces) { rdb::DefaultPool().Init(spaces, true, true); };
  s.worker = std::jthread([env = std::move(env)](std::stop_token stop) { Run(stop, env); });
}

}  // namespace

void InitApplication(Env env) {
  osconst::Mode mode = env.mode ? env.mode() : osentity::CurrentSystemMode();
  auto& s = St();
  std::lock_guard lk(s.mu);
  // Kept before the mode is checked, so a call outside normal mode still prepares
  // StartApplicationFor.
  s.kept = env;
  StartLocked(s, mode, std::move(env));
}

void StartApplicationFor(std::vector<std::string> users) {
  auto& s = St();
  std::lock_guard lk(s.mu);
  if (!s.kept) return;
  // Works on a copy, so the kept Env retains its own source of user names.
  Env env = *s.kept;
  osconst::Mode mode = env.mode ? env.mode() : osentity::GetSystemMode().value_or(osconst::kModeAbnormal);
  env.list_usernames = [users = std::move(users)]() -> Result<std::vector<std::string>> { return users; };
  StartLocked(s, mode, std::move(env));
}

void BusUp(bool up) {
  auto& s = St();
  std::lock_guard lk(s.mu);
  s.bus_up = up;
  MaybeCoreAppLocked(s);
}

void DestroyApplication() {
  auto& s = St();
  std::jthread w;
  std::vector<std::function<void()>> destroy;
  {
    std::lock_guard lk(s.mu);
    // Moved out to be joined after the lock is released: Run takes the same mutex, and joining
    // under it could deadlock.
    w = std::move(s.worker);
    if (s.started) destroy = std::move(s.destroy);
    s.started = false;
    s.destroy.clear();
    s.core_app = nullptr;
    s.pool_open = false;
    s.core_app_made = false;
    s.kept.reset();  // nothing starts after the services closed, until the next InitApplication
  }
  if (w.joinable()) {
    w.request_stop();
    // Also waits for an `init_pool` under way, so the destroy entries never overlap with Run.
    w.join();
  }
  for (auto& fn : destroy) {
    if (!fn) continue;
    try {
      fn();
    } catch (...) {
      log::Errorf("{}", concurrent::CrashReport(std::current_exception()));
    }
  }
}

bool ApplicationStarted() {
  auto& s = St();
  std::lock_guard lk(s.mu);
  return s.started;
}

}  // namespace tvl::core::application
