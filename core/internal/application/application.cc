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
  std::mutex mu;  // started, worker and kept
  bool started = false;
  std::jthread worker;
  std::optional<Env> kept;  // the Env of the last InitApplication call
};

State& St() {
  static State* s = new State();  // used until the process ends
  return *s;
}

void Run(std::stop_token stop, Env env) {
  try {
    std::vector<std::string> users;
    for (;;) {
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
      if (cv.wait_for(lk, stop, env.retry, [] { return false; }); stop.stop_requested()) return;
    }
    if (stop.stop_requested()) return;
    auto spaces = SpacesOf(users);
    env.init_pool(spaces);
    if (stop.stop_requested()) return;
    for (const auto& task : env.background) {
      if (task) concurrent::SafeGo([task, spaces] { task(spaces); });
    }
  } catch (...) {
    log::Errorf("{}", concurrent::CrashReport(std::current_exception()));
  }
}

}  // namespace

std::vector<UGN> SpacesOf(const std::vector<std::string>& users) {
  std::vector<UGN> spaces{{"group", "group", "common"}};
  for (const auto& u : users) {
    spaces.push_back({u, u, "main"});
    spaces.push_back({u, u, "private"});
  }
  return spaces;
}

namespace {

// Starts the worker when `mode` is normal and nothing was started (s.mu held).
void StartLocked(State& s, osconst::Mode mode, Env env) {
  if (mode != osconst::kModeNormal) return;
  if (s.started) return;
  s.started = true;
  log::Infof("Init Core Application...");
  if (!env.list_usernames) env.list_usernames = [] { return gateway::TryListUsername(); };
  if (!env.init_pool)
    env.init_pool = [](const std::vector<UGN>& spaces) { rdb::DefaultPool().Init(spaces, true, true); };
  s.worker = std::jthread([env = std::move(env)](std::stop_token stop) { Run(stop, env); });
}

}  // namespace

void InitApplication(Env env) {
  osconst::Mode mode = env.mode ? env.mode() : osentity::CurrentSystemMode();
  auto& s = St();
  std::lock_guard lk(s.mu);
  s.kept = env;
  StartLocked(s, mode, std::move(env));
}

void StartApplicationFor(std::vector<std::string> users) {
  auto& s = St();
  std::lock_guard lk(s.mu);
  if (!s.kept) return;
  Env env = *s.kept;
  osconst::Mode mode = env.mode ? env.mode() : osentity::GetSystemMode().value_or(osconst::kModeAbnormal);
  env.list_usernames = [users = std::move(users)]() -> Result<std::vector<std::string>> { return users; };
  StartLocked(s, mode, std::move(env));
}

void DestroyApplication() {
  auto& s = St();
  std::jthread w;
  {
    std::lock_guard lk(s.mu);
    w = std::move(s.worker);
    s.started = false;
    s.kept.reset();  // nothing starts after the services closed, until the next InitApplication
  }
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
}

bool ApplicationStarted() {
  auto& s = St();
  std::lock_guard lk(s.mu);
  return s.started;
}

}  // namespace tvl::core::application
