/*
 * Runs the supervisor against real child processes, mostly small system programs, with the health
 * check's own thread switched off. The tests move a FakeClock by hand, call HealthCheckOnce for
 * one round, and call Settle so that background starts and escalations have finished before they
 * look. Settle does not cover a child's exit or its relayed output, so those are polled with
 * WaitUntil. The cases cover stopping, restarting, escalation, output and its levels, the
 * environment, open descriptors and killing by command name.
 */
#include "common/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/sutils/root.h"
#include "common/sutils/testing/descriptors.h"
#include "common/sutils/testing/wait.h"

namespace tvl::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A hand-moved clock for the health check.
struct FakeClock {
  // Shared, so the function given to the supervisor and the test's clock read the same number. It
  // is atomic because the supervisor's background tasks may read it as well.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> Fn() const {
    auto p = ms;
    return [p] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void Advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

// Counts the two escalation steps; atomic because they run on a background task while the test
// thread reads them.
struct Escalations {
  std::atomic<int> uploads{0};
  std::atomic<int> restarts{0};
};

Supervisor::Config TestConfig(const FakeClock& clock, Escalations* esc = nullptr) {
  Supervisor::Config c;
  // Without the checker thread a round happens only when the test asks for one, which makes the
  // numbers of probes and restarts exact.
  c.run_health_check = false;
  // Five waits of 50 ms bring a child that ignores SIGINT to SIGKILL in about a quarter of a
  // second.
  c.stop_wait = 50ms;
  c.now = clock.Fn();
  // Without counters both steps stay empty, and the supervisor only logs that they are not
  // available.
  if (esc != nullptr) {
    c.export_logs = [esc](const std::string& uuid, std::chrono::seconds) {
      EXPECT_EQ(uuid, "dev-1");
      ++esc->uploads;
      return Status(Ok());
    };
    c.restart_service = [esc](std::chrono::seconds) {
      ++esc->restarts;
      return Status(Ok());
    };
  }
  return c;
}

Supplier Program(std::string program, std::vector<std::string> args, std::atomic<int>* calls = nullptr) {
  // The program and arguments are captured by value because the supplier is called again at each
  // restart, long after this function has returned. Only the counter is a pointer, and it must
  // outlive the supervisor's tasks.
  return [=]() -> Result<Command> {
    if (calls) ++*calls;
    return Command{.program = program, .args = args};
  };
}

using sutils::testing::WaitUntil;

// A child that has ended but is not yet collected still answers the null signal, so false also
// tells that the supervisor's waiter has reaped it.
bool Exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(SupervisorTest, StopOfAnUnknownNameIsOk) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  EXPECT_TRUE(s.Stop("nobody"));
}

TEST(SupervisorTest, StopEndsTheChildGentlyOrByForce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // of /bin/sh -c
  };
  const Case cases[] = {
      {"polite", {"-c", "exec sleep 30"}},
      // Ignores SIGINT: five SIGINTs, then SIGKILL.
      {"stubborn", {"-c", "trap '' INT; while :; do sleep 0.05; done"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Supervisor s(TestConfig(clock));
    ASSERT_TRUE(s.Start(c.name, Program("/bin/sh", c.args)));
    // The start only queues the launch; without this wait Pid could be asked before the child has
    // been spawned.
    s.Settle();
    auto pid = s.Pid(c.name);
    ASSERT_TRUE(pid.has_value()) << c.name;
    // Let the shell install its trap before it is signalled.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(s.Stop(c.name)) << c.name;
    EXPECT_FALSE(s.Exist(c.name));
    // Polled because Stop returns as soon as SIGKILL is sent, without waiting for the stubborn
    // child to be collected.
    EXPECT_TRUE(WaitUntil([&] { return !Exists(*pid); })) << c.name;
  }
}

TEST(SupervisorTest, AChildThatCannotStartIsDroppedFromTheTable) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  // The start reports Ok even for a missing program, since the spawn fails later on the background
  // task. The only trace is the missing record checked below.
  ASSERT_TRUE(s.Start("ghost", Program("/nonexistent/program", {})));
  s.Settle();
  EXPECT_FALSE(s.Exist("ghost"));
}

TEST(SupervisorTest, HealthCheckRestartsADeadChildOnlyOnceItIsOldEnough) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  std::atomic<int> calls{0};
  ASSERT_TRUE(s.Start("brief", Program("/bin/true", {}), {}));
  ASSERT_TRUE(s.Start("counted", Program("/bin/true", {}, &calls)));
  s.Settle();
  // The pid disappears once the child has been collected, so from here on only the age of the
  // record keeps the health check from restarting it.
  ASSERT_TRUE(WaitUntil([&] { return !s.Pid("counted").has_value(); }));
  clock.Advance(29s);
  s.HealthCheckOnce();
  s.Settle();
  EXPECT_EQ(calls, 1) << "a record younger than one period is left alone";
  // 29 s and 1 s make 30 s, exactly one period; the check skips only ages below that.
  clock.Advance(1s);
  s.HealthCheckOnce();
  s.Settle();
  EXPECT_EQ(calls, 2) << "the dead child is started again from its record";
  EXPECT_TRUE(s.Exist("counted"));
  (void)s.StopAll();
}

TEST(SupervisorTest, ReadinessFailuresAreReportedAtTheFourthCheck) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  std::atomic<int> calls{0};
  std::atomic<int> probes{0};
  // The child itself runs throughout, so the restart can only come from the failing readiness
  // probe.
  ASSERT_TRUE(s.Start("slow", Program("/bin/sleep", {"30"}, &calls), {WithReadinessProbe([&] {
                        ++probes;
                        return false;
                      })}));
  s.Settle();
  // The record was filed at time 0 and is not filed again in these rounds, so its age is 30, 60
  // and 90 s and each round runs the probe.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(30s);
    s.HealthCheckOnce();
    s.Settle();
  }
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(calls, 1);
  clock.Advance(30s);
  s.HealthCheckOnce();
  s.Settle();
  // The fourth failure makes the exit report, and the restart calls the supplier a second time.
  EXPECT_EQ(calls, 2) << "restarted after four failed readiness checks";
  (void)s.StopAll();
}

TEST(SupervisorTest, AReadyAndAliveChildIsLeftRunning) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  std::atomic<int> calls{0};
  ASSERT_TRUE(s.Start("good", Program("/bin/sleep", {"30"}, &calls), {WithReadinessProbe([] { return true; })}));
  s.Settle();
  auto pid = s.Pid("good");
  // The first round runs the readiness probe and marks the child ready; the two later rounds go on
  // to the test for a live process.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(30s);
    s.HealthCheckOnce();
    s.Settle();
  }
  EXPECT_TRUE(s.Ready("good"));
  // The same pid shows that the child was never replaced, and the single supplier call below
  // confirms it.
  EXPECT_EQ(s.Pid("good"), pid);
  EXPECT_EQ(calls, 1);
  (void)s.StopAll();
}

TEST(SupervisorTest, ALogExportChildThatKeepsDyingEscalatesThreeUploadsThenAServiceRestart) {
  FakeClock clock;
  Escalations esc;
  Supervisor s(TestConfig(clock, &esc));
  // The uuid must be the one the upload function in TestConfig expects. The null logger leaves the
  // supervisor on its standard error logger.
  s.RegisterLogger("dev-1", nullptr);
  std::atomic<int> calls{0};
  // A command that can never be built: the record stays without a process, which
  // the health check treats as a dead child.
  Supplier broken = [&]() -> Result<Command> {
    ++calls;
    return Err("no command");
  };
  ASSERT_TRUE(s.Start("core", broken, {WithLogExport(true)}));
  s.Settle();
  std::vector<int> uploads_after;
  // Each restart files a new record stamped with the current time, so the clock has to move a full
  // period before the next report can happen.
  for (int report = 1; report <= 12; ++report) {
    clock.Advance(30s);
    s.HealthCheckOnce();
    s.Settle();
    // Settle has waited for the upload task, so the count already includes this round's upload.
    uploads_after.push_back(esc.uploads);
  }
  // Uploads come at reports 4, 8 and 12: three reports raise the error count, and the next one
  // uploads. At the twelfth two earlier uploads are on record, so the service restart comes with
  // it.
  EXPECT_EQ(uploads_after, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3}));
  EXPECT_EQ(esc.restarts, 1);
  EXPECT_FALSE(s.Exist("core")) << "the last step stops the child instead of restarting it";
  // The first start and eleven restarts make 12; report 12 stops the child and does not call the
  // supplier again.
  EXPECT_EQ(calls, 12) << "started once and restarted after reports 1 to 11";
}

TEST(SupervisorTest, RegexpStopStopsOnlyTheMatchingChildren) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  for (const char* n : {"app-a", "app-b", "core-app"}) ASSERT_TRUE(s.Start(n, Program("/bin/sleep", {"30"})));
  s.Settle();
  // RegexpStop returns after its parallel stops have ended, so the table can be checked at once.
  s.RegexpStop("^app-");
  EXPECT_FALSE(s.Exist("app-a"));
  EXPECT_FALSE(s.Exist("app-b"));
  EXPECT_TRUE(s.Exist("core-app"));
  // The pattern cannot be compiled; the error is caught inside RegexpStop, which then stops no
  // child.
  s.RegexpStop("([");  // invalid: matches nothing
  EXPECT_TRUE(s.Exist("core-app"));
  (void)s.StopAll();
  EXPECT_FALSE(s.Exist("core-app"));
}

TEST(SupervisorTest, ChildOutputLandsInTheLogUnderItsId) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%v|%s");  // the message, then the source file of the entry
  s.RegisterLogger("dev-1", logger);
  // The last word has no newline, so it reaches the log only through the relay's leftover text at
  // end of file. The word on standard error shows that both streams share the pipe.
  ASSERT_TRUE(s.Start("talker", Program("/bin/sh", {"-c", "echo one; echo two >&2; printf three"}),
                      {WithLogOutput(true)}));
  s.Settle();
  // The output relay and the exit waiter are separate threads whose order is not fixed, so both
  // the last word and the exit entry are waited for.
  ASSERT_TRUE(WaitUntil([&] {
    logger->flush();
    return out.str().find("three") != std::string::npos && out.str().find("进程退出") != std::string::npos;
  }));
  const std::string text = out.str();
  for (const char* line : {"] one", "] two", "] three"}) EXPECT_NE(text.find(line), std::string::npos) << line;
  // Relayed lines are logged without a source location, so nothing stands between the "|" of the
  // pattern and the end of the line.
  EXPECT_NE(text.find("-talker] one|\n"), std::string::npos) << text;  // the child's line, as it came
  EXPECT_NE(text.find("开启进程:[talker]"), std::string::npos);
  // The supervisor's own entries name where they were written.
  EXPECT_NE(text.find("|daemon.cc\n"), std::string::npos) << text;
}

// The child's lines keep the level they were written with and lose their colours.
TEST(SupervisorTest, ChildLinesKeepTheirLevelWithoutColours) {
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%l|%v");
  // At the logger's default level, info, the debug line would be dropped before it reached the
  // sink.
  logger->set_level(spdlog::level::debug);
  s.RegisterLogger("dev-1", logger);
  // The raw string leaves the backslashes to the shell's printf, which turns \033 into the escape
  // byte and \n into line ends. The "--" is there because the format itself begins with "-".
  const std::string script = R"(printf -- '-\033[31m [ERRO] \033[0mbroken\n- [WARN] odd\n- [DEBU] tick\nplain\n')";
  ASSERT_TRUE(s.Start("marks", Program("/bin/sh", {"-c", script}), {WithLogOutput(true)}));
  s.Settle();
  ASSERT_TRUE(WaitUntil([&] {
    logger->flush();
    return out.str().find("进程退出") != std::string::npos && out.str().find("plain") != std::string::npos;
  }));
  const std::string text = out.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  for (const char* line : {R"(error\|\[id=[0-9]+-marks\] - \[ERRO\] broken)",
                           R"(warning\|\[id=[0-9]+-marks\] - \[WARN\] odd)", R"(debug\|\[id=[0-9]+-marks\] - \[DEBU\] tick)", R"(info\|\[id=[0-9]+-marks\] plain)"}) {
    // Matches a whole log line from start to end, so a wrong level in front or left-over bytes
    // behind would fail.
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("(^|\n)") + line + "\n"))) << line << "\n" << text;
  }
}

// A child starts with this process's environment and root; the command's own items
// replace inherited ones of the same name (a program reads the first of duplicates).
TEST(SupervisorTest, ChildEnvironmentCarriesTheRootAndTheCommandsOwnItems) {
  // Sets the root for this process while the test runs; the child is then expected to receive it
  // as TARVELLE_ROOT.
  sutils::ScopedRoot root("/tmp/supervised-root");
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  std::ostringstream out;
  auto logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_pattern("%v");
  s.RegisterLogger("dev-1", logger);
  Supplier env_printer = []() -> Result<Command> {
    // PATH stands for a name the child would normally inherit, and TVL_ONLY_HERE for one that only
    // the command brings.
    return Command{.program = "/usr/bin/env", .env = {"PATH=/usr/bin:/bin:/own-path", "TVL_ONLY_HERE=1"}};
  };
  ASSERT_TRUE(s.Start("env", env_printer, {WithLogOutput(true)}));
  s.Settle();
  ASSERT_TRUE(WaitUntil([&] {
    logger->flush();  // the command's items come last: once the last is in, all are
    return out.str().find("TVL_ONLY_HERE=1") != std::string::npos && out.str().find("进程退出") != std::string::npos;
  }));
  std::vector<std::string> seen;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // Cuts off the relay's "[id=...] " prefix: "[id=12-env] PATH=/bin" becomes "PATH=/bin".
    // Entries without "] " are passed over.
    auto at = line.find("] ");
    if (at != std::string::npos) seen.push_back(line.substr(at + 2));
  }
  auto count = [&](const std::string& prefix) {
    return std::count_if(seen.begin(), seen.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // An inherited PATH left beside the command's own would give 2 here. The next check shows that
  // the one left is the command's.
  EXPECT_EQ(count("PATH="), 1) << out.str();
  EXPECT_EQ(count("PATH=/usr/bin:/bin:/own-path"), 1) << out.str();
  EXPECT_EQ(count("TVL_ONLY_HERE=1"), 1) << out.str();
  EXPECT_EQ(count("TARVELLE_ROOT=/tmp/supervised-root"), 1) << out.str();
}

TEST(KillProcessesByNameTest, KillsExactCommandNamesOnly) {
  char tmpl[] = "/tmp/tvl-daemon-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The copies run the sleep program under other file names, which gives the processes the command
  // names the kill looks for.
  fs::copy_file("/bin/sleep", dir / "tarvelleweb");
  // This name begins with the whole of the other one, so a kill that compared only the beginning
  // would take this child too.
  fs::copy_file("/bin/sleep", dir / "tarvellewebx");
  FakeClock clock;
  Supervisor s(TestConfig(clock));
  ASSERT_TRUE(s.Start("exact", Program((dir / "tarvelleweb").string(), {"30"})));
  ASSERT_TRUE(s.Start("longer", Program((dir / "tarvellewebx").string(), {"30"})));
  s.Settle();
  auto exact = s.Pid("exact"), longer = s.Pid("longer");
  ASSERT_TRUE(exact && longer);
  EXPECT_TRUE(KillProcessesByName("tarvelleweb"));
  // The kill does not go through the supervisor's table; the pid vanishes when the waiter has
  // collected the child.
  EXPECT_TRUE(WaitUntil([&] { return !s.Pid("exact").has_value(); }));
  EXPECT_TRUE(s.Pid("longer").has_value());
  (void)s.StopAll();
  fs::remove_all(dir);
}

// A supervised child outlives many of the supervisor's sockets: it gets its three
// streams and nothing else, whether its output goes into the log or not.
TEST(SupervisorTest, ChildrenHoldOnlyTheirThreeStreams) {
  // Because this socket is not close-on-exec, only the supervisor's own closing of descriptors can
  // keep it out of the child.
  sutils::testing::InheritableListener listener;  // a listening socket, not close-on-exec
  ASSERT_TRUE(listener.ok());
  // Both ways are tried because the spawn sets up the output streams only when there is a log
  // pipe.
  for (bool log_output : {false, true}) {
    SCOPED_TRACE(log_output ? "output into the log" : "output inherited");
    FakeClock clock;
    Supervisor s(TestConfig(clock));
    ASSERT_TRUE(s.Start("holder", Program("/bin/sleep", {"30"}), {WithLogOutput(log_output)}));
    s.Settle();
    auto pid = s.Pid("holder");
    ASSERT_TRUE(pid);
    // Once it runs its program, its descriptors are the program's for good.
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code ec;
      // The exe link names the program once the exec is done; before that the new process still
      // shows the test's own binary. If the link cannot be read, the path is empty and the polling
      // goes on.
      return fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).filename() == "sleep";
    }));
    // The program itself may hold a file of its own for a moment as it starts (sleep
    // reads its locale files); a descriptor that crossed the exec stays for good.
    const std::vector<std::string> streams{"0", "1", "2"};
    std::vector<std::string> fds;
    auto held = [&] {
      // Emptied at each try, so that after a time-out the failure message shows the last set of
      // descriptors and not a sum of all tries.
      fds.clear();
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd", ec)) fds.push_back(e.path().filename());
      // A directory is listed in no fixed order, and the comparison needs one.
      std::sort(fds.begin(), fds.end());
      return fds == streams;
    };
    EXPECT_TRUE(WaitUntil(held)) << ::testing::PrintToString(fds);
    EXPECT_EQ(sutils::testing::SocketsOf(*pid), std::vector<std::string>{});
    (void)s.StopAll();
  }
}

// Several sandbox roots run side by side on one machine: the kill by name reaches the
// processes of the caller's root and never another root's process of the same name.
TEST(KillProcessesByNameTest, ReachesOnlyTheCallersSandboxRoot) {
  char tmpl[] = "/tmp/tvl-daemon-roots-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::copy_file("/bin/sleep", dir / "tarvelleweb");
  fs::create_directories(dir / "mine");
  fs::create_directories(dir / "other");
  // The other root's copy: its environment names the other root, its folder is elsewhere.
  std::string other_root = "TARVELLE_ROOT=" + (dir / "other").string();
  std::string prog = (dir / "tarvelleweb").string();
  char* argv[] = {prog.data(), const_cast<char*>("30"), nullptr};
  char* envp[] = {other_root.data(), nullptr};
  pid_t stranger = -1;
  // Spawned directly, since a child of the supervisor would carry the caller's root. The test thus
  // has to kill and collect this process itself at the end.
  ASSERT_EQ(::posix_spawn(&stranger, prog.c_str(), nullptr, nullptr, argv, envp), 0);
  {
    // The inner block ends the scope of the caller's root and of the supervisor before the other
    // root's process is cleaned up.
    sutils::ScopedRoot mine((dir / "mine").string());
    FakeClock clock;
    Supervisor s(TestConfig(clock));  // its children carry the caller's root
    // Runs the same program file as the other process, so the two share a command name and only
    // their roots tell them apart.
    ASSERT_TRUE(s.Start("own", Program(prog, {"30"})));
    s.Settle();
    auto own = s.Pid("own");
    ASSERT_TRUE(own);
    EXPECT_TRUE(KillProcessesByName("tarvelleweb"));
    // Shows that the kill did reach this root's process, without which the check on the other one
    // would prove nothing.
    EXPECT_TRUE(WaitUntil([&] { return !s.Pid("own").has_value(); }));
    EXPECT_TRUE(Exists(stranger)) << "another root's process was killed";
    (void)s.StopAll();
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tvl::daemon
