// A backend file as the content source of a reply: read by position (Seek and Read,
// which every File offers), closed when serving ends.
//
// Network files (fs.h) keep one download while reads follow on from each other, so a
// whole download or one range is served with one stream: the size is the file's own
// (Seek to the end makes no request), and the first bytes read for the content-type
// sniff are kept and served again, so that the reply itself goes on from there
// without reopening at 0.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "common/content/content.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::sfsapi {

class FileSource : public content::Source {
 public:
  // Reads of this size and less at offset 0 are kept (the sniff's 512 bytes).
  static constexpr size_t kHeadKept = 4096;

  explicit FileSource(fs::FilePtr f) : f_(std::move(f)) {}
  Result<int64_t> Size() override {
    std::lock_guard lk(mu_);
    return f_->Seek(0, 2);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    std::lock_guard lk(mu_);
    if (off >= 0 && static_cast<size_t>(off) < head_.size()) {
      size_t k = std::min(n, head_.size() - static_cast<size_t>(off));
      std::memcpy(buf, head_.data() + off, k);
      return k;
    }
    if (auto s = f_->Seek(off, 0); !s) return std::unexpected(s.error());
    auto r = f_->Read(std::span<char>(buf, n));
    if (!r && fs::IsEOF(r.error())) return size_t{0};
    if (r && off == 0 && n <= kHeadKept && head_.empty()) head_.assign(buf, *r);
    return r;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (!closed_) (void)f_->Close();
    closed_ = true;
  }
  ~FileSource() override { Close(); }
  // The open host file, when the backend has one, so that a reply can be sent
  // straight from it; -1 once closed or for files without one.
  int Fd() override {
    std::lock_guard lk(mu_);
    return closed_ ? -1 : f_->HostFd();
  }

 private:
  std::mutex mu_;
  fs::FilePtr f_;
  bool closed_ = false;
  std::string head_;  // the first bytes, once read
};

}  // namespace tvl::stratafs::sfsapi
