#include "common/sutils/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "common/sutils/testing/descriptors.h"

namespace tvl::sutils {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) { return Cmd("/bin/sh", {"-c", std::move(script)}); }

TEST(RunCmdTest, ErrorIsTheWholeStderrElseTheRunError) {
  struct Case {
    const char* name;
    Command cmd;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"stderr text, untrimmed", Sh("printf 'boom\\n' >&2; exit 1"), false, "boom\n"},
      {"quiet failure: exit status", Sh("exit 1"), false, "exit status 1"},
      {"warnings on success are no error", Sh("echo warn >&2; exit 0"), true, ""},
      {"missing program", Cmd("no-such-program-here"), false,
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"stdout is discarded", Sh("echo out"), true, ""},
  };
  for (const auto& c : cases) {
    Status s = RunCmd(c.cmd);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().Text(), c.text) << c.name;
    }
  }
}

TEST(RunCmdTest, ArgumentsAreNeverShellParsed) {
  auto o = RunCmdWithRes(Cmd("printf", {"%s|", "a b", "$(id)", "; rm -rf x", "*"}));
  ASSERT_TRUE(o.ok()) << o.status.error().Text();
  EXPECT_EQ(o.out, "a b|$(id)|; rm -rf x|*|");
}

TEST(RunCmdTest, WithResKeepsBothStreamsAndTheRunErrorUnchanged) {
  auto o = RunCmdWithRes(Sh("echo data; echo oops >&2; exit 3"));
  EXPECT_EQ(o.out, "data\n");
  EXPECT_EQ(o.err, "oops\n");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status.error().Text(), "exit status 3");
  auto raw = RumCmdWithRawRes(Sh("printf 'a\\000b'"));
  EXPECT_EQ(raw.out, std::string("a\0b", 3));
}

TEST(RunCmdTest, DirEnvAndStdin) {
  Command c = Sh("pwd; echo \"$ONLY\"; echo \"${HOME:-unset}\"");
  c.dir = "/tmp";
  c.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  auto o = RunCmdWithRes(c);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.out, "/tmp\n1\nunset\n");

  Command bad = Sh("true");
  bad.dir = "/no/such/dir";
  EXPECT_FALSE(RunCmd(bad).has_value());

  std::string big(1 << 20, 'x');  // larger than a pipe's buffer
  Command cat = Sh("wc -c >&2; exit 1");
  Status s = RunCmdWithStdin(cat, big);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "1048576\n");
}

// A child gets its three streams and nothing else, however they are given: a listening
// socket of this process that is not close-on-exec (a library's, or the service's own
// port) never crosses into it, nor do the descriptors handed over as its streams, above
// 2. A child that kept the socket would keep the port after this process had gone.
TEST(RunCmdTest, OnlyTheThreeStreamsCrossIntoTheChild) {
  testing::InheritableListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string own_fds = "ls -1 /proc/$$/fd; true";  // the shell's own, not ls's
  char tmpl[] = "/tmp/tvl-cmd-fds-XXXXXX";
  const int file = ::mkstemp(tmpl);  // not close-on-exec either
  ASSERT_GE(file, 3);
  const int input = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(input, 3);
  struct Case {
    const char* how;
    Command cmd;
    bool to_file;
  } cases[] = {
      {"captured", Sh(own_fds), false},
      {"standard output into a descriptor", Sh(own_fds), true},
      {"standard input from a descriptor", Sh(own_fds), false},
  };
  cases[1].cmd.stdout_fd = file;
  cases[2].cmd.stdin_fd = input;
  for (auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_EQ(::ftruncate(file, 0), 0);
    std::string got;
    if (c.to_file) {
      ASSERT_TRUE(RunCmd(c.cmd).has_value());  // standard output not captured: into the file
      std::ifstream in(tmpl);
      got.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      auto o = RunCmdWithRes(c.cmd);
      ASSERT_TRUE(o.ok()) << o.err;
      got = o.out;
    }
    EXPECT_EQ(got, "0\n1\n2\n");
  }
  ::close(file);
  ::close(input);
  ::unlink(tmpl);
}

TEST(RunCmdTest, StdinToAProgramThatDoesNotReadIsNoCrash) {
  std::string big(1 << 20, 'x');
  EXPECT_TRUE(RunCmdWithStdin(Cmd("true"), big).has_value());
}

TEST(RunCmdTest, DeadlineKillsTheWholeGroupAndKeepsWhatWasWritten) {
  auto start = std::chrono::steady_clock::now();
  // The shell's child keeps the pipes open: only a group kill ends the call early.
  // The deadline leaves a loaded machine time to start the shell and write its line
  // (at 300 ms the kill came first now and then); the call still ends long before
  // the child's 30 s.
  auto o = RunCmdWithRes(WithTimeout(Sh("echo started; sleep 30 & wait"), 2s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(o.out, "started\n");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.status.error().Text(), "signal: killed");

  auto s = RunScriptWithRes("sleep 30", 200ms);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status.error().Text(), "signal: killed");
}

TEST(RunCmdTest, ABackgroundProcessLeftBehindDoesNotHoldTheCall) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits at once; its background child keeps stderr open for 5 s.
  Status s = RunCmd(Sh("echo partial >&2; (sleep 5 >/dev/null &) ; exit 4"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "partial\n");
  auto o = RunCmdWithRes(Sh("echo out; sleep 5 >/dev/null 2>&1 <&- & exit 0"));
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "out\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunCmdTest, StopTokenKills) {
  std::stop_source src;
  Command c = Sh("sleep 30");
  c.stop = src.get_token();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  Status s = RunCmd(c);
  t.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "signal: killed");
}

TEST(RunScriptTest, OneFinalNewlineRemoved) {
  EXPECT_EQ(RunScriptWithRes("printf 'a\\n\\n'").out, "a\n");
  EXPECT_EQ(RunScriptWithRes("printf a").out, "a");
  auto st = RunScript("echo bad >&2; false");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "bad\n");
}

TEST(RunTarveScriptTest, EmptyListRunsNothing) {
  auto s = RunTarveScript({});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "脚本运行参数错误");
  char tmpl[] = "/tmp/tarvescriptXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string body = "[ \"$1\" = x ] || { echo \"arg $1\" >&2; exit 2; }\n";
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  EXPECT_TRUE(RunTarveScript({tmpl, "x"}).has_value());
  auto bad = RunTarveScript({tmpl, "y"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "arg y\n");
  unlink(tmpl);
}

TEST(RunCmdTest, ManyThreadsAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      auto o = RunCmdWithRes(Cmd("echo", {std::to_string(i)}));
      if (o.ok() && o.out == std::to_string(i) + "\n") ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 16);
}

}  // namespace
}  // namespace tvl::sutils
