/*
 * Exercises the stored system mode: reading, setting and rolling back the mode file, the LED that
 * goes with a mode, and the listener that keeps a cached copy in step with the file. The fixture
 * gives each test a temporary root and records LED calls in a list. Tests change the mode through
 * the package or write the file directly with Put, as another program or a person would. Changes
 * that reach the listener as file events are awaited with Eventually, while those made by the
 * listener's own SetSystemMode must show at once.
 */
#include "common/osentity/system_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"

namespace tvl::osentity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The LED setter can run off the test's thread, as when SetSystemMode runs inside std::async, so
// leds_ is touched only under mu_.
class ModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/modeXXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    SetSystemLedSetter([this](LedStatus s) {
      std::lock_guard lock(mu_);
      leds_.push_back(s);
    });
  }
  // The setter captures this fixture, so it is removed before the fixture's members go away. The
  // scoped root ends before its folder is deleted.
  void TearDown() override {
    SetSystemLedSetter(nullptr);
    scoped_root_.reset();
    fs::remove_all(root_);
  }
  std::string P(std::string_view appliance) { return sutils::RootPath(appliance); }
  // A failed ASSERT returns from this helper only; the test that called it is marked as failed but
  // runs on.
  void Put(std::string_view appliance, std::string_view text) {
    ASSERT_TRUE(sutils::WriteFile(P(appliance), text, 0600).has_value());
  }
  std::string Get(std::string_view appliance) { return sutils::ReadFile(P(appliance)).value_or("<missing>"); }
  std::vector<LedStatus> Leds() {
    std::lock_guard lock(mu_);
    return leds_;
  }
  template <class F>
  bool Eventually(F f) {
    return sutils::testing::WaitUntil(f);
  }

  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  std::mutex mu_;
  std::vector<LedStatus> leds_;
};

// The plain read succeeds whatever the file holds. Blanks around the number and a leading plus are
// accepted, but "3x" is not cut down to 3.
TEST_F(ModeTest, UnusableModeFilesReadAsTen) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    Mode want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 10}, {"empty", std::string(""), 10},    {"garbage", std::string("normal"), 10},
      {"negative", std::string("-3"), 10}, {"spaced", std::string(" 3 \n"), 3}, {"signed", std::string("+99"), 99},
      {"trailing junk", std::string("3x"), 10}, {"binary", std::string("\x01\xff", 2), 10},
  };
  for (const auto& c : cases) {
    fs::remove(P(kModeFile));
    if (c.content) Put(kModeFile, *c.content);
    auto m = GetSystemMode();
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(*m, c.want) << c.name;
  }
  Put(kModeFile, "-3");
  // The strict read reports an error for the same "-3" that the plain read turns into 10.
  auto strict = GetSystemModeStrict();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Text(), "系统状态异常");
}

// A directory can be neither read nor overwritten as a file, even by root, so both failures are
// dependable.
TEST_F(ModeTest, ADirectoryInPlaceOfTheModeFileReadsAsTen) {
  fs::create_directories(P(kModeFile));
  EXPECT_EQ(GetSystemMode().value_or(-1), 10);
  EXPECT_FALSE(SetSystemMode(3).has_value());  // the write fails and is reported
}

// Going from 2 to 3 saves 2 as the previous mode. A rollback uses that record up by deleting its
// file, so only one step can be undone.
TEST_F(ModeTest, SetKeepsThePreviousModeAndRollbackRestoresIt) {
  Put(kModeFile, "2");
  ASSERT_TRUE(SetSystemMode(3).has_value());
  EXPECT_EQ(Get(kModeFile), "3");
  EXPECT_EQ(Get(kPrevModeFile), "2");
  struct stat st{};
  ASSERT_EQ(stat(P(kModeFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(RollbackSystemMode().has_value());
  EXPECT_EQ(Get(kModeFile), "2");
  EXPECT_FALSE(fs::exists(P(kPrevModeFile)));
  // No previous mode: rollback writes 10.
  ASSERT_TRUE(RollbackSystemMode().has_value());
  EXPECT_EQ(Get(kModeFile), "10");
  // Setting the current mode again keeps it through a rollback.
  ASSERT_TRUE(SetSystemMode(99).has_value());
  // The first call saved 10 as the previous mode; this one replaces it with 99, which is why the
  // rollback stays at 99.
  ASSERT_TRUE(SetSystemMode(99).has_value());
  ASSERT_TRUE(RollbackSystemMode().has_value());
  EXPECT_EQ(Get(kModeFile), "99");
  // An unreadable current mode is recorded as 10 ...
  Put(kModeFile, "junk");
  ASSERT_TRUE(SetSystemMode(3).has_value());
  EXPECT_EQ(Get(kPrevModeFile), "10");
  // ... while the strict form stops and writes nothing.
  Put(kModeFile, "junk");
  EXPECT_FALSE(SetSystemModeStrict(3).has_value());
  EXPECT_EQ(Get(kModeFile), "junk");
}

TEST_F(ModeTest, EachModeLightsItsLed) {
  struct Case {
    Mode mode;
    std::optional<LedStatus> led;
  };
  const Case cases[] = {{1, std::nullopt},         {12, std::nullopt},          {2, LedStatus::Connecting},
                        {99, LedStatus::Connecting}, {3, LedStatus::Normal},     {8, LedStatus::Abnormal},
                        {10, LedStatus::Abnormal},   {42, std::nullopt}};
  for (const auto& c : cases) {
    // The list grows over all rows, so each row compares against its own starting length. A mode
    // without an LED must add no entry, which leaves the last status lit.
    size_t before = Leds().size();
    ASSERT_TRUE(SetSystemMode(c.mode).has_value());
    auto leds = Leds();
    if (c.led) {
      ASSERT_EQ(leds.size(), before + 1) << c.mode;
      EXPECT_EQ(leds.back(), *c.led) << c.mode;
    } else {
      EXPECT_EQ(leds.size(), before) << c.mode;
    }
  }
}

TEST_F(ModeTest, SetWaitsForAnotherProgramsLock) {
  Put(kModeFile, "3");
  // flock belongs to the open file description, so a lock taken through this descriptor also holds
  // up a second open of the file within the same process.
  int fd = open(P(kModeLockFile).c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);  // another program is reading
  auto done = std::async(std::launch::async, [] { return SetSystemMode(10).has_value(); });
  // The timeout shows the call is still blocked, and the unchanged file shows that nothing was
  // written before the lock was gained.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(Get(kModeFile), "3");
  flock(fd, LOCK_UN);
  close(fd);
  // The long limit only matters on failure; a slow machine should not break the test.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(Get(kModeFile), "10");
}

TEST_F(ModeTest, ListenerFollowsWritesByOtherProgramsAndByHand) {
  Put(kModeFile, "3");
  auto l = SystemModeListener::NewSystemModeListener();
  EXPECT_EQ(l->GetSystemMode(), 3);
  ASSERT_TRUE(l->Watching());
  ASSERT_TRUE(SetSystemMode(99).has_value());  // another program, through the package
  EXPECT_TRUE(Eventually([&] { return l->GetSystemMode() == 99; }));
  Put(kModeFile, "2");  // by hand, in place
  EXPECT_TRUE(Eventually([&] { return l->GetSystemMode() == 2; }));
  // A change of attributes alone also reloads.
  ASSERT_TRUE(sutils::WriteFile(P(kModeFile) + ".x", "8", 0600).has_value());
  // A rename puts a different inode under the name, so a watch bound to the old file alone would
  // miss this change.
  fs::rename(P(kModeFile) + ".x", P(kModeFile));
  EXPECT_TRUE(Eventually([&] { return l->GetSystemMode() == 8; }));
  ASSERT_EQ(chmod(P(kModeFile).c_str(), 0644), 0);
  EXPECT_TRUE(Eventually([&] { return l->GetSystemMode() == 8; }));
}

// A program that must act on a change of the mode (the core once the first pool made
// the appliance normal) hears each change once, with the modes before and after.
TEST_F(ModeTest, ListenerTellsItsHooksOfEachChange) {
  Put(kModeFile, "2");
  auto l = SystemModeListener::NewSystemModeListener();
  std::mutex mu;
  std::vector<std::pair<Mode, Mode>> seen;
  // A hook may run outside the test's thread when a file event triggers it, hence the lock around
  // seen.
  l->OnChange([&](Mode a, Mode b) {
    std::lock_guard lk(mu);
    seen.emplace_back(a, b);
  });
  // The changes below must still be applied and recorded although this hook throws on each of
  // them.
  l->OnChange([](Mode, Mode) { throw std::runtime_error("a hook that crashes"); });
  auto got = [&] {
    std::lock_guard lk(mu);
    return seen;
  };
  ASSERT_TRUE(SetSystemMode(3).has_value());  // another program
  EXPECT_TRUE(Eventually([&] { return got().size() == 1; }));
  l->ReloadSystemMode();  // no change: nothing told
  ASSERT_TRUE(l->SetSystemMode(99).has_value());  // its own call: told at once
  // Compared without waiting: the listener's own call has to run the hooks before it returns.
  EXPECT_EQ(got(), (std::vector<std::pair<Mode, Mode>>{{2, 3}, {3, 99}}));
  // The watch sees its own write too, but the cache had changed already: not told again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(got().size(), 2u);
}

TEST_F(ModeTest, ListenerWithoutModeFileCachesTenAndUpdatesOnItsOwnCalls) {
  auto l = SystemModeListener::NewSystemModeListener();
  EXPECT_EQ(l->GetSystemMode(), 10);
  ASSERT_TRUE(l->SetSystemMode(3).has_value());
  EXPECT_EQ(l->GetSystemMode(), 3);  // at once, before any event
  // With no file the mode counted as 10 when 3 was set, so undoing that step gives 10.
  ASSERT_TRUE(l->RollbackSystemMode().has_value());
  EXPECT_TRUE(Eventually([&] { return l->GetSystemMode() == 10; }));
  l->LightOnLed();
  EXPECT_EQ(Leds().back(), LedStatus::Abnormal);
}

// Without a listener the process reads the file at each ask; with one, its copy.
TEST_F(ModeTest, CurrentModeIsTheFilesUntilTheProcessHasAListener) {
  // ModeListener is shared by the whole process; a pointer left over from another test would make
  // the reads below come from a cache.
  ASSERT_EQ(ModeListener, nullptr);
  EXPECT_EQ(CurrentSystemMode(), 10) << "no mode file";
  Put(kModeFile, "2");
  EXPECT_EQ(CurrentSystemMode(), 2);
  Put(kModeFile, "12");
  EXPECT_EQ(CurrentSystemMode(), 12) << "read again at once";
  auto l = SystemModeListener::NewSystemModeListener();
  // This raw pointer does not own the listener, so it must be cleared before l is destroyed.
  ModeListener = l.get();
  ASSERT_TRUE(l->SetSystemMode(3).has_value());
  EXPECT_EQ(CurrentSystemMode(), 3);
  ModeListener = nullptr;
  EXPECT_EQ(CurrentSystemMode(), 3);
}

// The cache may change only after the file was written; otherwise the listener would report 99
// while the file never held it.
TEST_F(ModeTest, ListenerSetFailureKeepsTheCache) {
  Put(kModeFile, "3");
  auto l = SystemModeListener::NewSystemModeListener();
  fs::remove(P(kModeFile));
  fs::create_directories(P(kModeFile));  // the write now fails
  EXPECT_FALSE(l->SetSystemMode(99).has_value());
  EXPECT_EQ(l->GetSystemMode(), 3);
}

TEST_F(ModeTest, ConcurrentReadersNeverSeeAHalfWrittenMode) {
  Put(kModeFile, "3");
  auto l = SystemModeListener::NewSystemModeListener();
  // A torn read of 12345, such as 12, or an empty file read as 10 would fall outside this set.
  const std::set<Mode> valid = {3, 99, 12345};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&, i] {
      while (!stop) {
        // Odd readers ask the listener's cache and even ones the file. A failed read becomes -1
        // and so counts as bad.
        Mode m = i % 2 ? l->GetSystemMode() : GetSystemMode().value_or(-1);
        if (!valid.contains(m)) ++bad;
        ++reads;
      }
    });
  }
  for (int k = 0; k < 24; ++k) ASSERT_TRUE(l->SetSystemMode(k % 3 == 0 ? 99 : (k % 3 == 1 ? 12345 : 3)).has_value());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // Guards against passing merely because no reader ever got to run.
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(Eventually([&] { return l->GetSystemMode() == GetSystemMode().value_or(-1); }));
}

}  // namespace
}  // namespace tvl::osentity
