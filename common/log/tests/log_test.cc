/*
 * Tests the log through its public macros and Write, with the default logger routed into a string.
 * Each test, or each case of a table, makes its own Captured, so the text it examines holds only
 * the entries written since then. The shape tests match the whole output against a regular
 * expression, while the others search for fragments.
 */
#include "common/log/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

namespace tvl::log {
namespace {

// Routes the default logger into a string for one test.
class Captured {
 public:
  explicit Captured(spdlog::level::level_enum threshold = spdlog::level::trace,
                    std::unique_ptr<spdlog::formatter> formatter = std::make_unique<LineFormatter>(false)) {
    // The sink keeps a reference to `out_`, not a copy, so the logger must not be the default any
    // more once `out_` is gone. The destructor body ensures this, as it runs before the members
    // are destroyed.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(threshold);
    // Has to be read before the new logger is installed, or the destructor would put the test
    // logger back.
    old_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  ~Captured() { spdlog::set_default_logger(old_); }
  std::string Text() {
    spdlog::default_logger_raw()->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> old_;
};

TEST(LogTest, LinesCarryTimeLevelMessageAndSourceLocation) {
  struct Case {
    std::function<void()> write;
    const char* want;  // regular expression of the whole line
  };
  // Only the first case spells out the time stamp. In the others ".*" stands for it, and as "."
  // does not match a newline, the entry must still be a single line. The source line is matched as
  // digits, so moving the code does not break a case.
  const Case cases[] = {
      {[] { TVL_LOGD("d {}", 1); }, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[DEBU\] d 1 \[log_test\.cc:\d+\]\n)"},
      {[] { TVL_LOGI("进程:[{}]", "a"); }, R"(.* \[INFO\] 进程:\[a\] \[log_test\.cc:\d+\]\n)"},
      {[] { TVL_LOGW("w"); }, R"(.* \[WARN\] w \[log_test\.cc:\d+\]\n)"},
      {[] { TVL_LOGE("e"); }, R"(.* \[ERRO\] e \[log_test\.cc:\d+\]\n)"},
      // Forwarded text of the older entry points: no source location.
      {[] { Write(spdlog::level::err, "[PANIC] Recovered from panic: x\n"); }, R"(.* \[ERRO\] \[PANIC\] Recovered from panic: x\n)"},
  };
  for (const auto& c : cases) {
    Captured cap;
    c.write();
    // regex_match must consume the whole text, so an extra entry or a missing final newline fails
    // the case.
    EXPECT_TRUE(std::regex_match(cap.Text(), std::regex(c.want))) << cap.Text();
  }
}

TEST(LogTest, PanicWritesPaniAndThrows) {
  Captured cap;
  // The entry is written before the throw, so the text can be checked after the exception has been
  // caught.
  EXPECT_THROW(TVL_LOG_PANIC("Unable to init service {}: {}", "sqlite", "locked"), PanicError);
  EXPECT_NE(cap.Text().find("[PANI] Unable to init service sqlite: locked"), std::string::npos) << cap.Text();
  TVL_LOGE("after");
  EXPECT_NE(cap.Text().find("[ERRO] after"), std::string::npos) << "the panic mark ends with the entry";
}

TEST(LogTest, TheThresholdDropsLowerLevelsButNeverErrors) {
  Captured cap(spdlog::level::warn);
  TVL_LOGI("hidden");
  TVL_LOGE("shown");
  EXPECT_EQ(cap.Text().find("hidden"), std::string::npos);
  EXPECT_NE(cap.Text().find("shown"), std::string::npos);
}

// The AI server and the update tool keep their own line shapes through the same
// entry points.
TEST(LogTest, ProgramShapesOfTheAiServerAndTheUpdateTool) {
  struct Case {
    std::function<std::unique_ptr<spdlog::formatter>()> shape;
    std::function<void()> write;
    const char* want;  // regular expression of the whole output
  };
  auto prefix = [] { return std::make_unique<LevelPrefixFormatter>(); };
  auto dated = [] { return std::make_unique<DatedPlainFormatter>(); };
  // Trace has no prefix, hence "bare". The "two\n" case ends in two newlines because the macros,
  // unlike Write, leave the message's own newline in place and the formatter adds another.
  const Case cases[] = {
      {prefix, [] { TVL_LOGD("model {}", "a"); }, R"(\[DEBUG\]: model a\n)"},
      {prefix, [] { TVL_LOGI("x"); }, R"(\[INFO\]: x\n)"},
      {prefix, [] { TVL_LOGW("x"); }, R"(\[WARN\]: x\n)"},
      {prefix, [] { TVL_LOGE("x"); }, R"(\[ERROR\]: x\n)"},
      {prefix, [] { TVL_LOGT("bare"); }, "bare\n"},
      {prefix, [] { TVL_LOGI("two\n"); }, R"(\[INFO\]: two\n\n)"},
      {dated, [] { TVL_LOGI("升级安装失败:{}", "e"); }, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 升级安装失败:e\n)"},
      {dated, [] { TVL_LOGE("e"); }, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d e\n)"},
  };
  for (const auto& c : cases) {
    Captured cap(spdlog::level::trace, c.shape());
    c.write();
    EXPECT_TRUE(std::regex_match(cap.Text(), std::regex(c.want))) << cap.Text();
  }
}

}  // namespace
}  // namespace tvl::log
