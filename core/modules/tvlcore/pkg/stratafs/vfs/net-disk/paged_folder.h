// An opened folder of a cloud drive: lists itself page by page through its backend's
// listing, following the markers. Header-only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"

namespace tvl::stratafs::netdisk {

class PagedFolder : public fs::File {
 public:
  // One page of the folder from a marker ("" the first).
  using Lister = std::function<Result<fs::DirPage>(const std::string& marker)>;
  PagedFolder(Lister list, std::string name, fs::TarveFileDetailInfoV2 info)
      : list_(std::move(list)), name_(std::move(name)), info_(std::move(info)) {}
  Status Close() override { return Ok(); }
  std::string Name() const override { return name_; }
  Result<size_t> Read(std::span<char>) override { return Err("is a directory"); }
  Result<size_t> ReadAt(std::span<char>, int64_t) override { return Err("is a directory"); }
  // The pages in order until the last; after a further page, more than `n` entries
  // (n > 0) are cut to `n` and end the listing.
  Result<std::vector<fs::TarveFileBasicInfoV2>> Readdir(int n) override {
    std::vector<fs::TarveFileBasicInfoV2> out;
    std::string marker;
    for (bool first = true; first || !marker.empty(); first = false) {
      auto page = list_(marker);
      if (!page) return std::unexpected(page.error());
      if (page->Entries.empty()) break;
      for (auto& e : page->Entries) out.push_back(std::move(e));
      if (!first && n > 0 && static_cast<int>(out.size()) > n) {
        out.resize(static_cast<size_t>(n));
        break;
      }
      marker = page->NextMarker;
    }
    return out;
  }
  Result<std::vector<std::string>> Readdirnames(int n) override {
    auto e = Readdir(n);
    if (!e) return std::unexpected(e.error());
    std::vector<std::string> names;
    for (const auto& i : *e) names.push_back(i.Name);
    return names;
  }
  Result<int64_t> Seek(int64_t, int) override { return int64_t{0}; }
  Result<fs::TarveFileDetailInfoV2> Stat() override { return info_; }
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t) override { return Err(std::string(fs::kErrWriteUnsupported)); }
  Result<size_t> Write(std::string_view) override { return Err(std::string(fs::kErrWriteUnsupported)); }
  Result<size_t> WriteAt(std::string_view, int64_t) override { return Err(std::string(fs::kErrWriteUnsupported)); }

 private:
  Lister list_;
  std::string name_;
  fs::TarveFileDetailInfoV2 info_;
};

}  // namespace tvl::stratafs::netdisk
