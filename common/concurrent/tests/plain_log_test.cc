/*
 * Checks the text a sink receives and the level at which untouched messages reach the log. The
 * first test records through a sink; the second has none installed and points file descriptor 2 at
 * a temporary file to read what the log wrote.
 */
#include "common/concurrent/plain_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/concurrent/tests/capture.h"
#include "common/log/log.h"

namespace tvl::concurrent {
namespace {

TEST(PlainLogTest, FormsOfAMessageEndInOneNewline) {
  testing::PlainLogRecorder cap;
  PlainPrint("[WARN] x");
  PlainPrint("already\n");
  PlainPrintf("[ERROR] NATS流[{}]更新失败: {}", "s", "e");
  PlainPrintln("SystemModeListener watch err:", "gone", 3);
  auto l = cap.Lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "[WARN] x\n");
  EXPECT_EQ(l[1], "already\n");
  EXPECT_EQ(l[2], "[ERROR] NATS流[s]更新失败: e\n");
  EXPECT_EQ(l[3], "SystemModeListener watch err: gone 3\n");
}

TEST(PlainLogTest, MessagesReachTheLogAtTheLevelOfTheirTag) {
  char path[] = "/tmp/plainlogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Empties the stream's buffer first, so that earlier output does not land in the temporary file.
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  // A log that keeps warnings and worse only: the crash line still shows.
  log::UseStderr(log::Level::kWarn);
  PlainPrint("hello");
  PlainPrint("[WARN] careful");
  PlainPrint("[PANIC] Recovered from panic: boom");
  PlainPrint("[ERROR] broken\n");
  // The log must be flushed while descriptor 2 still points at the file, or the text could miss
  // it.
  spdlog::default_logger_raw()->flush();
  log::UseStderr();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  const std::string out = ss.str();
  EXPECT_EQ(out.find("hello"), std::string::npos) << "info is below the threshold: " << out;
  // The tag shows twice: once as the log's own level, once as part of the kept text. ERROR? in the
  // patterns below accepts both "ERRO" and "ERROR".
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[WARN\] \[WARN\] careful)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[ERROR?\] \[PANIC\] Recovered from panic: boom)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[ERROR?\] \[ERROR\] broken\n)"))) << out;
}

}  // namespace
}  // namespace tvl::concurrent
