/*
 * Runs child processes from named records and keeps them running. A start files a record in table_
 * and hands Run to a background task, which builds the command, spawns it and files the record
 * again with its pid; two further threads relay the child's output and collect its exit.
 * HealthCheckOnce works on a snapshot of the table and sends failures through ExitReport to
 * Restart or Escalate. mu_ guards the tables, the uuid and the logger, and is released before
 * probes, signals, waits and log calls. The exited flag, shared by the copies of a record, carries
 * the waiter's news back.
 */
#include "common/daemon/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/daemon/child_line.h"
#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/own_processes.h"
#include "common/sutils/root.h"


namespace tvl::daemon {

Option WithReadinessProbe(Probe probe) {
  // The probe is copied into the options, not moved, because the same Option is applied again at
  // each restart of the child.
  return [probe = std::move(probe)](Options& o) { o.readiness_probe = probe; };
}
Option WithLivenessProbe(Probe probe) {
  return [probe = std::move(probe)](Options& o) { o.liveness_probe = probe; };
}
Option WithLogOutput(bool on) {
  return [on](Options& o) { o.log_output = on; };
}
Option WithLogExport(bool on) {
  return [on](Options& o) { o.log_export = on; };
}

namespace {

std::shared_ptr<spdlog::logger> StderrLogger() {
  static auto l = [] {
    auto lg = std::make_shared<spdlog::logger>("daemon", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    lg->set_level(spdlog::level::info);
    return lg;
  }();
  return l;
}

// One line of a child's output, at the level the child gave it, without colours.
void RelayChildLine(spdlog::logger& log, const std::string& id, std::string_view raw) {
  ChildLine line = ReadChildLine(raw);
  log.log(line.level, "[id={}] {}", id, line.text);
}

// A null signal: true while a process of that pid exists.
bool ProcessExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The flag is tested first: once the waiter has collected the child, the system may give its pid
// to another process, and the pid alone would then mislead. An ended child that is not yet
// collected still counts as present.
bool Gone(const TarvelleProcessList& rec) { return rec.exited->load() || !ProcessExists(rec.pid); }

// Waits up to `limit` for the child to be collected.
bool WaitGone(const TarvelleProcessList& rec, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Gone(rec)) {
    // The limit is tested only after Gone has failed, so a zero limit still gives one look at the
    // child.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts the command in a process group of its own. With out_fd >= 0 its standard
// output and error go there.
Result<pid_t> Spawn(const Command& c, int out_fd) {
  // argv_s and env_s own the characters that argv and envp point into. Neither may change once the
  // pointers are taken, and both must live until posix_spawnp returns.
  std::vector<std::string> argv_s{c.program};
  argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The command's own items replace inherited ones of the same name (a child reads the
  // first of duplicate names).
  std::vector<std::string> env_s;
  for (auto& kv : sutils::ChildEnvironment()) {
    std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    bool replaced = std::any_of(c.env.begin(), c.env.end(), [&](const std::string& o) {
      // The "=" must follow the key directly: for the key "PATH" the item "PATH=/bin" replaces the
      // inherited one, while "PATHS=1" does not.
      return o.size() > key.size() && o.starts_with(key) && o[key.size()] == '=';
    });
    if (!replaced) env_s.push_back(std::move(kv));
  }
  env_s.insert(env_s.end(), c.env.begin(), c.env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (out_fd >= 0) {
    // File actions run in the order they are added, so the pipe is copied onto the two streams
    // before the closefrom action below closes the pipe's own descriptor. The copies do not
    // inherit close-on-exec and therefore survive the exec.
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDERR_FILENO);
  }
  // Only the three streams cross: a supervised child outlives many of this process's
  // sockets and must hold none of them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!c.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.dir.c_str());
  // A signal mask and ignored signals pass through an exec. With an empty mask and default actions
  // here, the SIGINT that Stop sends works whatever this process has blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  // Group 0 means a new group whose id is the child's own pid, so a Ctrl-C typed at the
  // supervisor's terminal does not reach the child.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, c.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) return Err(std::string("exec: \"") + c.program + "\": " + std::strerror(rc));
  return pid;
}

// Gives the empty string for a clean exit, which the waiter logs without an error part. An exit
// code of 3 gives "exit status 3"; death by a signal gives the signal's description.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "";
}

}  // namespace

Supervisor::Supervisor(Config cfg) : cfg_(std::move(cfg)) {
  // A caller may have set the clock to an empty function; calling that would throw at the first
  // start.
  if (!cfg_.now) cfg_.now = [] { return std::chrono::steady_clock::now(); };
  if (cfg_.run_health_check) {
    checker_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!st.stop_requested()) {
        std::unique_lock l(m);
        // The predicate is constantly false, so the wait ends only when the period is over or a
        // stop is requested. The stop token wakes it at once, which keeps the destructor from
        // waiting out a whole period.
        cv.wait_for(l, st, cfg_.check_period, [] { return false; });
        if (st.stop_requested()) return;
        l.unlock();
        concurrent::RunGuarded([this] { HealthCheckOnce(); });
      }
    });
  }
}

Supervisor::~Supervisor() {
  // The checker is joined before Settle because a running round can still add tasks through Go; in
  // the other order a task could be left using a destroyed supervisor.
  if (checker_.joinable()) {
    checker_.request_stop();
    checker_.join();
  }
  Settle();
}

void Supervisor::RegisterLogger(std::string uuid, std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard l(mu_);
  uuid_ = std::move(uuid);
  logger_ = std::move(logger);
}

std::shared_ptr<spdlog::logger> Supervisor::Log() {
  std::lock_guard l(mu_);
  // The caller gets a shared pointer of its own, so a logger replaced by RegisterLogger stays
  // valid for threads still writing to it. The output relay and the waiter of a running child keep
  // the logger they began with.
  return logger_ ? logger_ : StderrLogger();
}

void Supervisor::Go(std::function<void()> task) {
  {
    std::lock_guard l(tasks_mu_);
    // Counted before the thread is launched, so that a Settle called right after Go cannot miss
    // the task.
    ++tasks_running_;
  }
  concurrent::SafeGo([this, task = std::move(task)] {
    // The count goes down in a destructor, so it does so even when the task throws. The
    // notification is sent under the lock: a Settle in the destructor cannot return, and the
    // condition variable cannot be destroyed, in the middle of it.
    struct Done {
      Supervisor* s;
      ~Done() {
        std::lock_guard l(s->tasks_mu_);
        if (--s->tasks_running_ == 0) s->tasks_cv_.notify_all();
      }
    } done{this};
    task();
  });
}

void Supervisor::Settle() {
  std::unique_lock l(tasks_mu_);
  tasks_cv_.wait(l, [&] { return tasks_running_ == 0; });
}

Status Supervisor::Start(const std::string& name, Supplier supplier, std::vector<Option> opts) {
  TarvelleProcessList rec;
  rec.name = name;
  rec.supplier = std::move(supplier);
  rec.opts = std::move(opts);
  return StartByTarvelleProcessList(rec);
}

Status Supervisor::StartByTarvelleProcessList(const TarvelleProcessList& in) {
  // Only the name, supplier and options list are taken over. A restarted child thus gets a new
  // exited flag and no pid, is not ready, and has its age counted from now; reusing the old flag
  // would make the new process look gone.
  TarvelleProcessList rec;
  rec.name = in.name;
  rec.supplier = in.supplier;
  rec.opts = in.opts;
  for (const auto& o : rec.opts) {
    if (o) o(rec.options);
  }
  rec.last_healthy_timestamp = cfg_.now();
  {
    std::lock_guard l(mu_);
    // Filed before the task begins, so Exist is true for the name as soon as the start returns,
    // until Run takes the record out.
    table_[rec.name] = rec;
  }
  Go([this, rec]() mutable { Run(std::move(rec)); });
  return Ok();
}

void Supervisor::Run(TarvelleProcessList rec) {
  if (!rec.supplier) return;
  auto cmd = rec.supplier();
  if (!cmd) return;  // the record stays without a process; the health check restarts it
  // Takes the record just filed out again (it has no process yet, so nothing is
  // signalled); it is filed once more when the child runs.
  (void)Stop(rec.name);
  int fds[2] = {-1, -1};
  // Without a pipe both ends stay -1 and the child simply keeps the supervisor's own output.
  // O_CLOEXEC keeps the ends out of other programs this process executes; a stray write end there
  // would hold off the reader's end of file.
  if (rec.options.log_output && ::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  if (rec.name == kCoreServerName) (void)KillProcessesByName(kOldCoreServerComm);
  auto log = Log();
  auto pid = Spawn(*cmd, fds[1]);
  // The supervisor's copy of the write end must go, or the reader below would never see end of
  // file after the child has ended.
  if (fds[1] >= 0) ::close(fds[1]);
  // After a failed spawn the name stays out of the table, so the health check does not try it
  // again. This differs from a supplier that returns an error, where the record remains and is
  // retried.
  if (!pid) {
    if (fds[0] >= 0) ::close(fds[0]);
    log->log(TVL_LOG_LOC, spdlog::level::err, "开启进程失败:[{}], 错误信息:[{}]", rec.name, pid.error().msg);
    return;
  }
  rec.pid = *pid;
  {
    std::lock_guard l(mu_);
    table_[rec.name] = rec;
  }
  const std::string id = std::to_string(*pid) + "-" + rec.name;
  if (fds[0] >= 0) {
    // The child's output, line by line, into the log under the child's id.
    concurrent::SafeGo([fd = fds[0], log, id] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      // Ends at 0, when the last holder of the write end has closed it, or at an error other than
      // EINTR. A process the child has started may hold that end too, so the relay can outlast the
      // child.
      while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several lines or part of one: from "ab\ncd" the line "ab" is relayed
        // and "cd" waits for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
          RelayChildLine(*log, id, std::string_view(pending).substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
      if (!pending.empty()) RelayChildLine(*log, id, pending);
      ::close(fd);
    });
  }
  log->log(TVL_LOG_LOC, spdlog::level::info, "开启进程:[{}] 进程号:[{}]", rec.name, *pid);
  // The waiter owns nothing of the supervisor: it may outlive it.
  concurrent::SafeGo([pid = *pid, exited = rec.exited, log, name = rec.name] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The flag is set only after waitpid has returned, so whoever sees it set knows that the pid
    // no longer belongs to this child.
    exited->store(true);
    std::string err = ExitText(status);
    if (!err.empty()) {
      log->log(TVL_LOG_LOC, spdlog::level::warn, "进程退出:[{}], 错误: {}", name, err);
    } else {
      log->log(TVL_LOG_LOC, spdlog::level::warn, "进程退出:[{}]", name);
    }
  });
}

Status Supervisor::Stop(const std::string& name) {
  TarvelleProcessList rec;
  {
    std::lock_guard l(mu_);
    auto it = table_.find(name);
    if (it == table_.end()) return Ok();
    rec = it->second;
    // The record leaves the table before the first signal, so a health check that starts during
    // the wait does not find the child and restart it. The waits below run without the lock and do
    // not hold up other names.
    table_.erase(it);
  }
  if (rec.pid <= 0) return Ok();
  auto log = Log();
  // With the default stop_wait of 1000 ms, a child that ignores SIGINT gets about five seconds
  // before SIGKILL.
  for (int attempt = 1; attempt <= kStopAttempts; ++attempt) {
    if (!Gone(rec)) {
      if (::kill(rec.pid, SIGINT) != 0) {
        log->log(TVL_LOG_LOC, spdlog::level::warn, "发送 SIGINT 失败，进程:[{}] 进程号:[{}], 异常:[{}]", name, rec.pid,
                 std::strerror(errno));
      } else {
        log->log(TVL_LOG_LOC, spdlog::level::info, "第[{}]次尝试发送 SIGINT 关闭进程:[{}] 进程号:[{}]", attempt, name,
                 rec.pid);
      }
    }
    if (WaitGone(rec, cfg_.stop_wait)) {
      log->log(TVL_LOG_LOC, spdlog::level::info, "进程:[{}] 进程号:[{}] 已退出", name, rec.pid);
      return Ok();
    }
  }
  log->log(TVL_LOG_LOC, spdlog::level::warn, "进程:[{}] 进程号:[{}] 未响应 SIGINT，发送 SIGKILL", name, rec.pid);
  if (::kill(rec.pid, SIGKILL) != 0) {
    std::string e = std::strerror(errno);
    log->log(TVL_LOG_LOC, spdlog::level::err, "发送 SIGKILL 失败，进程:[{}] 进程号:[{}], 异常:[{}]", name, rec.pid, e);
    return Err(e);
  }
  // Ok here means that SIGKILL was sent; the end of the process is not awaited, and the waiter
  // thread collects it.
  return Ok();
}

Status Supervisor::StopAll() {
  std::vector<std::string> names;
  {
    std::lock_guard l(mu_);
    // Only the names are copied under the lock, because Stop locks mu_ itself and the mutex is not
    // recursive.
    for (const auto& [n, _] : table_) names.push_back(n);
  }
  concurrent::ErrGroup g;
  for (const auto& n : names) concurrent::SafeGoWithErrGroup(g, [this, n] { return Stop(n); });
  return g.Wait();
}

void Supervisor::Restart(const std::string& name) {
  TarvelleProcessList rec;
  {
    std::lock_guard l(mu_);
    auto it = table_.find(name);
    if (it == table_.end()) return;
    rec = it->second;
    table_.erase(it);
  }
  // The old process gets up to five seconds to be collected, so that normally two copies do not
  // run side by side. The start follows even if that time runs out.
  if (rec.pid > 0 && !Gone(rec)) {
    ::kill(rec.pid, SIGKILL);
    (void)WaitGone(rec, std::chrono::seconds(5));
  }
  (void)StartByTarvelleProcessList(rec);
}

void Supervisor::RegexpStop(const std::string& pattern) {
  std::regex re;
  try {
    re = std::regex(pattern);
  } catch (const std::regex_error&) {
    return;
  }
  std::vector<std::string> names;
  {
    std::lock_guard l(mu_);
    for (const auto& [n, _] : table_) {
      // regex_search accepts a match anywhere in the name, so a pattern for the whole name needs
      // "^" and "$".
      if (std::regex_search(n, re)) names.push_back(n);
    }
  }
  concurrent::ErrGroup g;
  for (const auto& n : names) concurrent::SafeGoWithErrGroup(g, [this, n] { return Stop(n); });
  (void)g.Wait();
}

bool Supervisor::Exist(const std::string& name) {
  std::lock_guard l(mu_);
  return table_.contains(name);
}

std::optional<pid_t> Supervisor::Pid(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = table_.find(name);
  if (it == table_.end() || it->second.pid <= 0 || Gone(it->second)) return std::nullopt;
  return it->second.pid;
}

bool Supervisor::Ready(const std::string& name) {
  std::lock_guard l(mu_);
  auto it = table_.find(name);
  return it != table_.end() && it->second.ready;
}

bool Supervisor::Alive(const TarvelleProcessList& rec) {
  // A liveness probe replaces the process test altogether: while it returns true, the child counts
  // as alive whatever its pid says.
  if (rec.options.liveness_probe) return rec.options.liveness_probe();
  return rec.pid > 0 && !Gone(rec);
}

void Supervisor::HealthCheckOnce() {
  std::vector<TarvelleProcessList> recs;
  {
    std::lock_guard l(mu_);
    // The records are copied so that probes and restarts run without mu_; ExitReport and Restart
    // lock it themselves. What the copy says may be out of date by then, so later steps look the
    // name up again.
    for (const auto& [_, r] : table_) recs.push_back(r);
  }
  const auto now = cfg_.now();
  auto log = Log();
  for (auto& rec : recs) {
    // The timestamp is set only when a record is filed for a start, so the difference is the age
    // of the record and not the time since a good check. With a 30 s period, a record 29 s old is
    // skipped and one 30 s old is checked.
    if (now - rec.last_healthy_timestamp < cfg_.check_period) continue;
    if (rec.options.readiness_probe && !rec.ready) {
      if (rec.options.readiness_probe()) {
        std::lock_guard l(mu_);
        // The probe ran without the lock. If the child was replaced meanwhile, the pid differs,
        // and the new process must earn its readiness with a probe of its own.
        if (auto it = table_.find(rec.name); it != table_.end() && it->second.pid == rec.pid) it->second.ready = true;
        ready_failures_.erase(rec.name);
        continue;
      }
      int count;
      {
        std::lock_guard l(mu_);
        count = ++ready_failures_[rec.name];
      }
      log->log(TVL_LOG_LOC, spdlog::level::info, "进程[{}]就绪检测失败，失败次数：{}", rec.name, count);
      if (count >= kReadinessFailuresToReport) {
        log->log(TVL_LOG_LOC, spdlog::level::info, "进程[{}]连续 4 次就绪检测失败，报告进程退出", rec.name);
        ExitReport(rec.name);
        std::lock_guard l(mu_);
        // Cleared after the report, so the restarted child again has four attempts.
        ready_failures_[rec.name] = 0;
      }
      continue;
    }
    if (Alive(rec)) {
      std::lock_guard l(mu_);
      // One check that finds the child alive wipes its escalation counts, so only reports with no
      // such check between them add up.
      restarts_.erase(rec.name);
      continue;
    }
    log->log(TVL_LOG_LOC, spdlog::level::info, "进程[{}]存活性检查失败，报告进程退出", rec.name);
    ExitReport(rec.name);
  }
}

void Supervisor::ExitReport(const std::string& name) {
  bool log_export;
  RestartStatus st;
  {
    std::lock_guard l(mu_);
    auto it = table_.find(name);
    if (it == table_.end()) return;
    log_export = it->second.options.log_export;
    st = restarts_[name];
  }
  if (!log_export) return Restart(name);
  auto log = Log();
  // Reports 1 to 3 raise the error count to 3 and restart. Report 4 finds 3, sets it back to 0,
  // raises restart_times to 1 and uploads; report 8 does the same and makes it 2. Report 12 finds
  // 3 and 2 and takes the last step.
  if (st.healthy_check_err_times < 3) {
    ++st.healthy_check_err_times;
    {
      std::lock_guard l(mu_);
      restarts_[name] = st;
    }
    log->log(TVL_LOG_LOC, spdlog::level::err, "[{}]累计异常次数: {}", name, st.healthy_check_err_times);
    return Restart(name);
  }
  if (st.restart_times >= 2) {
    log->log(TVL_LOG_LOC, spdlog::level::err, "[{}]错误过多,提交系统日志并重启tarvelle服务", name);
    Escalate(name, true);
    return;
  }
  ++st.restart_times;
  st.healthy_check_err_times = 0;
  {
    std::lock_guard l(mu_);
    restarts_[name] = st;
  }
  log->log(TVL_LOG_LOC, spdlog::level::err, "[{}]错误累计,提交系统日志并重启系统[{}]次", name, st.restart_times);
  Escalate(name, false);
  Restart(name);
}

// The log upload (and, at the last step, the child's stop and the service restart)
// on a task of their own, each step bounded, so that the health check goes on.
void Supervisor::Escalate(const std::string& name, bool restart_service) {
  std::string uuid;
  {
    std::lock_guard l(mu_);
    uuid = uuid_;
  }
  // With the record out of the table before the task starts, a later health check finds nothing to
  // restart under this name while the upload runs.
  if (restart_service) (void)Stop(name);
  Go([this, uuid, restart_service] {
    auto log = Log();
    // A failed or unavailable upload is only logged; it does not hold back the service restart
    // that may follow.
    if (cfg_.export_logs) {
      if (auto st = cfg_.export_logs(uuid, cfg_.escalation_limit); !st)
        log->log(TVL_LOG_LOC, spdlog::level::err, "log export: {}", st.error().msg);
    } else {
      log->log(TVL_LOG_LOC, spdlog::level::info, "log export is not available in this program");
    }
    if (!restart_service) return;
    if (cfg_.restart_service) {
      if (auto st = cfg_.restart_service(cfg_.escalation_limit); !st)
        log->log(TVL_LOG_LOC, spdlog::level::err, "service restart: {}", st.error().msg);
    } else {
      log->log(TVL_LOG_LOC, spdlog::level::info, "service restart is not available in this program");
    }
  });
}

Supervisor& Default() {
  // Lives until the process ends: children and their waiters may outlast main.
  static Supervisor* s = new Supervisor(Supervisor::Config{});
  return *s;
}

Status KillProcessesByName(const std::string& name) {
  // Only this sandbox root's processes (all of them on the appliance): another root's
  // core of the same name runs on.
  for (pid_t pid : sutils::OwnProcesses([&](const sutils::ProcessInfo& p) { return p.comm == name; })) {
    // A process that cannot be killed is logged and the loop goes on, so one failure does not
    // shield the others.
    if (auto k = sutils::SignalOwnProcess(pid, SIGKILL); k) {
      TVL_LOGI("已杀死进程 {} ({})", pid, name);
    } else {
      TVL_LOGW("无法杀死进程 {}: {}", pid, k.error().msg);
    }
  }
  return Ok();
}

}  // namespace tvl::daemon
