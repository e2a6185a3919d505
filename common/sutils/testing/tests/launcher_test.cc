// No daemon outlives the test program that started it: the test launcher (every test
// program's main) ends what a program leaves running, whether it ends normally,
// crashes or is killed; and the database script's stop ends a start still running.
// The program under test is launcher_probe, built with the same main() as every test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "common/sutils/testing/ports.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/wait.h"

extern char** environ;

namespace tvl::sutils::testing {
namespace {

using namespace std::chrono_literals;

// Starts argv with this process's environment (less the variables named in `drop`) plus
// `extra`, standard error into `err` (when given); returns the child's id.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {},
            const std::string& err = "", const std::vector<std::string>& drop = {}) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || kv.starts_with(d + "=");
    if (!dropped) env_s.push_back(kv);
  }
  for (const auto& e : extra) env_s.push_back(e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_s) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (!err.empty()) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

// The wait status of a child once it has ended; nullopt after `limit`.
std::optional<int> WaitEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return st;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return WaitUntil(cond, limit, 20ms);
}

pid_t ReadPid(const std::string& file) {
  std::ifstream in(file);
  long v = 0;
  in >> v;
  return static_cast<pid_t>(v);
}

// The running processes (other than this one) whose command line names `text`.
std::vector<std::string> ProcessesNaming(const std::string& text) {
  std::vector<std::string> out;
  for (pid_t pid : proc_detail::AllPids()) {
    if (pid == ::getpid() || !Running(pid)) continue;
    std::string d = Describe(pid);
    if (d.find(text) != std::string::npos) out.push_back(d);
  }
  return out;
}

std::string Source() {
  const char* s = std::getenv("TARVELLE_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tvl-launcher-XXXXXX";
    path_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whatever a case started is gone at its end, also when the case fails half-way (the
// launcher under test may not have done its work).
struct CaseCleanup {
  pid_t probe = -1;
  pid_t daemon = -1;
  std::string pg_folder;  // stopped through the database script
  ~CaseCleanup() {
    if (probe > 0 && ::kill(probe, SIGKILL) == 0) ::waitpid(probe, nullptr, 0);
    if (daemon > 0 && Running(daemon)) ::kill(daemon, SIGKILL);
    if (!pg_folder.empty()) {
      pid_t stop = Spawn({"/bin/bash", Source() + "/scripts/postgres.sh", "stop", pg_folder});
      if (stop > 0) ::waitpid(stop, nullptr, 0);
    }
  }
};

// A daemon started as servers start: detached into a session of its own, its parent
// gone at once. Its PID goes to `pidfile`.
std::string DetachedDaemon(const std::string& pidfile) {
  return "setsid sh -c 'echo $$ >" + pidfile + ".tmp && mv " + pidfile + ".tmp " + pidfile +
         " && exec sleep 600' </dev/null >/dev/null 2>&1 &";
}

// The test process that runs under the launcher `launcher`.
pid_t TestProcessOf(pid_t launcher) {
  const auto exe = std::filesystem::canonical(TVL_LAUNCHER_PROBE);
  for (pid_t pid : Descendants(launcher)) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && p == exe) return pid;
  }
  return -1;
}

TEST(TestLauncher, DaemonsEndWithTheirTestProgram) {
  struct Case {
    const char* name;
    const char* end;  // how the probe's test ends by itself
    int signal_launcher = 0;
    int signal_test = 0;
    bool exits = false;  // else dies of `dies_of`
    int dies_of = 0;
    bool reported = false;  // the launcher names the leftover daemon
  } cases[] = {
      {"ends normally, leaving its daemon", "exit", 0, 0, true, 0, true},
      {"crashes before its teardown", "crash", 0, 0, false, SIGABRT, true},
      {"is stopped (SIGTERM to the program)", "hang", SIGTERM, 0, false, SIGTERM, true},
      {"is killed (SIGKILL to the program, as a time-out does)", "hang", SIGKILL, 0, false, SIGKILL, false},
      {"loses its test process (SIGKILL to it alone)", "hang", 0, SIGKILL, false, SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string pidfile = dir.path() + "/daemon.pid";
    const std::string err = dir.path() + "/stderr.txt";
    const std::string log = dir.path() + "/leftovers.log";
    CaseCleanup cleanup;
    pid_t probe = Spawn({TVL_LAUNCHER_PROBE, "--gtest_filter=Probe.*"},
                        {"TVL_PROBE_START=" + DetachedDaemon(pidfile), std::string("TVL_PROBE_END=") + c.end,
                         "TVL_TEST_LAUNCHER_GRACE=1", "TVL_TEST_LEFTOVER_LOG=" + log},
                        err);
    ASSERT_GT(probe, 0);
    cleanup.probe = probe;
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pidfile); }, 30s));
    const pid_t daemon = ReadPid(pidfile);
    ASSERT_GT(daemon, 0);
    cleanup.daemon = daemon;
    ASSERT_TRUE(Running(daemon));
    if (c.signal_launcher != 0) ::kill(probe, c.signal_launcher);
    if (c.signal_test != 0) {
      pid_t test = TestProcessOf(probe);
      ASSERT_GT(test, 0);
      ::kill(test, c.signal_test);
    }
    auto st = WaitEnd(probe, 60s);
    ASSERT_TRUE(st.has_value()) << "the program did not end";
    cleanup.probe = -1;
    if (c.exits) {
      EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.dies_of) << *st;
    }
    EXPECT_TRUE(WaitFor([&] { return !Running(daemon); }, 20s)) << Describe(daemon) << " outlived its test program";
    if (c.reported) {
      EXPECT_NE(ReadAll(err).find("sleep 600"), std::string::npos) << ReadAll(err);
      EXPECT_NE(ReadAll(log).find(std::to_string(daemon) + " sleep 600"), std::string::npos) << ReadAll(log);
    }
  }
}

// A test program started without a sandbox root never works on the machine's own: it
// runs in a fresh folder under the temporary folder (its stand-ins and the programs it
// starts with it), which is gone once the program has ended, with or without the
// launcher.
TEST(TestLauncher, AProgramWithoutASandboxRootRunsInAFreshOneRemovedAtItsEnd) {
  for (bool launcher : {true, false}) {
    SCOPED_TRACE(launcher ? "under the launcher" : "without the launcher");
    TempDir dir;
    const std::string said = dir.path() + "/root";
    std::vector<std::string> extra{"TVL_PROBE_START=printf %s \"$TARVELLE_ROOT\" >" + said +
                                   " && mkdir -p \"$TARVELLE_ROOT/tarvelle\" && touch \"$TARVELLE_ROOT/tarvelle-mode.lock\""};
    if (!launcher) extra.push_back("TVL_TEST_NO_LAUNCHER=1");
    pid_t probe = Spawn({TVL_LAUNCHER_PROBE, "--gtest_filter=Probe.*"}, extra, "", {"TARVELLE_ROOT"});
    ASSERT_GT(probe, 0);
    auto st = WaitEnd(probe, 60s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    const std::string root = ReadAll(said);
    const std::string tmp = std::filesystem::temp_directory_path().string();
    EXPECT_TRUE(root.starts_with(tmp + "/tvl-test-root-")) << "root: \"" << root << "\"";
    EXPECT_FALSE(std::filesystem::exists(root)) << root << " outlived its test program";
  }
}

bool HavePostgres() {
  return std::filesystem::exists("/usr/lib/postgresql/15/bin/postgres") && std::filesystem::exists("/usr/sbin/pgbouncer");
}

// The road by which PgBouncer used to survive: a test program killed while its
// database and PgBouncer run. Both go with it.
TEST(TestLauncher, PostgresAndPgBouncerEndWithAKilledTestProgram) {
  if (!HavePostgres()) GTEST_SKIP() << "PostgreSQL 15 or PgBouncer missing";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string pg = dir.path() + "/pg";
  const std::string ready = dir.path() + "/ready";
  const std::string start = "bash " + Source() + "/scripts/postgres.sh start " + pg + " " +
                            std::to_string(FreeServerPort()) + " " + std::to_string(FreeServerPort()) + " >" +
                            dir.path() + "/start.log 2>&1 && touch " + ready;
  CaseCleanup cleanup;
  cleanup.pg_folder = pg;
  pid_t probe = Spawn({TVL_LAUNCHER_PROBE, "--gtest_filter=Probe.*"},
                      {"TVL_PROBE_START=" + start, "TVL_PROBE_END=hang", "TVL_TEST_LEFTOVER_LOG=" + dir.path() + "/log"});
  ASSERT_GT(probe, 0);
  cleanup.probe = probe;
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, 120s)) << ReadAll(dir.path() + "/start.log");
  const pid_t bouncer = ReadPid(pg + "/run/pgbouncer.pid");
  const pid_t postmaster = ReadPid(pg + "/data/postmaster.pid");
  ASSERT_TRUE(bouncer > 0 && Running(bouncer));
  ASSERT_TRUE(postmaster > 0 && Running(postmaster));
  ::kill(probe, SIGKILL);
  ASSERT_TRUE(WaitEnd(probe, 30s).has_value());
  cleanup.probe = -1;
  EXPECT_TRUE(WaitFor([&] { return !Running(bouncer) && !Running(postmaster); }, 30s));
  EXPECT_TRUE(WaitFor([&] { return ProcessesNaming(pg).empty(); }, 10s)) << ::testing::PrintToString(ProcessesNaming(pg));
}

// A stop of the database folder while its start is still running ends the start and
// every daemon it launched; nothing is launched after the stop returned.
TEST(PostgresScript, AStopDuringTheStartLeavesNoDaemon) {
  if (!HavePostgres()) GTEST_SKIP() << "PostgreSQL 15 or PgBouncer missing";
  struct Moment {
    const char* name;
    const char* mark;  // the stop comes once this file of the folder exists
  } moments[] = {
      {"while the cluster is made", "log/initdb.log"},
      {"as PgBouncer is launched", "pgbouncer/pgbouncer.ini"},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string pg = dir.path() + "/pg";
    const std::string script = Source() + "/scripts/postgres.sh";
    pid_t start = Spawn({"/bin/bash", script, "start", pg, std::to_string(FreeServerPort()),
                         std::to_string(FreeServerPort())});
    ASSERT_GT(start, 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pg + "/" + m.mark); }, 120s));
    pid_t stop = Spawn({"/bin/bash", script, "stop", pg});
    auto st = WaitEnd(stop, 60s);
    ASSERT_TRUE(st.has_value()) << "the stop did not return";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    const bool ended = WaitEnd(start, 5s).has_value();
    EXPECT_TRUE(ended) << "the start ran on after the stop";
    std::this_thread::sleep_for(1s);  // a start that went on would launch its daemons now
    EXPECT_EQ(ProcessesNaming(pg), std::vector<std::string>{});
    if (!ended) {
      ::kill(start, SIGKILL);
      WaitEnd(start, 10s);
    }
    for (const auto& d : ProcessesNaming(pg)) ::kill(std::atoi(d.c_str()), SIGKILL);
  }
}

// The folder moved away under running daemons (the dataset it lay on was unmounted,
// which moves its files): the stop still finds them by their command lines.
TEST(PostgresScript, AStopEndsTheDaemonsOfAFolderThatHasGone) {
  if (!HavePostgres()) GTEST_SKIP() << "PostgreSQL 15 or PgBouncer missing";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string pg = dir.path() + "/pg";
  const std::string script = Source() + "/scripts/postgres.sh";
  pid_t start = Spawn({"/bin/bash", script, "start", pg, std::to_string(FreeServerPort()),
                       std::to_string(FreeServerPort())});
  auto st = WaitEnd(start, 120s);
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  ASSERT_EQ(ProcessesNaming(pg + "/").size(), 2u) << ::testing::PrintToString(ProcessesNaming(pg + "/"));
  std::filesystem::rename(pg, dir.path() + "/moved");
  st = WaitEnd(Spawn({"/bin/bash", script, "stop", pg}), 60s);
  ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessesNaming(pg + "/").empty(); }, 5s))
      << ::testing::PrintToString(ProcessesNaming(pg + "/"));
  for (const auto& d : ProcessesNaming(pg + "/")) ::kill(std::atoi(d.c_str()), SIGKILL);
}

}  // namespace
}  // namespace tvl::sutils::testing
