/*
 * Pins how HandleManager gives out, looks up and takes back file numbers. Each test has its own
 * manager, so numbering starts at 0, and the openers return in-memory files or fail on demand.
 * Lookups and closes name an owner beside the number, and a handle from GetFile reaches its file
 * through With.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/handles.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tvl::stratafs::vfs {
namespace {

using namespace std::chrono_literals;

osentity::UserGroupNamespace Alice() { return {"alice", "", "main"}; }
osentity::UserGroupNamespace Bob() { return {"bob", "", "main"}; }

// A file that knows only its name.
class NamedFile : public fs::ThumbnailDataFile {
 public:
  explicit NamedFile(std::string name) : ThumbnailDataFile(""), name_(std::move(name)) {}
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

HandleManager::Opener Opens(std::string name) {
  // The name is captured by value because the opener runs after this function has returned.
  return [name]() -> Result<fs::FilePtr> { return std::make_unique<NamedFile>(name); };
}
HandleManager::Opener Fails() {
  return []() -> Result<fs::FilePtr> { return std::unexpected(Error("no such file")); };
}

TEST(HandleManager, NumbersAreReusedMostRecentlyClosedFirst) {
  HandleManager t;
  for (int want : {0, 1, 2}) EXPECT_EQ(t.OpenWith(Alice(), Opens("f")).value(), want);
  // Closing 1 and then 2 puts 2 on top of the free numbers, so the next open gets 2 while 1 stays
  // free.
  ASSERT_TRUE(t.CloseFile(1, Alice()));
  ASSERT_TRUE(t.CloseFile(2, Alice()));
  EXPECT_EQ(t.OpenWith(Alice(), Opens("f")).value(), 2);
  // A failed open gives its number back.
  auto bad = t.OpenWith(Alice(), Fails());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "no such file");
  EXPECT_EQ(t.OpenWith(Alice(), Opens("f")).value(), 1);
  // Numbers 0, 1 and 2 are in use, so this failed open draws 3 and must return it; otherwise the
  // next open would get 4.
  ASSERT_FALSE(t.OpenWith(Alice(), Fails()));
  EXPECT_EQ(t.OpenWith(Alice(), Opens("f")).value(), 3);
}

TEST(HandleManager, LookupsAndClosesOfUnknownClosedAndForeignNumbers) {
  HandleManager t;
  int fd = t.OpenWith(Alice(), Opens("mine.txt")).value();
  auto h = t.GetFile(fd, Alice());
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->With([](fs::File& f) -> Result<std::string> { return f.Name(); }).value(), "mine.txt");
  // The messages show 0 because fd is the first number of a new manager. A foreign owner gets the
  // same wording as for an unknown number.
  struct Case {
    std::string name;
    int fd;
    osentity::UserGroupNamespace who;
    std::string get, close;
  } cases[] = {
      {"never handed out", 7, Alice(), "文件描述符错误: 7", "文件描述符无效: 7"},
      {"another owner's", fd, Bob(), "文件描述符错误: 0", "文件描述符无效: 0"},
      {"another namespace", fd, {"alice", "", "private"}, "文件描述符错误: 0", "文件描述符无效: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.GetFile(c.fd, c.who).error().msg, c.get);
    EXPECT_EQ(t.CloseFile(c.fd, c.who).error().msg, c.close);
  }
  // The refused closes above must have left the file open, or this one would fail.
  ASSERT_TRUE(t.CloseFile(fd, Alice()));
  EXPECT_EQ(t.CloseFile(fd, Alice()).error().msg, "文件描述符无效: 0");
  // A handle still held after its close answers the closed-file error.
  EXPECT_EQ((*h)->With([](fs::File& f) -> Result<std::string> { return f.Name(); }).error().msg, "文件已关闭: 0");
  // A reused number carries its new owner only.
  EXPECT_EQ(t.OpenWith(Bob(), Opens("bobs")).value(), 0);
  EXPECT_FALSE(t.GetFile(0, Alice()));
}

TEST(HandleManager, AllNumbersInUse) {
  HandleManager t;
  // kMaxFD is itself a valid number, so the loop opens kMaxFD + 1 files.
  for (int i = 0; i <= kMaxFD; ++i) ASSERT_EQ(t.OpenWith(Alice(), Opens("f")).value(), i);
  EXPECT_EQ(t.OpenWith(Alice(), Opens("f")).error().msg, kErrTooManyFiles);
  ASSERT_TRUE(t.CloseFile(17, Alice()));
  EXPECT_EQ(t.OpenWith(Alice(), Opens("f")).value(), 17);
}

TEST(HandleManager, SlowOpenDoesNotHoldUpAnother) {
  HandleManager t;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto slow = std::async(std::launch::async, [&] {
    return t.OpenWith(Alice(), [&]() -> Result<fs::FilePtr> {
      entered.set_value();
      released.wait();
      return std::make_unique<NamedFile>("slow");
    });
  });
  entered.get_future().wait();  // the slow open holds its number and is opening
  auto quick = std::async(std::launch::async, [&] { return t.OpenWith(Bob(), Opens("quick")); });
  // The bounded wait turns a blocked open into a failed test instead of a hang.
  bool finished = quick.wait_for(60s) == std::future_status::ready;
  // Must come before the assertion: a failed ASSERT leaves the test, and the futures of std::async
  // wait for their tasks when destroyed, so an unreleased slow open would block for ever.
  release.set_value();
  ASSERT_TRUE(finished) << "an open waited for another one's slow open";
  // The slow open took 0 before its opener ran, so the quick one gets 1 although it finishes
  // first.
  EXPECT_EQ(quick.get().value(), 1);
  EXPECT_EQ(slow.get().value(), 0);
  EXPECT_EQ(t.GetFile(0, Alice()).value()->With([](fs::File& f) -> Result<std::string> { return f.Name(); }).value(),
            "slow");
}

}  // namespace
}  // namespace tvl::stratafs::vfs
