#include "common/sutils/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/sutils/testing/descriptors.h"

namespace tvl::sutils {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) { return Cmd("/bin/sh", {"-c", std::move(script)}); }

std::string ReadAll(PtyProcess& p) {
  std::string all;
  char buf[64];  // small on purpose: output arrives in several reads
  for (ssize_t n; (n = p.Read(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

TEST(PtyTest, ProgramSeesATerminalOfTheChosenSizeAndOutputEndsWithIt) {
  struct Case {
    const char* name;
    unsigned short rows, cols;
    std::string want;
  };
  const Case cases[] = {
      {"no height, 100 columns", 0, 100, "0 100"},
      {"24 x 80", 24, 80, "24 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartOnPty(Sh("test -t 0 && test -t 1 && test -t 2 && stty size; echo err >&2"), c.rows, c.cols);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    std::string out = ReadAll(**p);
    EXPECT_TRUE((*p)->Wait().has_value());
    // the terminal turns "\n" into "\r\n"; standard error shares it
    EXPECT_EQ(out, c.want + "\r\nerr\r\n");
  }
}

// The program on the terminal holds the terminal and nothing else of this process: not
// a listening socket that is not close-on-exec, not the terminal's master side.
TEST(PtyTest, OnlyTheTerminalCrossesIntoTheProgram) {
  testing::InheritableListener listener;
  ASSERT_TRUE(listener.ok());
  auto p = StartOnPty(Sh("ls -1 /proc/$$/fd; true"), 0, 100);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::string out = ReadAll(**p);
  EXPECT_TRUE((*p)->Wait().has_value());
  EXPECT_EQ(out, "0\r\n1\r\n2\r\n");
}

TEST(PtyTest, ExitStatusAndStartFailuresAreWordedAsRunCmdWordsThem) {
  auto p = StartOnPty(Sh("echo partial; exit 3"), 0, 100);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ReadAll(**p), "partial\r\n");
  auto st = (*p)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "exit status 3");
  EXPECT_EQ((*p)->Wait().error().Text(), "exit status 3");  // asked twice, same answer

  auto missing = StartOnPty(Cmd("no-such-program-here"), 0, 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(PtyTest, CancelAndDeadlineKillTheWholeGroup) {
  struct Case {
    const char* name;
    bool by_stop;
  };
  for (const Case c : {Case{"stop token", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // the shell's child holds the terminal too: the output only ends when both are gone
    Command cmd = Sh("sleep 30 & echo started; wait");
    if (c.by_stop) {
      cmd.stop = stop.get_token();
    } else {
      cmd = WithTimeout(cmd, 300ms);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto p = StartOnPty(cmd, 0, 100);
    ASSERT_TRUE(p.has_value());
    char buf[64];
    ASSERT_GT((*p)->Read(buf, sizeof buf), 0);
    std::jthread reader([&] { ReadAll(**p); });
    if (c.by_stop) stop.request_stop();
    auto st = (*p)->Wait();
    reader.join();  // the output ended: no process of the group holds the terminal
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
}

TEST(PtyTest, CloseWakesABlockedRead) {
  auto p = StartOnPty(Sh("sleep 30"), 0, 100);
  ASSERT_TRUE(p.has_value());
  std::jthread reader([&] {
    char buf[16];
    EXPECT_EQ((*p)->Read(buf, sizeof buf), 0);
  });
  std::this_thread::sleep_for(50ms);
  (*p)->Close();
  reader.join();
  (*p)->Kill();
  EXPECT_FALSE((*p)->Wait().has_value());
}

// A prompt like 7-Zip's: printed first, then echo turned off with a flush of what
// was typed meanwhile. An answer written once echo is off arrives; a program that
// never turns echo off makes the wait end at its limit.
TEST(PtyTest, AnswerWaitsUntilThePromptTurnsEchoOff) {
  const char* prompt_then_flush =
      "import sys, termios, time\n"
      "sys.stdout.write('Password:'); sys.stdout.flush()\n"
      "time.sleep(0.3)\n"
      "a = termios.tcgetattr(0); a[3] &= ~termios.ECHO\n"
      "termios.tcsetattr(0, termios.TCSAFLUSH, a)\n"
      "print('got ' + sys.stdin.readline().strip())\n";
  auto p = StartOnPty(Cmd("python3", {"-c", prompt_then_flush}), 0, 100);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  std::string seen;
  char buf[64];
  while (seen.find("Password:") == std::string::npos) {
    ssize_t n = (*p)->Read(buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE((*p)->WaitEchoOff(10s));
  ASSERT_TRUE((*p)->Write("horse\n").has_value());
  EXPECT_NE(ReadAll(**p).find("got horse"), std::string::npos);
  EXPECT_TRUE((*p)->Wait().has_value());

  auto echoing = StartOnPty(Sh("sleep 5"), 0, 100);
  ASSERT_TRUE(echoing.has_value());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*echoing)->WaitEchoOff(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  (*echoing)->Kill();
  EXPECT_FALSE((*echoing)->Wait().has_value());
}

}  // namespace
}  // namespace tvl::sutils
