// What the cloud-drive backends' tests share: a clock that moves only when the test
// says so, and copy sources of bytes in memory or of zeros of any size.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/clock.h"

namespace tvl::stratafs::netdisk::testing {

// Waits of up to `short_ms` (a provider's "try again shortly") pass at once and move
// the clock; longer ones wait for the test, which sees where its sleepers wait.
class SteppedClock : public Clock {
 public:
  explicit SteppedClock(int64_t now, int64_t short_ms = 10000) : now_(now), short_ms_(short_ms) {}
  int64_t NowMs() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool WaitUntil(int64_t deadline, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    if (deadline - now_ <= short_ms_) {
      now_ = std::max(now_, deadline);
      ++short_waits_;
      return true;
    }
    sleepers_.push_back(deadline);
    cv_.notify_all();
    bool reached = cv_.wait(lk, stop, [&] { return now_ >= deadline; });
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), deadline));
    return reached;
  }
  // How many tasks sleep right now.
  int Sleepers() {
    std::lock_guard lk(mu_);
    return static_cast<int>(sleepers_.size());
  }
  // Waits (at most 30 s) until a task sleeps until `deadline`.
  bool AwaitSleeper(int64_t deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      return std::find(sleepers_.begin(), sleepers_.end(), deadline) != sleepers_.end();
    });
  }
  void Set(int64_t now) {
    std::lock_guard lk(mu_);
    now_ = now;
    cv_.notify_all();
  }
  void Advance(int64_t ms) {
    std::lock_guard lk(mu_);
    now_ += ms;
    cv_.notify_all();
  }
  // Waits (at most `limit_ms`) until exactly `n` tasks sleep towards a time still ahead
  // (one that a Set or Advance has woken no longer counts).
  bool AwaitSleepers(int n, int64_t limit_ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] {
      return std::count_if(sleepers_.begin(), sleepers_.end(), [&](int64_t at) { return at > now_; }) == n;
    });
  }
  int ShortWaits() {
    std::lock_guard lk(mu_);
    return short_waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_;
  int64_t short_ms_;
  int short_waits_ = 0;
  std::vector<int64_t> sleepers_;
};

// A source file of bytes in memory, or of zeros of any size (nothing held); reads
// return at most `max_read` bytes.
class MemFile : public fs::File {
 public:
  explicit MemFile(std::string data) : data_(std::move(data)), size_(static_cast<int64_t>(data_.size())) {}
  static std::unique_ptr<MemFile> Zeros(int64_t size) {
    auto f = std::make_unique<MemFile>("");
    f->size_ = size;
    f->zeros_ = true;
    return f;
  }
  Status Close() override { return Ok(); }
  std::string Name() const override { return "src"; }
  Result<size_t> Read(std::span<char> buf) override {
    ++reads_;
    if (pos_ >= size_) return fs::ErrEOF();
    size_t n = std::min(buf.size(), max_read);
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
    if (zeros_) {
      std::fill_n(buf.data(), n, '\0');
    } else {
      std::copy_n(data_.data() + pos_, n, buf.data());
    }
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  Result<size_t> ReadAt(std::span<char>, int64_t) override { return Err("unused"); }
  Result<std::vector<fs::TarveFileBasicInfoV2>> Readdir(int) override { return Err("unused"); }
  Result<std::vector<std::string>> Readdirnames(int) override { return Err("unused"); }
  Result<int64_t> Seek(int64_t off, int) override { return pos_ = off; }
  Result<fs::TarveFileDetailInfoV2> Stat() override {
    fs::TarveFileDetailInfoV2 d;
    d.Name = "src";
    d.Size = size_;
    d.IsDir = dir_;
    d.Mtime = 1700000000123;
    d.Ctime = 1690000000000;
    return d;
  }
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t) override { return Err("unused"); }
  Result<size_t> Write(std::string_view) override { return Err("unused"); }
  Result<size_t> WriteAt(std::string_view, int64_t) override { return Err("unused"); }
  bool dir_ = false;
  size_t max_read = SIZE_MAX;
  int reads_ = 0;

 private:
  std::string data_;
  int64_t size_;
  int64_t pos_ = 0;
  bool zeros_ = false;
};

// Bytes of a pattern that repeats only after many blocks.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  return s;
}

}  // namespace tvl::stratafs::netdisk::testing
