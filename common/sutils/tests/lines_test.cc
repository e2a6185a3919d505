#include "common/sutils/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tvl::sutils {
namespace {

class Pipe {
 public:
  Pipe() { ok_ = ::pipe(fds_) == 0; }
  ~Pipe() {
    CloseWrite();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  bool ok() const { return ok_; }
  int read_end() const { return fds_[0]; }
  void Put(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fds_[1], s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

// The writes as they arrive on the pipe (one read may see several, or a part of one),
// and the lines handed on.
TEST(ReadLines, SplitsWhateverTheWritesAndDropsOverlongLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  const std::string longest(kMaxReadLine, 'y');
  const std::vector<Case> cases = {
      {"one write, several lines", {"a\nb\n"}, {"a\n", "b\n"}},
      {"a line split over writes", {"KERNEL[2.0] re", "move /b (block)\n"}, {"KERNEL[2.0] remove /b (block)\n"}},
      {"empty lines kept", {"\n\nx\n"}, {"\n", "\n", "x\n"}},
      {"last line without its end", {"a\n", "tail"}, {"a\n", "tail"}},
      {"nothing at all", {}, {}},
      {"the longest line kept", {longest + "\n"}, {longest + "\n"}},
      {"a longer one dropped whole", {std::string(kMaxReadLine + 1, 'x'), "x\nnext\n"}, {"next\n"}},
      {"dropped also when it is the last", {"a\n", std::string(kMaxReadLine + 10, 'x')}, {"a\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    std::thread reader([&] { ReadLines(p.read_end(), [&](std::string_view l) { got.emplace_back(l); }); });
    for (const auto& w : c.writes) {
      p.Put(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate reads, mostly
    }
    p.CloseWrite();
    reader.join();
    EXPECT_EQ(got, c.want);
  }
}

// A reader waiting on an idle pipe must not hold the exit flush of every stream, which
// a reader through stdio does (its FILE stays locked in the read).
TEST(ReadLines, AReaderOnAnIdlePipeDoesNotHoldTheExitFlush) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  std::vector<std::string> got;
  std::thread reader([&] { ReadLines(p.read_end(), [&](std::string_view l) { got.emplace_back(l); }); });
  p.Put("first\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader waits again
  auto flushed = std::async(std::launch::async, [] { return std::fflush(nullptr); });
  const bool done = flushed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(done) << "fflush(nullptr) waited for the reader";
  p.Put("second\n");
  p.CloseWrite();  // ends the reader, and with it a flush that waited
  reader.join();
  EXPECT_EQ(flushed.get(), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"first\n", "second\n"}));
}

}  // namespace
}  // namespace tvl::sutils
