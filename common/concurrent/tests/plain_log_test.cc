#include "common/concurrent/plain_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/concurrent/tests/capture.h"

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

TEST(PlainLogTest, DefaultDestinationIsStderrWithDateAndTime) {
  char path[] = "/tmp/plainlogXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  PlainPrint("hello");
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  EXPECT_TRUE(std::regex_match(ss.str(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)"))) << ss.str();
}

}  // namespace
}  // namespace tvl::concurrent
