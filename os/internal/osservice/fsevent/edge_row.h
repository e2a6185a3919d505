// The edge row of one entry as the file-event pipeline and the repair write it, and
// the helpers that fill it from the entry's name and from the disk.
//
//   fsevent::EdgeRow r{.inode = ino, .parent = dir, .type = 1, .name = "a.jpg", ...};
//   fsevent::FillMimeType(r);                       // mime_group, mime_detail, ext, other_mime
//   fsevent::FillStatInfo(r, ugn, pool, "/a.jpg", true);   // times and size from disk
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/db/handle.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/fsevent_service.h"

namespace tvl::fsevent {

// The error that postpones an event: the tables are not yet in the state it needs.
inline constexpr std::string_view kErrFileMeta = "file meta error";
inline constexpr std::string_view kErrInodeNotMatch = "file inode not match";

struct EdgeRow {
  int64_t id = 0;
  uint64_t inode = 0;
  uint64_t parent = 0;
  uint8_t type = 0;
  std::string name;
  std::string full_path;
  std::string parent_path;
  std::string mime_group;
  std::string mime_detail;
  bool other_mime = false;
  std::string ext;
  int64_t atime = 0, mtime = 0, ctime = 0;
  int64_t length = 0;
  bool has_avatar = false;
  uint8_t ignore = 0;
};

// 2 below "/.Trash" (the path begins with it), 1 hidden (begins with "/." or its last
// element begins with "."), else 0.
uint8_t GetFileIgnoreStatus(std::string_view path);
// The folder part of a space-relative path: "/" for an entry of the root.
std::string ParentDir(std::string_view path);
// The last element of a path.
std::string BaseName(std::string_view path);
// "/" joined with the parts, cleaned.
std::string JoinRel(std::string_view dir, std::string_view name);
// The MIME type of an extension with its dot (lower case), "" when unknown: the
// built-in table first, then the system's /etc/mime.types.
std::string MimeTypeByExt(std::string_view ext);
// For a regular file: ext (lower-cased, with its dot), mime_group and mime_detail; for
// every row other_mime = the type belongs to no media type of the library's table.
void FillMimeType(EdgeRow& r);
// Reads the status of the entry at `path` below the space's real prefix (following or
// not following a link) into times and size. Nothing for an empty path. When the row
// holds an inode and the disk another, kErrInodeNotMatch (times and size set all the
// same). A failed read changes nothing and returns its error.
Status FillStatInfo(EdgeRow& r, const osentity::UserGroupNamespace& ugn, std::string_view pool, std::string_view path,
                    bool follow);
// The file type code of a mode: 1 file, 2 folder, 3 char, 4 block, 5 fifo, 6 socket,
// 7 link, else 0.
uint8_t TypeOfMode(uint32_t mode);
// Milliseconds of a timespec.
int64_t Millis(const struct timespec& ts);

// The quoted edge / node table names of a pool.
std::string EdgeTable(std::string_view pool);
std::string NodeTable(std::string_view pool);

// Reads the columns of EdgeRow (in the order of kEdgeColumns) from row r.
EdgeRow ScanEdge(const db::Rows& rows, int r);
// "id, inode, parent, type, name, ..." in the order of EdgeRow.
extern const char* const kEdgeColumns;
// Inserts the row (without id); with `on_conflict_nothing` a taken (parent, type,
// name) inserts nothing. Returns the number of rows inserted.
Result<int64_t> InsertEdge(db::Handle& h, std::string_view pool, const EdgeRow& r, bool on_conflict_nothing);

}  // namespace tvl::fsevent
