/*
 * Builds the database row of a file or folder from its name and its disk status, and maps such
 * rows to and from a pool's edge table. The fill functions change the caller's row in place:
 * FillMimeType reads type and name, and FillStatInfo compares the inode, so these are set
 * beforehand. InsertEdge then writes the row through the caller's database handle, and ScanEdge
 * turns a result line back into one by column position. The one piece of shared state is a MIME
 * table, built on first use and read-only afterwards.
 */
#include "os/internal/osservice/fsevent/edge_row.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/mime/mime.h"
#include "common/osentity/file_meta.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"

namespace tvl::fsevent {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking the byte as unsigned char matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII names would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The process's table of MIME types by extension: a built-in set, completed by the
// system's table where that has more.
const std::map<std::string, std::string, std::less<>>& MimeTypes() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // table is const afterwards, so lookups need no lock. Later edits of the system file show after
  // a restart.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> m{
        {".avif", "image/avif"},      {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},       {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"}, {".pdf", "application/pdf"}, {".png", "image/png"},
        {".svg", "image/svg+xml"},    {".wasm", "application/wasm"},         {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"}, {".mp4", "video/mp4"},
        {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"},           {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},       {".flac", "audio/flac"},               {".wav", "audio/wav"},
        {".heic", "image/heic"},      {".heif", "image/heif"},               {".tif", "image/tiff"},
        {".tiff", "image/tiff"},      {".zip", "application/zip"},           {".gz", "application/gzip"},
    };
    // When the file is missing, the first getline fails and the built-in set stands alone.
    std::ifstream f("/etc/mime.types");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      // A line holds a type and then its extensions, as in "image/jpeg jpeg jpg". The emplace
      // below keeps an existing key, so built-in entries win over the file and an earlier line
      // wins over a later one.
      if (!(ls >> type)) continue;
      while (ls >> ext) m.emplace("." + Lower(ext), type);
    }
    return m;
  }();
  return table;
}

}  // namespace

uint8_t GetFileIgnoreStatus(std::string_view path) {
  // This test has to come before the next one, because "/.Trash" also begins with "/.". Of the
  // path's elements, the first and the last count: "/a/.b" gives 1, but "/a/.b/c" gives 0.
  if (path.starts_with("/.Trash")) return 2;
  if (path.starts_with("/.")) return 1;
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.starts_with(".") ? 1 : 0;
}

std::string ParentDir(std::string_view path) {
  std::string c = sutils::CleanPath(path);
  auto slash = c.rfind('/');
  // "/a/b" gives "/a", whereas in "/a" the slash is at position 0 and cutting there would leave an
  // empty string instead of the root.
  if (slash == std::string::npos || slash == 0) return "/";
  return c.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  std::string c = sutils::CleanPath(path);
  auto slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

std::string JoinRel(std::string_view dir, std::string_view name) { return sutils::JoinPath({"/", dir, name}); }

std::string MimeTypeByExt(std::string_view ext) {
  const auto& t = MimeTypes();
  auto it = t.find(Lower(ext));
  return it == t.end() ? "" : it->second;
}

// For "A.JPG" of type 1 this sets ext ".jpg", mime_group "image" and mime_detail "jpeg". For other
// types ext and the two MIME fields keep what the row held, and other_mime becomes true.
void FillMimeType(EdgeRow& r) {
  std::string mime;
  if (r.type == 1) {
    auto dot = r.name.rfind('.');
    r.ext = dot == std::string::npos ? "" : Lower(std::string_view(r.name).substr(dot));
    mime = r.ext.empty() ? "" : MimeTypeByExt(r.ext);
    auto slash = mime.find('/');
    // The type is split when it holds exactly one slash. Parameters stay in the second half, so
    // "text/css; charset=utf-8" gives the detail "css; charset=utf-8".
    if (slash != std::string::npos && mime.find('/', slash + 1) == std::string::npos) {
      r.mime_group = mime.substr(0, slash);
      r.mime_detail = mime.substr(slash + 1);
    }
  }
  // "all" is every type's first group; a media type is any group after it.
  r.other_mime = mime.empty() || mime::MimeToMediaType(mime).size() <= 1;
}

uint8_t TypeOfMode(uint32_t mode) {
  // The format bits form one value rather than separate flags, so they are masked out and compared
  // whole: mode 0100644 leaves S_IFREG and gives 1.
  switch (mode & S_IFMT) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFCHR: return 3;
    case S_IFBLK: return 4;
    case S_IFIFO: return 5;
    case S_IFSOCK: return 6;
    case S_IFLNK: return 7;
    default: return 0;
  }
}

// Fractions of a millisecond are dropped: 12 s and 345678901 ns give 12345.
int64_t Millis(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000; }

Status FillStatInfo(EdgeRow& r, const osentity::UserGroupNamespace& ugn, std::string_view pool, std::string_view path,
                    bool follow) {
  if (path.empty()) return Ok();
  std::string real = sutils::RootPath(sutils::JoinPath({ugn.GetRealPrefix(pool), path}));
  struct stat st {};
  // With follow, a link is replaced by its target, and a link whose target is gone fails; without
  // it, the link's own times and size are read.
  int rc = follow ? ::stat(real.c_str(), &st) : ::lstat(real.c_str(), &st);
  if (rc < 0) return Err(fmt::format("stat {}: {}", real, std::strerror(errno)));
  r.atime = Millis(st.st_atim);
  r.mtime = Millis(st.st_mtim);
  r.ctime = Millis(st.st_ctim);
  r.length = st.st_size;
  // An inode of 0 in the row means unknown and matches whatever the disk has. The disk's inode is
  // not copied into the row.
  if (r.inode != 0 && r.inode != static_cast<uint64_t>(st.st_ino)) return Err(std::string(kErrInodeNotMatch));
  return Ok();
}

// A table name cannot be bound as a statement parameter, so the pool's name enters the SQL text as
// a quoted identifier.
std::string EdgeTable(std::string_view pool) {
  return db::QuoteIdent(osentity::DynamicTableName(osentity::kTableMetaEdge, pool));
}
std::string NodeTable(std::string_view pool) {
  return db::QuoteIdent(osentity::DynamicTableName(osentity::kTableMetaNode, pool));
}

// ScanEdge reads by position, from 0 for id to 16 for ignore. A new column has to be added here,
// there, and in both the column list and the values of InsertEdge.
const char* const kEdgeColumns =
    "id, inode, parent, type, name, full_path, parent_path, mime_group, mime_detail, other_mime, ext, atime, mtime, "
    "ctime, length, has_avatar, ignore";

EdgeRow ScanEdge(const db::Rows& rows, int r) {
  EdgeRow e;
  e.id = rows.Int(r, 0);
  // Inodes are stored signed; the cast brings back the 64 bits that InsertEdge wrote.
  e.inode = static_cast<uint64_t>(rows.Int(r, 1));
  e.parent = static_cast<uint64_t>(rows.Int(r, 2));
  e.type = static_cast<uint8_t>(rows.Int(r, 3));
  e.name = rows.Text(r, 4);
  e.full_path = rows.Text(r, 5);
  e.parent_path = rows.Text(r, 6);
  e.mime_group = rows.Text(r, 7);
  e.mime_detail = rows.Text(r, 8);
  e.other_mime = rows.Bool(r, 9);
  e.ext = rows.Text(r, 10);
  e.atime = rows.Int(r, 11);
  e.mtime = rows.Int(r, 12);
  e.ctime = rows.Int(r, 13);
  e.length = rows.Int(r, 14);
  e.has_avatar = rows.Bool(r, 15);
  e.ignore = static_cast<uint8_t>(rows.Int(r, 16));
  return e;
}

// The id is left to the database. With on_conflict_nothing a result of 0 is a success, so a caller
// that needs to know whether the row is new has to look at the count.
Result<int64_t> InsertEdge(db::Handle& h, std::string_view pool, const EdgeRow& r, bool on_conflict_nothing) {
  std::string sql = fmt::format(
      "INSERT INTO {} (inode, parent, type, name, full_path, parent_path, mime_group, mime_detail, other_mime, ext, "
      "atime, mtime, ctime, length, has_avatar, ignore) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?){}",
      EdgeTable(pool), on_conflict_nothing ? " ON CONFLICT DO NOTHING" : "");
  return h.Exec(sql, {int64_t(r.inode), int64_t(r.parent), int64_t(r.type), r.name, r.full_path, r.parent_path,
                      r.mime_group, r.mime_detail, r.other_mime, r.ext, r.atime, r.mtime, r.ctime, r.length,
                      r.has_avatar, int64_t(r.ignore)});
}

}  // namespace tvl::fsevent
