#include "common/sutils/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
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

// A watcher of one file in a folder of its own, removed at the end.
struct WatchedFolder {
  WatchedFolder() {
    char tmpl[] = "/tmp/watchXXXXXX";
    dir = mkdtemp(tmpl);
    auto made = FileWatcher::Create();
    if (made.has_value() && (*made)->Add(dir + "/f").has_value()) w = std::move(*made);
  }
  ~WatchedFolder() { fs::remove_all(dir); }
  std::string dir;
  std::unique_ptr<FileWatcher> w;  // null when it could not be made
};

TEST(FileWatcherTest, LoopEndsWhenTheFolderGoes) {
  WatchedFolder f;
  ASSERT_TRUE(f.w);
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    f.w->Run({}, [](const FileEvent&) {}, [](const Error&) {});
    ended = true;
  });
  fs::remove_all(f.dir);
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

// True once the thread sleeps in poll (the system call it is blocked in).
bool BlockedInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (in >> nr) && (nr == SYS_poll || nr == SYS_ppoll);
}

// An idle watcher sleeps in the kernel until an event or the stop: it does not wake
// on a timer to look at the stop request, and the request still ends it.
TEST(FileWatcherTest, IdleLoopMakesNoWakeUpsAndEndsOnStop) {
  WatchedFolder f;
  ASSERT_TRUE(f.w);
  std::stop_source stop;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    tid = ::gettid();
    f.w->Run(stop.get_token(), [](const FileEvent&) {}, [](const Error&) {});
    ended = true;
  });
  bool parked = false;
  for (int i = 0; i < 1000 && !parked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    parked = tid != 0 && BlockedInPoll(tid);
  }
  ASSERT_TRUE(parked);
  // Once the loop waits, a spell of 300 ms passes without it waking (a loop that
  // looks at the request every 100 ms would wake three times).
  const long before = VoluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = VoluntarySwitches(tid);
  ASSERT_GE(before, 0);
  EXPECT_EQ(after - before, 0);
  stop.request_stop();
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  if (!ended) loop.detach(); else loop.join();
}

TEST(FileWatcherTest, StopRequestedBeforeTheLoopEndsItAtOnce) {
  WatchedFolder f;
  ASSERT_TRUE(f.w);
  std::stop_source stop;
  stop.request_stop();
  f.w->Run(stop.get_token(), [](const FileEvent&) {}, [](const Error&) {});
}

}  // namespace
}  // namespace tvl::sutils
