/*
 * Checks the exact text of core log entries and what the SQL logger chooses to write. The format
 * tests call FormatEntry directly, the capturing tests swap the sink of the shared Core() logger
 * for a string, and the SQL tests use a logger of their own. Where an entry carries its call site,
 * the expected line is taken from __LINE__ - 1, so that statement must stay directly below the
 * call it refers to.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/concurrent/plain_log.h"
#include "common/log/log.h"
#include "core/internal/log/log.h"
#include "core/internal/log/sql_log.h"

namespace tvl::core::log {
namespace {

// Appends each entry to a string it does not own, so that string must outlive the sink.
class StringSink : public LineSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void Write(std::string_view e) override { out_->append(e); }

 private:
  std::string* out_;
};

// Everything readable on `fd` now (non-blocking).
std::string Drain(int fd) {
  // The loop ends when read returns zero or an error. An empty non-blocking descriptor therefore
  // ends it at once, while a blocking one would leave the test waiting.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Points the core logger at a string for the test's lifetime.
struct CaptureCore {
  std::string out;
  std::unique_ptr<LineSink> old;
  CaptureCore() { old = Core().SetSink(std::make_unique<StringSink>(&out)); }
  // A destructor's body runs before the members are destroyed, so the old sink is back in place
  // while `out` still exists.
  ~CaptureCore() { Core().SetSink(std::move(old)); }
};

TEST(CoreLogFormat, EachLevelByteForByte) {
  struct Case {
    Level level;
    std::string want;
  };
  // Panic, fatal and error share red (31), warning is yellow (33), info cyan (36), debug and trace
  // white (37). The reset code stands before the message, so only the level tag is coloured, and
  // the caller's path is cut down to its file name.
  const std::vector<Case> cases = {
      {Level::kPanic, "-\x1b[31m [PANI] \x1b[0mhello [main.cc:7]\n"},
      {Level::kFatal, "-\x1b[31m [FATA] \x1b[0mhello [main.cc:7]\n"},
      {Level::kError, "-\x1b[31m [ERRO] \x1b[0mhello [main.cc:7]\n"},
      {Level::kWarning, "-\x1b[33m [WARN] \x1b[0mhello [main.cc:7]\n"},
      {Level::kInfo, "-\x1b[36m [INFO] \x1b[0mhello [main.cc:7]\n"},
      {Level::kDebug, "-\x1b[37m [DEBU] \x1b[0mhello [main.cc:7]\n"},
      {Level::kTrace, "-\x1b[37m [TRAC] \x1b[0mhello [main.cc:7]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEntry(c.level, {}, "hello", Caller{"/src/core/main.cc", 7}), c.want) << LevelTag(c.level);
  }
}

TEST(CoreLogFormat, FieldsByNameValuesOnlyMessageUntrimmed) {
  // Given as zeta, alpha, mid, the values must come out in the order of their names: a1, the empty
  // one, z1. An empty value still gets its brackets, and the spaces around the message are kept.
  Fields f{{"zeta", "z1"}, {"alpha", "a1"}, {"mid", ""}};
  EXPECT_EQ(FormatEntry(Level::kWarning, f, "  spaced  ", Caller{"x.cc", 12}),
            "-\x1b[33m [WARN] [a1] [] [z1] \x1b[0m  spaced   [x.cc:12]\n");
  EXPECT_EQ(FormatEntry(Level::kInfo, {}, "m", std::nullopt), std::string("-\x1b[36m [INFO] \x1b[0mm") +
                                                                  std::string(kUnknownCaller) + "\n");
}

// Standard output may be a pipe, a file or a terminal: only the terminal gets colours,
// whether its sink is set at construction or swapped in later.
TEST(CoreLogger, ColoursOnlyATerminal) {
  int pipe_fds[2];
  // Both ends of the pipe are non-blocking because Drain reads until nothing is left.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  // A pseudo-terminal stands in for a real one: what is written to the `terminal` end can be read
  // back from `master`.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);

  Logger to_pipe(NewFdSink(pipe_fds[1]));
  to_pipe.Log(Level::kWarning, {}, "piped", std::nullopt);
  const std::string piped = Drain(pipe_fds[0]);
  EXPECT_EQ(piped, "- [WARN] piped" + std::string(kUnknownCaller) + "\n");

  Logger to_terminal(NewFdSink(terminal));
  to_terminal.Log(Level::kWarning, {}, "shown", std::nullopt);
  // The text is searched for and not compared whole, because a terminal by default turns the final
  // newline into a carriage return and a newline.
  EXPECT_NE(Drain(master).find("-\x1b[33m [WARN] \x1b[0mshown"), std::string::npos);

  // Swapped: the pipe now, then the terminal again.
  to_terminal.SetSink(NewFdSink(pipe_fds[1]));
  to_terminal.Log(Level::kError, {{"uuid", "u1"}}, "kept", Caller{"/src/a.cc", 3});
  EXPECT_EQ(Drain(pipe_fds[0]), "- [ERRO] [u1] kept [a.cc:3]\n");
  to_terminal.SetSink(NewFdSink(terminal));
  to_terminal.Log(Level::kError, {}, "again", std::nullopt);
  EXPECT_NE(Drain(master).find("-\x1b[31m [ERRO] \x1b[0magain"), std::string::npos);

  for (int fd : {pipe_fds[0], pipe_fds[1], terminal, master}) ::close(fd);
}

TEST(CoreLogger, DebugWrittenTraceDroppedCallerIsTheCallSite) {
  CaptureCore cap;
  Debugf("d {}", 1);
  int line = __LINE__ - 1;
  // This entry must be missing from the captured text: trace lies below what the core logger
  // writes, while debug does not.
  Logf(Level::kTrace, "t");
  Infof("i");
  int line2 = __LINE__ - 1;
  EXPECT_EQ(cap.out, fmt::format("-\x1b[37m [DEBU] \x1b[0md 1 [log_test.cc:{}]\n"
                                 "-\x1b[36m [INFO] \x1b[0mi [log_test.cc:{}]\n",
                                 line, line2));
}

TEST(CoreLogger, PlainLoggerEntriesTakeTheLevelOfTheirMark) {
  CaptureCore cap;
  Init();
  // Each line of a plain message becomes an entry of its own, and the mark at the front sets the
  // level for all of them: the three-line panic gives three error entries. Text without a mark is
  // info, the mark itself stays in the message, and a final newline adds no empty entry.
  concurrent::PlainPrint("[WARN] I18n key not exist: x");
  concurrent::PlainPrint("two\nlines\n");
  concurrent::PlainPrint("[PANIC] Recovered from panic: boom\nStack trace:\n#0 f");
  // CaptureCore restores only the core logger's sink, so the plain log's own sink is cleared here
  // by hand.
  concurrent::SetPlainLogSink({});
  std::string u(kUnknownCaller);
  EXPECT_EQ(cap.out, "-\x1b[33m [WARN] \x1b[0m[WARN] I18n key not exist: x" + u + "\n" +
                         "-\x1b[36m [INFO] \x1b[0mtwo" + u + "\n" + "-\x1b[36m [INFO] \x1b[0mlines" + u + "\n" +
                         "-\x1b[31m [ERRO] \x1b[0m[PANIC] Recovered from panic: boom" + u + "\n" +
                         "-\x1b[31m [ERRO] \x1b[0mStack trace:" + u + "\n" + "-\x1b[31m [ERRO] \x1b[0m#0 f" + u + "\n");
}

// What the shared packages write through the common log comes out as core entries,
// at their level and with their source location.
TEST(CoreLogger, CommonLogEntriesBecomeCoreEntries) {
  CaptureCore cap;
  Init();
  TVL_LOGW("disk {} slow", 3);
  int line = __LINE__ - 1;
  TVL_LOGE("gone");
  int line2 = __LINE__ - 1;
  EXPECT_EQ(cap.out, fmt::format("-\x1b[33m [WARN] \x1b[0mdisk 3 slow [log_test.cc:{}]\n"
                                 "-\x1b[31m [ERRO] \x1b[0mgone [log_test.cc:{}]\n",
                                 line, line2));
  // The macro must do both: write the entry and throw. The check below searches because the two
  // earlier entries are still in the captured text.
  EXPECT_THROW(TVL_LOG_PANIC("broken {}", 1), tvl::log::PanicError);
  EXPECT_NE(cap.out.find("-\x1b[31m [PANI] \x1b[0mbroken 1 [log_test.cc:"), std::string::npos) << cap.out;
}

TEST(CoreLogger, FatalLogsThenExits) {
  CaptureCore cap;
  // Static, so that the hook can set it without capturing anything.
  static int code = -1;
  SetExitHook([](int c) { code = c; });
  Fatalf("bye {}", "now");
  // With the hook in place Fatalf comes back instead of ending the process. The hook is taken out
  // before the checks, so it does not stay behind for later tests.
  SetExitHook(nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(cap.out.starts_with("-\x1b[31m [FATA] \x1b[0mbye now [log_test.cc:")) << cap.out;
}

TEST(CoreLogger, ConcurrentEntriesNeverInterleave) {
  CaptureCore cap;
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      // Each thread repeats its own letter a hundred times, thread 2 for example writing 'c',
      // which makes the entries long and easy to tell apart.
      for (int i = 0; i < 200; ++i) Infof("thread {} entry {} {}", t, i, std::string(100, 'a' + t));
    });
  // Destroying a jthread joins it, so after this line no thread is writing and the string can be
  // read without a lock.
  ts.clear();
  size_t lines = 0, pos = 0;
  while (pos < cap.out.size()) {
    auto nl = cap.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(cap.out.data() + pos, nl - pos);
    // Every line must start with the full header and end with the caller's bracket, and the lines
    // must add up to 8 * 200 = 1600.
    ASSERT_TRUE(line.starts_with("-\x1b[36m [INFO] \x1b[0mthread ")) << line;
    ASSERT_TRUE(line.ends_with("]")) << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

// The SQL logger writes through its own logger so the tests see only its lines.
struct SqlFixture : ::testing::Test {
  // Declared before the logger, whose sink holds its address; members are destroyed in reverse
  // order, so the string goes last.
  std::string out;
  Logger logger{std::make_unique<StringSink>(&out)};
  int supplied = 0;
  // The returned function counts its own calls in `supplied`, which lets a test see whether Trace
  // asked for the statement at all.
  TarveSqlLog::Statement stmt(int64_t rows) {
    return [this, rows] {
      ++supplied;
      return std::pair<std::string, int64_t>{"SELECT * FROM \"tarve_kv\" WHERE \"key\" = $1", rows};
    };
  }
};

TEST_F(SqlFixture, FailedStatementIsOneEntryOfTwoLinesWithoutValues) {
  TarveSqlLog sql(TarveSqlLog::PoolSettings(), &logger);
  Error err("ERROR: relation \"tarve_kv\" does not exist (SQLSTATE 42P01)");
  sql.Trace(std::chrono::steady_clock::now(), stmt(-1), &err);
  int line = __LINE__ - 1;
  // "-" colour level reset, location and error, then the timing line.
  std::string head = fmt::format("-\x1b[31m [ERRO] \x1b[0mlog_test.cc:{} {}\n[", line, err.msg);
  ASSERT_TRUE(out.starts_with(head)) << out;
  std::string rest = out.substr(head.size());
  auto ms_end = rest.find("ms] [rows:-] SELECT * FROM \"tarve_kv\" WHERE \"key\" = $1 [log_test.cc:");
  ASSERT_NE(ms_end, std::string::npos) << rest;
  std::string ms = rest.substr(0, ms_end);
  // Counts the point and the digits behind it: "0.012" has size 5 with the point at index 1, which
  // gives 4.
  ASSERT_EQ(ms.size() - ms.find('.'), 4u) << "three decimals: " << ms;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_EQ(supplied, 1);
}

TEST_F(SqlFixture, WhatEachLevelWrites) {
  using namespace std::chrono;
  // A start two seconds in the past exceeds the pool's threshold of one second without any
  // sleeping.
  auto slow_start = steady_clock::now() - seconds(2);
  Error fail("boom");
  struct Case {
    std::string name;
    int level;
    bool ignore_not_found;
    steady_clock::time_point begin;
    const Error* err;
    std::string want_prefix;  // "" = nothing written
  };
  const std::vector<Case> cases = {
      {"not found ignored", kSqlError, true, steady_clock::now(), &kErrRecordNotFound, ""},
      {"not found counted when not ignored", kSqlError, false, steady_clock::now(), &kErrRecordNotFound,
       "-\x1b[31m [ERRO] \x1b[0mlog_test.cc:"},
      {"slow success at level error", kSqlError, true, slow_start, nullptr, ""},
      {"slow success at level warn", kSqlWarn, true, slow_start, nullptr, "-\x1b[33m [WARN] \x1b[0mlog_test.cc:"},
      {"ordinary at level warn", kSqlWarn, true, steady_clock::now(), nullptr, ""},
      {"ordinary at level info", kSqlInfo, true, steady_clock::now(), nullptr, "-\x1b[36m [INFO] \x1b[0mlog_test.cc:"},
      {"failure at silent", kSqlSilent, true, steady_clock::now(), &fail, ""},
  };
  for (const auto& c : cases) {
    out.clear();
    supplied = 0;
    auto s = TarveSqlLog::PoolSettings();
    s.level = c.level;
    s.ignore_not_found = c.ignore_not_found;
    TarveSqlLog sql(s, &logger);
    sql.Trace(c.begin, stmt(3), c.err);
    if (c.want_prefix.empty()) {
      EXPECT_EQ(out, "") << c.name;
      EXPECT_EQ(supplied, 0) << c.name << ": statement fetched though nothing was written";
    } else {
      EXPECT_TRUE(out.starts_with(c.want_prefix)) << c.name << ": " << out;
      EXPECT_NE(out.find("[rows:3] SELECT"), std::string::npos) << c.name << ": " << out;
      EXPECT_EQ(supplied, 1) << c.name;
    }
  }
  out.clear();
  auto s = TarveSqlLog::PoolSettings();
  s.level = kSqlWarn;
  // The prefixes in the table stop at the location, so this extra run checks the text behind it,
  // with the threshold written as "1s".
  TarveSqlLog(s, &logger).Trace(slow_start, stmt(0), nullptr);
  EXPECT_NE(out.find(" SLOW SQL >= 1s\n["), std::string::npos) << out;
}

TEST_F(SqlFixture, MessagesFollowTheirLevel) {
  TarveSqlLog sql(TarveSqlLog::PoolSettings(), &logger);
  // The pool's level is error, so this call and the next must leave nothing. The entry that
  // remains shows the location twice, first from the SQL prefix and then from the logger's own
  // caller suffix.
  sql.Info("i");
  sql.Warn("w");
  sql.Error("e");
  int line = __LINE__ - 1;
  EXPECT_EQ(out, fmt::format("-\x1b[31m [ERRO] \x1b[0mlog_test.cc:{}\n e [log_test.cc:{}]\n", line, line));
}

TEST(DurationText, AsWritten) {
  using namespace std::chrono;
  // The cases cover the trimming and the choice of unit: 1500 ms passes one second and goes from
  // "1.500000000" to "1.5s", while 250 ms stays below it and is written in ms.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {seconds(1), "1s"}, {milliseconds(1500), "1.5s"}, {milliseconds(250), "250ms"}, {nanoseconds(0), "0s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want);
}

}  // namespace
}  // namespace tvl::core::log
