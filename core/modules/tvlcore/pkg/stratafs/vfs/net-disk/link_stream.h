// One download of a cloud drive's content link as the stream of a RemoteFile: the
// answer's body, read as it comes and closed with the stream. Header-only.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/curlhttp/client.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"

namespace tvl::stratafs::netdisk {

inline constexpr std::string_view kErrDownload = "文件下载失败";

class LinkStream : public fs::RemoteStream {
 public:
  explicit LinkStream(std::unique_ptr<curlhttp::Body> b) : b_(std::move(b)) {}
  ~LinkStream() override { b_->Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    auto n = b_->Read(buf);
    if (!n) return Err(std::string(kErrDownload) + ": " + n.error().msg);
    return *n;
  }

 private:
  std::unique_ptr<curlhttp::Body> b_;
};

}  // namespace tvl::stratafs::netdisk
