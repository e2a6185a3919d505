#include "common/sutils/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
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

}  // namespace
}  // namespace tvl::sutils
