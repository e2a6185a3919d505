/*
 * Checks the line form, the level filter and the redirection done by InitLogger. The filter test
 * reads entries through a sink, while the InitLogger test puts a temporary file in place of
 * descriptor 1 and reads the raw lines back. Level and sink belong to the whole process, so the
 * tests that change them restore them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent/plain_log.h"
#include "common/log/log.h"
#include "sdk/log/log.h"

namespace tvl::sdk::log {
namespace {

// The entries a test sees, restored to the SDK's own lines at its end.
struct Captured {
  // The strings are copies because an Entry holds views that may end with the sink call.
  struct Row {
    Level level;
    std::string message, file;
    unsigned line;
  };
  std::mutex mu;
  std::vector<Row> rows;
  Captured() {
    SetSink([this](const Entry& e) {
      std::lock_guard lk(mu);
      rows.push_back({e.level, std::string(e.message), std::string(e.file), e.line});
    });
  }
  ~Captured() {
    // The sink captures this object, so it has to go before the members are destroyed.
    SetSink(nullptr);
    SetLevel(Level::kInfo);
  }
};

TEST(SdkLog, LineFormHasNoTimeAndNamesTheFileAndLine) {
  struct Case {
    Entry e;
    std::string want;
  } cases[] = {
      {{Level::kInfo, "[FileEventMonitor] ability is supported", "app.cc", 42},
       "level=info msg=\"[FileEventMonitor] ability is supported\" file=\"app.cc:42\"\n"},
      {{Level::kError, "GetAppInfo err: 参数错误", "app_info.cc", 7},
       "level=error msg=\"GetAppInfo err: 参数错误\" file=\"app_info.cc:7\"\n"},
      {{Level::kWarn, "a \"quoted\" \\ text\nsecond line\t\x01", "x.cc", 1},
       "level=warning msg=\"a \\\"quoted\\\" \\\\ text\\nsecond line\\t\\u0001\" file=\"x.cc:1\"\n"},
      {{Level::kDebug, "no place", "", 0}, "level=debug msg=\"no place\"\n"},
      {{Level::kPanic, "p", "a.cc", 3}, "level=panic msg=\"p\" file=\"a.cc:3\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.e), c.want);
}

TEST(SdkLog, EntriesCarryTheBaseNameAndLineAndHonourTheLevel) {
  Captured cap;
  Infof("shown {}", 1);
  // Holds the line of the Infof call, so the two statements must stay next to each other.
  const unsigned line = __LINE__ - 1;
  Debugf("hidden at info");
  SetLevel(Level::kDebug);
  Debugf("shown at debug");
  SetLevel(Level::kError);
  Warnf("hidden at error");
  Errorf("shown at error");
  std::lock_guard lk(cap.mu);
  // Of the five calls, the two below the level in force at that moment are dropped.
  ASSERT_EQ(cap.rows.size(), 3u);
  EXPECT_EQ(cap.rows[0].message, "shown 1");
  EXPECT_EQ(cap.rows[0].file, "log_test.cc");
  EXPECT_EQ(cap.rows[0].line, line);
  EXPECT_EQ(cap.rows[1].message, "shown at debug");
  EXPECT_EQ(cap.rows[2].level, Level::kError);
}

// An app's start: the SDK's lines move to standard output, and the plain logger and
// the common log of the shared packages come out as SDK entries.
TEST(SdkLog, InitLoggerWritesToStandardOutputAndBringsTheOtherLogsIn) {
  char path[] = "/tmp/sdk-log-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  // Text still in the stdio buffer would otherwise be flushed into the temporary file after the
  // swap.
  fflush(stdout);
  int saved = dup(1);
  dup2(tmp, 1);
  // 5 is debug, so the trace entry written below (6) must not appear.
  InitLogger(5);
  Infof("to standard output");
  concurrent::PlainPrint("[ERROR] a plain fault");
  concurrent::PlainPrint("a plain line");
  TVL_LOGW("a common warning");
  TVL_LOGT("a common trace entry, below debug");
  fflush(stdout);
  // Standard output comes back before the checks, so their failure messages do not go into the
  // file.
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  // The duplicated descriptor shares its offset with tmp, which the writes left at the end of the
  // file.
  lseek(tmp, 0, SEEK_SET);
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  unlink(path);
  SetLevel(Level::kInfo);
  EXPECT_NE(out.find("level=info msg=\"to standard output\" file=\"log_test.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find("level=error msg=\"[ERROR] a plain fault\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("level=info msg=\"a plain line\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("level=warning msg=\"a common warning\" file=\"log_test.cc:"), std::string::npos) << out;
  EXPECT_EQ(out.find("trace entry"), std::string::npos) << out;
  EXPECT_EQ(GetLevel(), Level::kInfo);
  // Every line begins with its level: no date or time before it.
  for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) {
    // After the last newline at + 1 equals the size, for which substr gives an empty string, and
    // the check is skipped.
    std::string rest = out.substr(at + 1, 6);
    if (!rest.empty()) {
      EXPECT_EQ(rest, "level=") << out;
    }
  }
  EXPECT_TRUE(out.starts_with("level=")) << out;
}

}  // namespace
}  // namespace tvl::sdk::log
