// The connection to the daemon, its configuration, the hooks and the background tasks.
#include "core/modules/tvlcore/internal/application/aria2/aria2.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "common/concurrent/safe_go.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "core/internal/application/hooks.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/aria2/internal.h"

namespace tvl::core::aria2 {
namespace {

// Guards g_client and g_stop, and is the lock Pause waits with.
std::mutex g_mu;
std::shared_ptr<skiff::rpc::Client> g_client;
std::shared_ptr<std::stop_source> g_stop;
std::condition_variable_any g_wake;

std::mutex g_tasks_mu;
std::condition_variable g_tasks_cv;
int g_tasks = 0;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// An empty answer, given on failure or timeout, is neither active nor failed to InitAria2Client,
// so it tries again after a pause.
std::string SystemctlProperty(const std::string& property) {
  auto out = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("systemctl", {"show", "-p", property, "--value", std::string(kUnit)}), std::chrono::seconds(10)));
  return out.ok() ? Trim(out.out) : std::string();
}

// Waits `d` unless stopped; false when stopped.
bool Pause(const std::stop_token& st, std::chrono::milliseconds d) {
  std::unique_lock lk(g_mu);
  // The predicate is constant false, so a wake-up alone does not end the wait: the time running
  // out or a stop does. Both make wait_for return false, hence the second test.
  return !g_wake.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace

void Go(std::function<void()> fn) {
  {
    // Counted before the task starts, or WaitIdleForTest could see zero while one is about to run.
    std::lock_guard lk(g_tasks_mu);
    ++g_tasks;
  }
  concurrent::SafeGo([fn = std::move(fn)] {
    // A destructor does the counting down, so a task whose fn() throws is counted off too as the
    // stack unwinds.
    struct Done {
      ~Done() {
        std::lock_guard lk(g_tasks_mu);
        if (--g_tasks == 0) g_tasks_cv.notify_all();
      }
    } done;
    fn();
  });
}

void WaitIdleForTest() {
  std::unique_lock lk(g_tasks_mu);
  g_tasks_cv.wait(lk, [] { return g_tasks == 0; });
}

Result<DaemonConf> ReadDaemonConf(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Err("aria2: cannot read " + path);
  DaemonConf c;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a secret of a=b stays whole; a key given twice keeps its last
    // value.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = Trim(line.substr(0, eq)), v = Trim(line.substr(eq + 1));
    if (k == "rpc-secret") c.secret = v;
    if (k == "rpc-listen-port") {
      int p = 0;
      try {
        p = std::stoi(v);
      } catch (...) {
        // 0 stands for text that is no number or overflows int, and the range test below refuses
        // it just as it does 70000.
        p = 0;
      }
      if (p <= 0 || p > 65535) return Err("aria2: bad rpc-listen-port in " + path);
      c.port = p;
    }
  }
  if (c.secret.empty()) return Err("aria2: no rpc-secret in " + path);
  return c;
}

void InitAria2Client(Env env) {
  if (!env.unit_property) env.unit_property = SystemctlProperty;
  if (env.conf_path.empty()) env.conf_path = sutils::RootPath(kConfPath);
  std::stop_token st;
  {
    std::lock_guard lk(g_mu);
    // A new source for each call, as one that was stopped stays stopped.
    g_stop = std::make_shared<std::stop_source>();
    st = g_stop->get_token();
  }
  auto pause = env.round_first;
  std::string last_err;
  while (!st.stop_requested()) {
    const std::string state = env.unit_property("ActiveState");
    if (state == "active") {
      if (env.unit_property("SubState") != "running") {
        log::Warnf("Aria2 server exit, client not connected");
        return;
      }
      // Read again each round, so a file that appears or changes during the wait is picked up.
      auto conf = ReadDaemonConf(env.conf_path);
      if (conf) {
        skiff::rpc::Options o = env.client;
        // The check runs as a task of its own, so the client's callback need not wait for it. This
        // replaces any on_reconnect given in env.client.
        o.on_reconnect = [] { Go([] { (void)CheckDBConsistencyWithAria2(); }); };
        auto c = skiff::rpc::New("ws://127.0.0.1:" + std::to_string(conf->port) + "/jsonrpc", conf->secret,
                                 kCallTimeout, &Notifier(), std::move(o));
        if (c) {
          std::shared_ptr<skiff::rpc::Client> client(std::move(*c));
          {
            std::lock_guard lk(g_mu);
            // CloseAria2Client requests the stop and takes the client under this same lock, so
            // either it finds g_client set or the stop is seen here; without the test, a client
            // connected during the close would stay open.
            if (st.stop_requested()) {
              (void)client->Close();
              return;
            }
            g_client = client;
          }
          log::Debugf("Aria2 client connected...");
          Go([] {
            if (auto s = CheckDBConsistencyWithAria2(); !s) log::Errorf("aria2 consistency check: {}", s.error().msg);
          });
          return;
        }
        if (c.error().msg != last_err) log::Debugf("aria2 connect: {}", c.error().msg);
        last_err = c.error().msg;
      } else if (conf.error().msg != last_err) {
        log::Warnf("{}", conf.error().msg);
        last_err = conf.error().msg;
      }
    } else if (state == "failed" || state == "inactive") {
      log::Warnf("Aria2 server failed to start, client not connected");
      return;
    }
    if (!Pause(st, pause)) return;
    // With the default Env the pauses are 1, 2, 4, 8 and then 10 seconds.
    pause = std::min(pause * 2, env.round_max);
  }
}

void CloseAria2Client() {
  std::shared_ptr<skiff::rpc::Client> c;
  {
    std::lock_guard lk(g_mu);
    if (g_stop) g_stop->request_stop();
    // Moved out under the lock and closed after it, so callers of Aria2Client do not wait for
    // Close, and a second call finds nothing to close.
    c = std::move(g_client);
  }
  g_wake.notify_all();
  if (c) {
    if (auto s = c->Close(); !s) log::Errorf("close aria2 client error: {}", s.error().msg);
  }
}

std::shared_ptr<skiff::rpc::Client> Aria2Client() {
  std::lock_guard lk(g_mu);
  return g_client;
}

void SetClientForTest(std::shared_ptr<skiff::rpc::Client> c) {
  std::lock_guard lk(g_mu);
  g_client = std::move(c);
}

void InstallHooks() {
  application::Hooks().remove_all_download_task = RemoveAllDownloadTask;
  application::Hooks().remove_download_gids = RemoveDownloadGids;
}

}  // namespace tvl::core::aria2
