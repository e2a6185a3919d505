// A backend file as the content source of a reply: read by position (Seek and Read,
// which every File offers), closed when serving ends.
#pragma once

#include <mutex>

#include "common/content/content.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::sfsapi {

class FileSource : public content::Source {
 public:
  explicit FileSource(fs::FilePtr f) : f_(std::move(f)) {}
  Result<int64_t> Size() override {
    std::lock_guard lk(mu_);
    return f_->Seek(0, 2);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    std::lock_guard lk(mu_);
    if (auto s = f_->Seek(off, 0); !s) return std::unexpected(s.error());
    auto r = f_->Read(std::span<char>(buf, n));
    if (!r && fs::IsEOF(r.error())) return size_t{0};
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
};

}  // namespace tvl::stratafs::sfsapi
