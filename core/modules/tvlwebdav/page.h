// The "Index of" page of a shared folder on the host, for browsers.
//
// The folder is read from a descriptor opened beneath the share's folder; every value
// on the page is escaped for HTML, and links carry percent-encoded path segments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::tvlwebdav {

inline constexpr std::string_view kErrReadDir = "无法读取目录";

// One row of the page.
struct FileInfoRow {
  std::string Name;
  std::string URL;
  std::string ModTime;
  int64_t Size = 0;
  bool IsDir = false;
};

// The page's data.
struct HTMLParams {
  std::string Path;
  std::string Breadcrumbs;  // ready HTML
  std::vector<FileInfoRow> Files;
  std::string Prefix;
  bool ShowParent = false;
};

// The links of the heading for a relative path ("/a/b": links to <prefix>/a/ and
// <prefix>/a/b/ with the texts a and b, each followed by "/").
std::string GenerateBreadcrumbs(std::string_view prefix, std::string_view rel);

// The page itself.
std::string RenderPage(const HTMLParams& p);

// Answers the page of the open folder `dirfd` (read here, not closed) for the request
// path `url_path` and the relative path `rel`. Entries are sorted by name in byte
// order, hidden ones included; an entry that cannot be described (removed meanwhile)
// is left out. An unreadable folder answers 500 "无法读取目录" and returns the error.
Status ListDirectory(web::Context& ctx, int dirfd, std::string_view url_path, std::string_view rel,
                     std::string_view prefix);

}  // namespace tvl::tvlwebdav
