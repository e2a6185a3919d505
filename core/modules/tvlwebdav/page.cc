/*
 * Answers an open folder as an HTML listing. ListDirectory gathers one row per entry, has
 * GenerateBreadcrumbs turn the relative path into heading links and hands both to RenderPage,
 * which builds a string and touches no disk. Rows hold plain names and percent-encoded links;
 * RenderPage does their HTML escaping, while the breadcrumbs arrive as finished HTML and are
 * inserted as they are. No state is kept between calls.
 */
#include "core/modules/tvlwebdav/page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/concurrent/blocking.h"
#include "common/sutils/path.h"
#include "core/internal/auth/pages.h"
#include "core/modules/tvlwebdav/handler.h"

namespace tvl::tvlwebdav {
namespace {

using core::auth::HTMLEscape;

constexpr std::string_view kStyle =
    "table { border-collapse: separate; border-spacing: 1.5em 0.25em; }\n"
    "h1 { padding-left: 0.3em; }\n"
    "a { text-decoration: none; color: blue; }\n"
    ".left { text-align: left; }\n"
    ".mono { font-family: monospace; }\n"
    ".mw20 { min-width: 20em; }\n";

std::string LocalTime(const struct timespec& ts) {
  struct tm tm {};
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string GenerateBreadcrumbs(std::string_view prefix, std::string_view rel) {
  std::string out, running;
  size_t pos = 0;
  // The bound includes rel.size(): for "/a/" the last turn starts at 3, where substr is still
  // valid and gives an empty segment. Empty segments are skipped, so "/" yields no links at all.
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    std::string_view seg = rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!seg.empty()) {
      running += "/";
      running += seg;
      out += fmt::format("<a href=\"{}/\">{}</a>/", HTMLEscape(EscapePath(std::string(prefix) + running)),
                         HTMLEscape(seg));
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string RenderPage(const HTMLParams& p) {
  std::string out;
  out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n";
  out += "<title>Index of " + HTMLEscape(p.Path) + "</title>\n<style>\n";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
  out += "<h1>Index of <a href=\"" + HTMLEscape(EscapePath(p.Prefix) + "/") + "\">/</a>" + p.Breadcrumbs + "</h1>\n";
  out += "<table>\n<tr><th class=\"left mw20\">Name</th><th class=\"left\">Last modified</th><th>Size</th></tr>\n";
  out += "<tr><th colspan=\"3\"><hr></th></tr>\n";
  if (p.ShowParent) {
    // ".." climbs exactly one level only while the page's own URL ends in a slash; the folder
    // links built here and in the breadcrumbs carry one.
    out += "<tr><td><a href=\"..\">Parent Directory</a></td><td>&nbsp;</td><td align=\"right\" class=\"mono\">[DIR]</td></tr>\n";
  }
  for (const auto& f : p.Files) {
    out += "<tr><td><a href=\"" + HTMLEscape(f.URL) + "\">" + HTMLEscape(f.Name) + "</a></td><td class=\"mono\">" +
           HTMLEscape(f.ModTime) + "</td><td align=\"right\" class=\"mono\">" +
           (f.IsDir ? std::string("[DIR]") : std::to_string(f.Size)) + "</td></tr>\n";
  }
  out += "<tr><th colspan=\"3\"><hr></th></tr>\n</table>\n</body>\n</html>\n";
  return out;
}

Status ListDirectory(web::Context& ctx, int dirfd, std::string_view url_path, std::string_view rel,
                     std::string_view prefix) {
  std::vector<FileInfoRow> rows;
  {
    concurrent::ScopedBlocking blocking;
    // Opening "." gives a separate descriptor with its own read position, so closedir leaves the
    // caller's dirfd open.
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      // Saved before close, which may overwrite errno. fdopendir takes over fd only when it
      // succeeds, so a failure leaves it to be closed here.
      int e = errno;
      if (fd >= 0) ::close(fd);
      ctx.String(500, std::string(kErrReadDir));
      return Err(fmt::format("{}: {}", kErrReadDir, std::strerror(e)));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int e = errno;
    if (e != 0) {
      ::closedir(d);
      ctx.String(500, std::string(kErrReadDir));
      return Err(fmt::format("{}: {}", kErrReadDir, std::strerror(e)));
    }
    // Sorted before folders get their slash: "a" comes before "a.txt", while "a/" would come after
    // it.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      // Links are described, not followed: a link to a folder appears as a plain entry with the
      // link's own size, and a dangling one is still listed.
      struct stat st {};
      // Removed since it was listed: left out.
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      FileInfoRow row;
      row.IsDir = S_ISDIR(st.st_mode);
      row.Name = n + (row.IsDir ? "/" : "");
      row.URL = EscapePath(sutils::CleanPath(std::string(url_path) + "/" + n)) + (row.IsDir ? "/" : "");
      row.ModTime = LocalTime(st.st_mtim);
      row.Size = row.IsDir ? 0 : static_cast<int64_t>(st.st_size);
      rows.push_back(std::move(row));
    }
    ::closedir(d);
  }
  // Positional initialisation, so the order must match the fields of HTMLParams.
  HTMLParams p{std::string(url_path), GenerateBreadcrumbs(prefix, rel), std::move(rows), std::string(prefix),
               rel != "/"};
  ctx.Data(200, "text/html; charset=utf-8", RenderPage(p));
  return Ok();
}

}  // namespace tvl::tvlwebdav
