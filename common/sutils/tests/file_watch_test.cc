#include "common/sutils/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/sutils/fileio.h"

namespace tvl::sutils {
namespace {

namespace fs = std::filesystem;

TEST(FileWatcherTest, SeesInPlaceWritesRenamesAndChmodOfTheWatchedFileOnly) {
  char tmpl[] = "/tmp/watchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string target = dir + "/mode";  // does not exist yet
  auto w = FileWatcher::Create();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(target).has_value());
  EXPECT_FALSE((*w)->Add(dir + "/missing/x").has_value());

  std::mutex mu;
  int changes = 0;
  std::stop_source stop;
  std::thread loop([&] {
    (*w)->Run(stop.get_token(), [&](const FileEvent& ev) {
      EXPECT_EQ(ev.path, target);
      if (ev.IsWriteOrAttrib()) {
        std::lock_guard lock(mu);
        ++changes;
      }
    }, [](const Error&) {});
  });
  auto wait_more_than = [&](int n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (changes > n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(WriteFile(dir + "/other", "x", 0644).has_value());  // not ours: filtered
  ASSERT_TRUE(WriteFile(target, "3", 0600).has_value());
  EXPECT_TRUE(wait_more_than(0));
  int seen;
  { std::lock_guard lock(mu); seen = changes; }
  ASSERT_TRUE(WriteFileAtomic(target, "10", 0600).has_value());
  EXPECT_TRUE(wait_more_than(seen));
  { std::lock_guard lock(mu); seen = changes; }
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  EXPECT_TRUE(wait_more_than(seen));
  stop.request_stop();
  loop.join();
  fs::remove_all(dir);
}

TEST(FileWatcherTest, LoopEndsWhenTheFolderGoes) {
  char tmpl[] = "/tmp/watchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto w = FileWatcher::Create();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(dir + "/f").has_value());
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    (*w)->Run({}, [](const FileEvent&) {}, [](const Error&) {});
    ended = true;
  });
  fs::remove_all(dir);
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  if (!ended) loop.detach(); else loop.join();
}

// Voluntary context switches of a thread of this process so far, -1 when unreadable.
long VoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

// An idle watcher sleeps in the kernel until an event or the stop: it does not wake
// on a timer to look at the stop request, and the request still ends it.
TEST(FileWatcherTest, IdleLoopMakesNoWakeUpsAndEndsOnStop) {
  char tmpl[] = "/tmp/watchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto w = FileWatcher::Create();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(dir + "/f").has_value());
  std::stop_source stop;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    tid = ::gettid();
    (*w)->Run(stop.get_token(), [](const FileEvent&) {}, [](const Error&) {});
    ended = true;
  });
  for (int i = 0; i < 1000 && tid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Once the loop waits, a spell of 300 ms passes without it waking (a loop that
  // looks at the request every 100 ms would wake three times).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long before = VoluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = VoluntarySwitches(tid);
  ASSERT_GE(before, 0);
  EXPECT_EQ(after - before, 0);
  stop.request_stop();
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  if (!ended) loop.detach(); else loop.join();
  fs::remove_all(dir);
}

TEST(FileWatcherTest, StopRequestedBeforeTheLoopEndsItAtOnce) {
  char tmpl[] = "/tmp/watchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto w = FileWatcher::Create();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(dir + "/f").has_value());
  std::stop_source stop;
  stop.request_stop();
  (*w)->Run(stop.get_token(), [](const FileEvent&) {}, [](const Error&) {});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tvl::sutils
