/*
 * Checks the service log from the single formatted line up to the whole set-up under a root
 * folder. The formatter tests run LineFormatter on a message in memory; the rotation tests send
 * entries through a real logger and TimeRotatingSink into a temporary folder, with a clock
 * variable that the test moves by hand. The last tests replace spdlog's default logger, which is
 * state of the whole process, and go through the TVL_LOG macros. Files are read back from disk, so
 * what counts is what a reader of the log folder would see.
 */
#include "os/internal/pkg/log/log.h"
#include "common/sutils/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

namespace tvl::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Calls the formatter directly, with no logger or sink between, so no level threshold applies. The
// result includes the newline that ends the line.
std::string Format(bool colour, spdlog::level::level_enum lvl, const char* text, spdlog::source_loc loc = {}) {
  spdlog::details::log_msg msg(loc, "t", lvl, text);
  spdlog::memory_buf_t buf;
  LineFormatter(colour).format(msg, buf);
  return std::string(buf.data(), buf.size());
}

TEST(LineFormatterTest, WritesTimeLevelMessageAndCaller) {
  std::string line = Format(false, spdlog::level::info, "当前系统模式: 2", {"/x/y/run.cc", 42, "f"});
  // The match covers the whole line, so it also proves that "/x/y/run.cc" is cut to "run.cc" and
  // that exactly one newline follows the caller part.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] 当前系统模式: 2 \[run\.cc:42\]\n)")))
      << line;
  // Without a source location there is no caller part.
  line = Format(false, spdlog::level::warn, "w");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+ \S+ \[WARN\] w\n)"))) << line;
}

TEST(LineFormatterTest, LevelLabelsAndColours) {
  // Each level is formatted twice: plain, where no escape byte may appear, and coloured, where the
  // colour code stands before the bracket and the reset right after it, leaving the message
  // uncoloured.
  struct Case {
    spdlog::level::level_enum lvl;
    const char* label;
    const char* colour;
  } cases[] = {
      {spdlog::level::debug, "DEBU", "\033[37m"}, {spdlog::level::info, "INFO", "\033[36m"},
      {spdlog::level::warn, "WARN", "\033[33m"},  {spdlog::level::err, "ERRO", "\033[31m"},
      {spdlog::level::critical, "FATA", "\033[31m"},
  };
  for (const auto& c : cases) {
    std::string plain = Format(false, c.lvl, "m");
    EXPECT_THAT(plain, testing::HasSubstr(std::string(" [") + c.label + "] m")) << c.label;
    EXPECT_EQ(plain.find('\033'), std::string::npos) << "plain output carries no escapes";
    std::string coloured = Format(true, c.lvl, "m");
    EXPECT_THAT(coloured, testing::HasSubstr(std::string(" ") + c.colour + "[" + c.label + "]\033[0m m")) << c.label;
  }
}

// Period stamps are in local time, so the fixture fixes the zone to UTC to make the expected file
// names the same on any machine. The folder name holds the process id and the test name, which
// keeps tests running side by side apart.
class RotationTest : public testing::Test {
 protected:
  void SetUp() override {
    // The old zone must be saved before setenv replaces it. The flag tells an unset TZ from an
    // empty one, so that TearDown can unset it again.
    old_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    had_tz_ = std::getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = fs::temp_directory_path() / ("oslog-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  // Builds a time point from UTC calendar fields. tm counts years from 1900 and months from 0, so
  // 2026 and 12 become 126 and 11.
  static system_clock::time_point At(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return system_clock::from_time_t(timegm(&tm));
  }
  // Gives the sink the plain formatter and lets debug entries through, as the service log does.
  std::shared_ptr<spdlog::logger> Logger(std::shared_ptr<TimeRotatingSink> sink) {
    sink->set_formatter(std::make_unique<LineFormatter>(false));
    auto l = std::make_shared<spdlog::logger>("rot", sink);
    l->set_level(spdlog::level::debug);
    return l;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string old_tz_;
  bool had_tz_ = false;
};

// The periods start at 00:00, 03:00, 06:00 and so on. 14:59 falls in the one stamped 1200, 15:01
// opens 1500, and 17:59 is the last minute before 18:00, so it must go on in the 1500 file.
TEST_F(RotationTest, NewFileAtEachThreeHourBoundaryAndLinkFollows) {
  system_clock::time_point now = At(2026, 12, 17, 14, 59);
  auto sink = TimeRotatingSink::Create(dir_.string(), "tarvelle_os.log", std::chrono::hours(72),
                                       std::chrono::hours(3), [&] { return now; });
  ASSERT_TRUE(sink.has_value());
  auto logger = Logger(*sink);
  logger->info("before");
  now = At(2026, 12, 17, 15, 1);
  logger->info("after");
  now = At(2026, 12, 17, 17, 59);
  logger->info("same period");

  EXPECT_EQ(Read(dir_ / "tarvelle_os.log.202612171200").find("before") != std::string::npos, true);
  std::string newer = Read(dir_ / "tarvelle_os.log.202612171500");
  EXPECT_THAT(newer, testing::HasSubstr("after"));
  EXPECT_THAT(newer, testing::HasSubstr("same period"));
  // The link holds the bare file name and no folder, so it still resolves when the folder is
  // reached by another path.
  EXPECT_EQ(fs::read_symlink(dir_ / "tarvelle_os.log"), "tarvelle_os.log.202612171500");
  EXPECT_THAT(Read(dir_ / "tarvelle_os.log"), testing::HasSubstr("after"));
}

// The limit is 72 hours: a matching file of 97 hours goes and one of 49 hours stays. Names outside
// the pattern stay whatever their age.
TEST_F(RotationTest, RotationDeletesOnlyExpiredFilesOfThePattern) {
  system_clock::time_point now = At(2026, 12, 17, 10, 0);
  fs::create_directories(dir_);
  struct Old {
    const char* name;
    int hours_ago;
    bool kept;
  } files[] = {
      {"tarvelle_os.log.202612130900", 97, false},  // older than 72 h
      {"tarvelle_os.log.202612150900", 49, true},   // young enough
      {"other.log.202612130900", 97, true},         // not our pattern
      {"tarvelle_os.log.old", 97, true},            // not a stamp
  };
  for (const auto& f : files) {
    std::ofstream(dir_ / f.name) << "x\n";
    auto t = system_clock::to_time_t(now - std::chrono::hours(f.hours_ago));
    // Age is judged by the file's last change and not by the stamp in its name, so the test has to
    // set the modification time back.
    struct utimbuf ub{t, t};
    ASSERT_EQ(::utime((dir_ / f.name).c_str(), &ub), 0);
  }
  auto sink = TimeRotatingSink::Create(dir_.string(), "tarvelle_os.log", std::chrono::hours(72),
                                       std::chrono::hours(3), [&] { return now; });
  ASSERT_TRUE(sink.has_value());
  // Creating the sink opens no file; this first entry does, and that file start triggers the
  // deletion. 10:00 lies in the period that began at 09:00.
  Logger(*sink)->info("hello");
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir_ / f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::exists(dir_ / "tarvelle_os.log.202612170900"));
}

TEST_F(RotationTest, AFloodOfEntriesRollsBySizeAndStaysUnderTheTotal) {
  system_clock::time_point now = At(2026, 12, 17, 10, 0);
  auto sink = TimeRotatingSink::Create(dir_.string(), "tarvelle_os.log", std::chrono::hours(72),
                                       std::chrono::hours(3), [&] { return now; });
  ASSERT_TRUE(sink.has_value());
  (*sink)->SetSizeLimits(4096, 16384);
  auto logger = Logger(*sink);
  const std::string line(200, 'x');
  // A line takes about 232 bytes, so 17 fit into 4096 bytes and the loop runs through nearly 60
  // parts, far more than the 16384 bytes allowed in total. The clock stands still, so size alone
  // causes the new files.
  for (int i = 0; i < 1000; ++i) logger->info("{} {}", i, line);  // about 250 KB
  uint64_t total = 0;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    // The size of a link is that of its target, so counting it would add the current file twice.
    if (e.is_symlink()) continue;
    ++files;
    EXPECT_LE(e.file_size(), 4096u) << e.path();
    total += e.file_size();
  }
  EXPECT_LE(total, 16384u);
  EXPECT_GT(files, 1u);
  // The newest entries are kept, and the link names the file being written.
  EXPECT_THAT(Read(dir_ / "tarvelle_os.log"), testing::HasSubstr("999 x"));
  EXPECT_EQ(dir_ / fs::read_symlink(dir_ / "tarvelle_os.log"), fs::path((*sink)->CurrentPath()));
}

TEST_F(RotationTest, TraceIsDroppedDebugIsWritten) {
  auto sink = TimeRotatingSink::Create(dir_.string(), "x.log", std::chrono::hours(72), std::chrono::hours(3));
  ASSERT_TRUE(sink.has_value());
  (*sink)->set_formatter(std::make_unique<LineFormatter>(false));
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("svc", *sink));
  // Sets the level on loggers already registered, so the default logger has to be in place first.
  spdlog::set_level(spdlog::level::debug);
  TVL_LOGT("trace line");
  TVL_LOGD("debug line");
  // No flush is asked for here, so the test also needs an entry to be readable as soon as it is
  // logged.
  std::string got = Read((*sink)->CurrentPath());
  EXPECT_THAT(got, testing::Not(testing::HasSubstr("trace line")));
  EXPECT_THAT(got, testing::ContainsRegex(R"(\[DEBU\] debug line \[log_test\.cc:[0-9]+\])"));
}

TEST(ServiceLogTest, PanicThrowsAndIsLabelled) {
  std::ostringstream out;
  auto os_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  os_sink->set_formatter(std::make_unique<LineFormatter>(false));
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("svc", os_sink));
  // The entry must be written before the exception leaves the macro, since the text is checked
  // once the throw has been caught.
  EXPECT_THROW(TVL_LOG_PANIC("Unable to init service {}: {}", "sqlite", "boom"), PanicError);
  EXPECT_THAT(out.str(), testing::HasSubstr("[PANI] Unable to init service sqlite: boom"));
  // A plain critical entry shares the FATA label but neither ends the process nor throws.
  spdlog::critical("plain critical");
  EXPECT_THAT(out.str(), testing::HasSubstr("[FATA] plain critical"));
}

TEST(ServiceLogDeathTest, FatalEndsTheProcessWithStatusOne) {
  // The statement runs in a child process, so its exit leaves the test run alive.
  EXPECT_EXIT(TVL_LOG_FATAL("failed to parse private key PEM"), testing::ExitedWithCode(1), "");
}

TEST(ServiceLogTest, InitServiceLogWritesTheFileUnderTheRoot) {
  fs::path root = fs::temp_directory_path() / ("oslog-root-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The root must be in place before InitServiceLog works out the log folder. The optional lets
  // the test end the override before it deletes the folder.
  auto scoped_root = std::make_optional<sutils::ScopedRoot>(root);
  InitServiceLog();
  TVL_LOGI("OS启动进程号: {}", 7);
  spdlog::default_logger_raw()->flush();
  fs::path link = root / "tarvelle" / "log" / "tarvelle_os.log";
  ASSERT_TRUE(fs::is_symlink(link));
  std::ifstream in(link);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), testing::HasSubstr("[INFO] OS启动进程号: 7 [log_test.cc:"));
  // The console output is coloured at the same time, so this shows that the two outputs have
  // separate formatters.
  EXPECT_EQ(ss.str().find('\033'), std::string::npos);
  scoped_root.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tvl::log
