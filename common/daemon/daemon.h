// The process supervisor: starts named child processes, keeps a table of them, stops
// them gently or by force, checks their health and restarts the ones that died.
//
//   auto& sup = tvl::daemon::Default();
//   sup.Start("clipfeed", [] { return tvl::daemon::Command{.program = "/usr/bin/clipfeed"}; },
//             tvl::daemon::WithLogOutput(true), tvl::daemon::WithLogExport(true));
//   ...
//   sup.Stop("clipfeed");   // SIGINT up to five times, then SIGKILL
//
// Health check (HealthCheckOnce, every 30 s from the start of the process on the
// supervisor's own task): records younger than one period are left alone; a record
// with a readiness probe that is not ready yet is probed (four failures in a row are
// an exit report); otherwise the child must be alive (its liveness probe, or a live
// process). An exit report restarts the child; for children marked LogExport repeated
// reports escalate: after every fourth report the recent logs are uploaded, and at the
// twelfth the child is stopped and the whole service is restarted. Escalation runs on
// a task of its own, bounded by a time-out, so it never holds up the checks of the
// other children.
//
// A child gets standard input, output and error and no other descriptor of the
// supervisor's process.
//
// Thread-safe: starts, stops and checks meet only in the supervisor's tables.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/tvlerrors/error.h"

namespace tvl::daemon {

// The core server's name; starting it first kills any process named "tarvelleweb".
inline constexpr char kCoreServerName[] = "tarvellecore";
inline constexpr char kOldCoreServerComm[] = "tarvelleweb";
inline constexpr int kReadinessFailuresToReport = 4;
inline constexpr int kStopAttempts = 5;

// The command of a child: program (looked up in PATH when it has no "/"), arguments
// (without the program), extra environment entries "K=V" added to the supervisor's
// own, and the working folder ("" keeps the supervisor's).
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
};
using Supplier = std::function<Result<Command>()>;
using Probe = std::function<bool()>;

struct Options {
  Probe readiness_probe;
  Probe liveness_probe;
  bool log_output = false;  // the child's output goes into the supervisor's log
  bool log_export = false;  // exit reports are counted and escalated
};
using Option = std::function<void(Options&)>;
Option WithReadinessProbe(Probe probe);
Option WithLivenessProbe(Probe probe);
Option WithLogOutput(bool on);
Option WithLogExport(bool on);

// One supervised child.
struct TarvelleProcessList {
  std::string name;
  Supplier supplier;
  std::vector<Option> opts;
  Options options;
  pid_t pid = 0;  // 0: no process (not started yet, or its command could not be built)
  std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
  bool ready = false;
  std::chrono::steady_clock::time_point last_healthy_timestamp;
};

struct RestartStatus {
  int healthy_check_err_times = 0;
  int restart_times = 0;
};

class Supervisor {
 public:
  struct Config {
    std::chrono::seconds check_period{30};
    std::chrono::milliseconds stop_wait{1000};  // between two SIGINTs
    // Escalation steps; each is given its time limit. Empty: logged as not available.
    std::function<Status(const std::string& uuid, std::chrono::seconds limit)> export_logs;
    std::function<Status(std::chrono::seconds limit)> restart_service;
    std::chrono::seconds escalation_limit{120};
    // The clock of the health check (tests move it by hand).
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    bool run_health_check = true;  // false: only HealthCheckOnce checks
  };
  explicit Supervisor(Config cfg);
  // Stops the health check and waits for the supervisor's own tasks; children keep
  // running (StopAll stops them).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The device uuid for log uploads and the logger (null: standard error, info and up).
  void RegisterLogger(std::string uuid, std::shared_ptr<spdlog::logger> logger);

  Status Start(const std::string& name, Supplier supplier, std::vector<Option> opts = {});
  // Files a fresh record and starts the child on a background task; always Ok.
  Status StartByTarvelleProcessList(const TarvelleProcessList& rec);
  // Takes the record out and stops its process: SIGINT up to five times, one
  // stop_wait apart, then SIGKILL. An error only when SIGKILL cannot be sent.
  Status Stop(const std::string& name);
  // Stops every child in parallel; the first error.
  Status StopAll();
  // Kills the child (SIGKILL, waited for) and starts it again from its record.
  void Restart(const std::string& name);
  // Stops, in parallel, every child whose name matches the pattern anywhere; an
  // invalid pattern matches nothing.
  void RegexpStop(const std::string& pattern);
  bool Exist(const std::string& name);
  // The pid of the child's live process, if any.
  std::optional<pid_t> Pid(const std::string& name);
  bool Ready(const std::string& name);

  // One round of the health check over every record.
  void HealthCheckOnce();
  // Waits until every child launch started so far has reached its running state (or
  // failed) and every escalation has ended (tests).
  void Settle();

 private:
  void Run(TarvelleProcessList rec);
  void ExitReport(const std::string& name);
  void Escalate(const std::string& name, bool restart_service);
  bool Alive(const TarvelleProcessList& rec);
  std::shared_ptr<spdlog::logger> Log();
  void Go(std::function<void()> task);

  Config cfg_;
  std::mutex mu_;
  std::map<std::string, TarvelleProcessList> table_;
  std::map<std::string, int> ready_failures_;
  std::map<std::string, RestartStatus> restarts_;
  std::string uuid_;
  std::shared_ptr<spdlog::logger> logger_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_running_ = 0;
  std::jthread checker_;
};

// The process-wide supervisor (made on first use, health check running).
Supervisor& Default();

// Kills (SIGKILL) every process of the caller's sandbox root (sutils::OwnProcesses:
// every process on the appliance) whose command name is exactly `name`, except the
// caller and its ancestors. Always Ok; a kill that fails is logged.
Status KillProcessesByName(const std::string& name);

}  // namespace tvl::daemon
