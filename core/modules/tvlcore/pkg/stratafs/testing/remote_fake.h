// A network file over bytes in memory that counts its downloads: what a cloud-drive
// backend's file does, for tests of the streaming contract (fs/remote_file.h) and
// of what reads files through it (downloads, ranges, copies).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"

namespace tvl::stratafs::testing {

// The downloads a set of files opened: offset and length (-1 = to the end) of each.
struct StreamLog {
  struct Open {
    int64_t offset;
    int64_t length;
    bool operator==(const Open&) const = default;
  };
  std::mutex mu;
  std::vector<Open> opens;
  // A download ends after this many bytes (0: never early), as a provider's window.
  size_t window = 0;
  std::vector<Open> Opens() {
    std::lock_guard lk(mu);
    return opens;
  }
  void Clear() {
    std::lock_guard lk(mu);
    opens.clear();
  }
};

class CountingRemoteFile : public fs::RemoteFile {
 public:
  CountingRemoteFile(std::string name, std::shared_ptr<const std::string> content, std::shared_ptr<StreamLog> log)
      : fs::RemoteFile(Info(name, content->size())), content_(std::move(content)), log_(std::move(log)) {}

  Result<std::unique_ptr<fs::RemoteStream>> OpenStream(int64_t offset, std::optional<int64_t> length) override {
    size_t window;
    {
      std::lock_guard lk(log_->mu);
      log_->opens.push_back({offset, length.value_or(-1)});
      window = log_->window;
    }
    size_t end = length ? static_cast<size_t>(offset + *length) : content_->size();
    if (window > 0) end = std::min(end, static_cast<size_t>(offset) + window);
    return std::unique_ptr<fs::RemoteStream>(std::make_unique<Stream>(content_, static_cast<size_t>(offset), end));
  }

 private:
  static fs::TarveFileDetailInfoV2 Info(const std::string& name, size_t size) {
    fs::TarveFileDetailInfoV2 d;
    d.Name = name;
    d.Size = static_cast<int64_t>(size);
    d.Type = 1;
    return d;
  }
  class Stream : public fs::RemoteStream {
   public:
    Stream(std::shared_ptr<const std::string> c, size_t pos, size_t end) : c_(std::move(c)), pos_(pos), end_(end) {}
    Result<size_t> Read(std::span<char> buf) override {
      // Small pieces, as a network read gives them.
      size_t n = std::min({buf.size(), end_ - pos_, size_t{1000}});
      std::copy_n(c_->data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }

   private:
    std::shared_ptr<const std::string> c_;
    size_t pos_, end_;
  };
  std::shared_ptr<const std::string> content_;
  std::shared_ptr<StreamLog> log_;
};

}  // namespace tvl::stratafs::testing
