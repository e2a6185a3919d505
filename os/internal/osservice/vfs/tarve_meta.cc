/*
 * Answers questions about a space's file metadata by building PostgreSQL text with bound values
 * and running it through Exec, which checks the service and the pool name first. Listing,
 * streaming and counting take their WHERE part from Conditions, and the first two also share
 * OrderClause. Rows are read by column position, so the column lists and the Read functions must
 * change together; SetUFI then derives the identifiers from the paths. Edge, node and trash rows
 * are tied by inode number. Only PathToInode looks at the real files; the other lookups trust the
 * tables.
 */
#include "os/internal/osservice/vfs/tarve_meta.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "common/db/handle.h"
#include "common/log/log.h"
#include "common/mime/mime.h"
#include "common/sutils/path.h"
#include "os/internal/osservice/vfs/tarve_fs.h"
#include "os/internal/pkg/localmodel/usermodel.h"

namespace tvl::vfs {

using osentity::FileListOptions;
using osentity::TarveFileBasicInfoV2;
using osentity::TarveFileDetailInfoV2;

namespace {

// ReadBasic reads these columns by position, 0 to 11, so their order is a contract with it. The
// trailing space matters too, for the queries are formatted as "SELECT {}FROM". The aliases size
// and mime are names that OrderClause can sort by.
constexpr std::string_view kBasicCols =
    "inode, name, type, CASE WHEN type = 2 THEN TRUE ELSE FALSE END AS is_dir, parent_path, full_path, "
    "concat(mime_group, '/', mime_detail) as mime, atime, mtime, ctime, length as size, has_avatar ";
// Columns 0 to 11 repeat the basic list in the same order, since ReadDetail hands them to
// ReadBasic; 12 to 15 come from the node table. The prefixes keep inode unambiguous, as both
// joined tables have that column.
constexpr std::string_view kDetailCols =
    "e.inode, e.name, e.type, CASE WHEN e.type = 2 THEN TRUE ELSE FALSE END AS is_dir, e.parent_path, e.full_path, "
    "concat(e.mime_group, '/', e.mime_detail) as mime, e.atime, e.mtime, e.ctime, e.length as size, e.has_avatar, "
    "n.hash1, n.hash2, n.hash3, n.owner_username as owner ";
// Rows taken per FETCH while streaming. It bounds how many rows are held at once, and a shorter
// batch tells the loop that the cursor is at its end.
constexpr int kFetchBatch = 256;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A PostgreSQL array literal of texts: {"a","b\"c"}.
std::string TextArray(const std::vector<std::string>& v) {
  // Quoting each element keeps commas, braces and the word NULL as plain text, so only the quote
  // and the backslash need an escape. An empty list gives "{}", and "= ANY" of that matches no
  // row.
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Digits need no quoting: 7 and 42 give "{7,42}", which the queries cast to bigint[].
std::string IntArray(const std::vector<uint64_t>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "}";
}

// Assigns its fields anew for each row because the stream reuses one record, where a skipped field
// would show the value of the row before. The two identifiers are emptied for the same reason, and
// SetUFI must run afterwards to fill them.
void ReadBasic(const db::Rows& r, int i, TarveFileBasicInfoV2& rec) {
  rec.Id = static_cast<uint64_t>(r.Int(i, 0));
  rec.Name = r.Text(i, 1);
  rec.Type = static_cast<uint8_t>(r.Int(i, 2));
  rec.IsDir = r.Bool(i, 3);
  rec.ParentPath = r.Text(i, 4);
  rec.FullPath = r.Text(i, 5);
  rec.Mime = r.Text(i, 6);
  rec.Atime = r.Int(i, 7);
  rec.Mtime = r.Int(i, 8);
  rec.Ctime = r.Int(i, 9);
  rec.Size = r.Int(i, 10);
  rec.HasAvatar = r.Bool(i, 11);
  rec.UFI.clear();
  rec.PUFI.clear();
}

void ReadDetail(const db::Rows& r, int i, TarveFileDetailInfoV2& rec) {
  ReadBasic(r, i, rec);
  rec.Hash1 = r.Text(i, 12);
  rec.Hash2 = r.Text(i, 13);
  rec.Hash3 = r.Text(i, 14);
  rec.Owner = r.Text(i, 15);
}

// JSON null becomes SQL NULL. Arrays and objects are an error, which makes UpdateCols give up
// before it reaches the database.
Result<db::Value> ToValue(const nlohmann::json& j) {
  if (j.is_null()) return db::Value(nullptr);
  if (j.is_boolean()) return db::Value(j.get<bool>());
  if (j.is_number_integer()) return db::Value(j.get<int64_t>());
  if (j.is_number_unsigned()) return db::Value(static_cast<int64_t>(j.get<uint64_t>()));
  if (j.is_number_float()) return db::Value(j.get<double>());
  if (j.is_string()) return db::Value(j.get<std::string>());
  return std::unexpected(Error("unsupported column value"));
}

}  // namespace

// The backslash is PostgreSQL's default LIKE escape, so the patterns need no ESCAPE clause. "a_b%"
// becomes "a\_b\%". A backslash in the text is doubled as well, or it would act on the character
// after it.
std::string LikeEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// The three table names are picked by position, so PoolTableNames must keep the order edge, node,
// trash.
std::string TarveMeta::EdgeTable() const { return usermodel::PoolTableNames(PoolName)[0]; }
std::string TarveMeta::NodeTable() const { return usermodel::PoolTableNames(PoolName)[1]; }
std::string TarveMeta::TrashTable() const { return usermodel::PoolTableNames(PoolName)[2]; }

// The pool name becomes part of table names, which cannot be bound as values, so it is validated
// before the callback runs; an empty name skips that check. Callers capture their results by
// reference and may use them only when the returned status is good.
Status TarveMeta::Exec(const std::function<Status(db::Handle&)>& fn) const {
  if (!RDBService) return std::unexpected(Error("RDB: pool not init"));
  if (!PoolName.empty()) {
    if (auto st = osentity::ValidatePoolName(PoolName); !st) return st;
  }
  return RDBService->Exec(UGN, fn);
}

void TarveMeta::SetUFI(TarveFileBasicInfoV2& rec) const {
  // A session without pool name works on the system pool; its identifiers name it.
  std::string prefix = "/ufi/pool-meta/" + (PoolName.empty() ? std::string("syspool") : PoolName);
  // With pool "tank", full path "/a/b.txt" and parent "/a", UFI is "/ufi/pool-meta/tank/a/b.txt"
  // and PUFI is "/ufi/pool-meta/tank/a". For an entry directly under the root, PUFI is the bare
  // prefix without a trailing slash.
  rec.UFI = prefix + rec.FullPath;
  rec.PUFI = rec.ParentPath == "/" || rec.ParentPath.empty() ? prefix : prefix + rec.ParentPath;
}

namespace {

// Condition text and values grow side by side: binding is by position, so each placeholder added
// to sql needs its value pushed to params in the same order. Conditions are joined with "and" and
// get no parentheses, so one that contains "or" must bring its own.
struct Where {
  std::string sql;
  db::Params params;
  void Add(std::string cond) {
    sql += sql.empty() ? "WHERE " : " and ";
    sql += cond;
  }
};

}  // namespace

// The listing conditions; `count` selects the count's own name and type rules.
static Where Conditions(const TarveMeta& m, const FileListOptions& o, bool count) {
  // Runs no SQL itself, but may lstat the parent folder through PathToInode. Callers build the
  // filter once, before Exec, and reuse its text and values inside.
  Where w;
  if (!o.SearchAll) {
    if (o.Recursion) {
      std::string pattern;
      if (!o.ParentPath.empty()) {
        // "/a_b" gives the pattern "/a\_b/%": the folder's own row does not match, nor does a
        // sibling "/a_bc". For "/" the base is dropped, because "//%" would match no cleaned path.
        std::string base = CleanRooted(o.ParentPath);
        pattern = LikeEscape(base == "/" ? "" : base) + "/%";
      } else {
        pattern = "%";
      }
      w.Add("full_path like ?");
      w.params.emplace_back(pattern);
    } else {
      // A given inode wins over the path. Otherwise the path is looked up on disk, and a failed
      // lookup leaves 0, so the query runs with parent = 0 and no error is reported.
      uint64_t parent = o.ParentInode;
      if (parent == 0) parent = m.PathToInode(o.ParentPath).value_or(0);
      w.Add("parent = ?");
      w.params.emplace_back(static_cast<int64_t>(parent));
    }
  }
  if (!o.NameSearch.empty()) {
    w.Add("name like ?");
    // For "rep" a count matches names that begin with it ("rep%"), a listing names that contain it
    // ("%rep%"). CountFileInfos can therefore differ from the total of GetFileInfos for the same
    // options.
    w.params.emplace_back(count ? o.NameSearch + "%" : "%" + o.NameSearch + "%");
  }
  if (!o.MediaType.empty()) {
    if (o.MediaType == "other") {
      w.Add("other_mime = ? and type = ?");
      w.params.emplace_back(true);
      w.params.emplace_back(int64_t{1});
    } else if (o.MediaType != "all") {
      // A media type stands for a set of mime groups and, when the table lists some, a set of
      // details that must match as well. "all" or a name missing from the table adds no condition.
      // MimeGroup and MimeDetail are read only when MediaType is empty.
      const auto& table = mime::MimeTable();
      if (auto it = table.find(o.MediaType); it != table.end()) {
        w.Add("mime_group = ANY(?::text[])");
        w.params.emplace_back(TextArray(it->second.MimeGroups));
        if (!it->second.MimeDetails.empty()) {
          w.Add("mime_detail = ANY(?::text[])");
          w.params.emplace_back(TextArray({it->second.MimeDetails.begin(), it->second.MimeDetails.end()}));
        }
      }
    }
  } else {
    if (!o.MimeGroup.empty()) {
      w.Add("mime_group = ?");
      w.params.emplace_back(o.MimeGroup);
    }
    if (!o.MimeDetail.empty()) {
      w.Add("mime_detail = ?");
      w.params.emplace_back(o.MimeDetail);
    }
  }
  if (!o.Exts.empty()) {
    w.Add("ext = ANY(?::text[])");
    w.params.emplace_back(TextArray(o.Exts));
  }
  // In a listing, a media type or mime group switches the folder and file flags off; a count
  // applies them regardless. OnlyDir wins when both are set.
  if (count || (o.MediaType.empty() && o.MimeGroup.empty())) {
    if (o.OnlyDir) {
      w.Add("type = ?");
      w.params.emplace_back(int64_t{2});
    } else if (o.OnlyFile) {
      w.Add("type = ?");
      w.params.emplace_back(int64_t{1});
    }
  }
  if (o.ShowHidden) w.Add("\"ignore\" in (0, 1)");
  else w.Add("\"ignore\" = 0");
  return w;
}

// The sort column goes into the SQL text and cannot be bound, so only names on the allowed list
// get through; anything else sorts by name ascending, whatever OrderASC says. "type DESC" puts
// folders (2) before files (1). OrderBy "size" without OrderASC gives " ORDER BY type DESC, size
// DESC, inode ASC, id ASC".
static std::string OrderClause(const FileListOptions& o) {
  std::string out = " ORDER BY ";
  if (!o.OnlyFile && !o.OnlyDir) out += "type DESC, ";
  static const std::vector<std::string> allowed = {"name", "size", "mime", "atime", "mtime"};
  bool known = std::find(allowed.begin(), allowed.end(), o.OrderBy) != allowed.end();
  if (known) out += o.OrderBy + (o.OrderASC ? " ASC" : " DESC");
  else out += "name ASC";
  // A stable order for paging through rows that tie.
  return out + ", inode ASC, id ASC";
}

// Count and page use the same WHERE text and values, so the total describes the set being paged.
// If the page query fails after a good count, the count is dropped too.
std::pair<int64_t, std::vector<TarveFileBasicInfoV2>> TarveMeta::GetFileInfos(const FileListOptions& o) const {
  int64_t total = 0;
  std::vector<TarveFileBasicInfoV2> out;
  Where cw = Conditions(*this, o, false);
  auto st = Exec([&](db::Handle& h) -> Status {
    auto c = h.Query(fmt::format("SELECT count(*) FROM {} {}", db::QuoteIdent(EdgeTable()), cw.sql), cw.params);
    if (!c) return std::unexpected(c.error());
    total = c->Int(0, 0);
    if (total == 0 || o.PageSize <= 0) return {};
    // Pages start at 1: page 3 of 50 skips (3 - 1) * 50 = 100 rows. Page 0 would give -50, which
    // PostgreSQL refuses as an OFFSET, so it is raised to 0 and shows the first page.
    int64_t offset = (o.Page - 1) * o.PageSize;
    if (offset < 0) offset = 0;
    db::Params p = cw.params;
    // Offset goes before page size, and both after the filter values, to match the order of the
    // placeholders.
    p.emplace_back(offset);
    p.emplace_back(o.PageSize);
    auto rows = h.Query(fmt::format("SELECT {}FROM {} {}{} OFFSET ? LIMIT ?", kBasicCols, db::QuoteIdent(EdgeTable()), cw.sql, OrderClause(o)), p);
    if (!rows) {
      TVL_LOGE("GetFileInfos err: {}", rows.error().msg);
      return std::unexpected(rows.error());
    }
    out.resize(rows->Size());
    for (int i = 0; i < rows->Size(); ++i) {
      ReadBasic(*rows, i, out[i]);
      SetUFI(out[i]);
    }
    return {};
  });
  if (!st) return {0, {}};
  return {total, std::move(out)};
}

// Pulls a database cursor in batches, so a large listing is not held in memory whole. A cursor
// declared without WITH HOLD ends with its transaction, so DECLARE and the FETCH calls must stay
// inside one Exec. Skip and Limit are added only when positive, with their values after those of
// the filter.
Status TarveMeta::StreamGetFileInfos(const FileListOptions& o, const StreamSink& sink) const {
  Where w = Conditions(*this, o, false);
  std::string sql = fmt::format("DECLARE tvl_listing NO SCROLL CURSOR FOR SELECT {}FROM {} {}{}", kBasicCols, db::QuoteIdent(EdgeTable()), w.sql, OrderClause(o));
  if (o.Skip > 0) {
    sql += " OFFSET ?";
    w.params.emplace_back(o.Skip);
  }
  if (o.Limit > 0) {
    sql += " LIMIT ?";
    w.params.emplace_back(o.Limit);
  }
  return Exec([&](db::Handle& h) -> Status {
    if (auto d = h.Exec(sql, w.params); !d) return std::unexpected(d.error());
    TarveFileBasicInfoV2 rec;  // one record for every row
    std::string line;
    for (;;) {
      // Asked before the FETCH as well as for each row, so no further batch is queried for a
      // client that has left. An unset gone counts as still there.
      if (sink.gone && sink.gone()) return {};
      auto rows = h.Query(fmt::format("FETCH {} FROM tvl_listing", kFetchBatch));
      if (!rows) {
        TVL_LOGE("StreamGetFileInfos err: {}", rows.error().msg);
        return std::unexpected(rows.error());
      }
      for (int i = 0; i < rows->Size(); ++i) {
        if (sink.gone && sink.gone()) return {};
        ReadBasic(*rows, i, rec);
        SetUFI(rec);
        // Without the replace handler, dump throws on text that is not valid UTF-8, and one odd
        // name would break off the stream. Each record is one line of JSON.
        line = nlohmann::json(rec).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        line += '\n';
        if (!sink.write(line)) return {};  // the client went away: end quietly
      }
      // 600 rows arrive as 256, 256 and 88, and the short batch ends the loop. With exactly 512
      // rows, a third FETCH returns none and ends it.
      if (rows->Size() < kFetchBatch) break;
    }
    return {};
  });
}

// Returns 0 for a failed query as well as for no match, so a caller cannot tell them apart.
int64_t TarveMeta::CountFileInfos(const FileListOptions& o) const {
  int64_t n = 0;
  Where w = Conditions(*this, o, true);
  auto st = Exec([&](db::Handle& h) -> Status {
    auto c = h.Query(fmt::format("SELECT count(*) FROM {} {}", db::QuoteIdent(EdgeTable()), w.sql), w.params);
    if (!c) return std::unexpected(c.error());
    n = c->Int(0, 0);
    return {};
  });
  return st ? n : 0;
}

namespace {
// Shared body of the lookups by inode and by path: cond is fixed text with one placeholder, v its
// value. The LEFT JOIN keeps an edge row that has no node row. When several edge rows match, the
// lowest id wins, so repeated calls agree. The caller passes exec in because TarveMeta::Exec is
// private.
template <class Self>
Result<TarveFileDetailInfoV2> Detail(const Self& m, std::string_view cond, const db::Value& v,
                                      const std::function<Status(const std::function<Status(db::Handle&)>&)>& exec) {
  TarveFileDetailInfoV2 rec;
  auto st = exec([&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT {}FROM {} e LEFT JOIN {} n ON e.inode = n.inode WHERE {} ORDER BY e.id LIMIT 1", kDetailCols,
                                    db::QuoteIdent(m.EdgeTable()), db::QuoteIdent(m.NodeTable()), cond),
                        {v});
    if (!rows) return std::unexpected(rows.error());
    if (rows->Empty()) return std::unexpected(Error(std::string(kErrRecordNotFound)));
    ReadDetail(*rows, 0, rec);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  m.SetUFI(rec);
  return rec;
}
}  // namespace

Result<TarveFileDetailInfoV2> TarveMeta::GetFileInfoByInode(uint64_t inode) const {
  return Detail(*this, "e.inode = ?", db::Value(static_cast<int64_t>(inode)), [this](auto& fn) { return Exec(fn); });
}

// The path is cleaned first because the match is exact: "/a/../b" has to become "/b" to find its
// row.
Result<TarveFileDetailInfoV2> TarveMeta::GetFileInfoByPath(std::string_view path) const {
  return Detail(*this, "e.full_path = ?", db::Value(CleanRooted(path)), [this](auto& fn) { return Exec(fn); });
}

// Do not pair the result with the input by index: the query sets no order, unknown inodes are
// simply absent, and an inode with several edge rows appears once for each. An empty list returns
// without a query.
Result<std::vector<TarveFileBasicInfoV2>> TarveMeta::GetFileInfosByInodes(const std::vector<uint64_t>& inodes) const {
  std::vector<TarveFileBasicInfoV2> out;
  if (inodes.empty()) return out;
  auto st = Exec([&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT {}FROM {} WHERE inode = ANY(?::bigint[])", kBasicCols, db::QuoteIdent(EdgeTable())), {IntArray(inodes)});
    if (!rows) return std::unexpected(rows.error());
    out.resize(rows->Size());
    for (int i = 0; i < rows->Size(); ++i) {
      ReadBasic(*rows, i, out[i]);
      SetUFI(out[i]);
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// For an inode with several edge rows the last one read replaces the earlier ones. Inodes that
// were not found have no entry.
Result<std::map<uint64_t, TarveFileBasicInfoV2>> TarveMeta::GetFileInfosMapByInodes(const std::vector<uint64_t>& inodes) const {
  auto list = GetFileInfosByInodes(inodes);
  if (!list) return std::unexpected(list.error());
  std::map<uint64_t, TarveFileBasicInfoV2> out;
  for (auto& r : *list) out[r.Id] = std::move(r);
  return out;
}

// Looks up the folder's path, then matches by prefix, so files at any depth are returned, not just
// direct children. Folders and rows with a nonzero "ignore" are left out. An unknown inode is an
// error, a folder without files an empty list.
Result<std::vector<std::string>> TarveMeta::GetSubDirFilePathsByDirInode(uint64_t inode) const {
  std::vector<std::string> out;
  auto st = Exec([&](db::Handle& h) -> Status {
    auto dir = h.Query(fmt::format("SELECT full_path FROM {} WHERE inode = ? ORDER BY id LIMIT 1", db::QuoteIdent(EdgeTable())), {static_cast<int64_t>(inode)});
    if (!dir) return std::unexpected(dir.error());
    if (dir->Empty()) return std::unexpected(Error(std::string(kErrRecordNotFound)));
    std::string pattern = LikeEscape(dir->Text(0, 0)) + "/%";
    auto rows = h.Query(fmt::format("SELECT full_path FROM {} WHERE \"ignore\" = 0 and type = 1 and full_path like ?", db::QuoteIdent(EdgeTable())), {pattern});
    if (!rows) return std::unexpected(rows.error());
    for (int i = 0; i < rows->Size(); ++i) out.push_back(rows->Text(i, 0));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// A failed query also answers false, so false does not prove that the inode is absent.
bool TarveMeta::InodeExist(uint64_t inode) const {
  bool found = false;
  auto st = Exec([&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT 1 FROM {} WHERE inode = ? LIMIT 1", db::QuoteIdent(EdgeTable())), {static_cast<int64_t>(inode)});
    if (!rows) return std::unexpected(rows.error());
    found = !rows->Empty();
    return {};
  });
  return st && found;
}

// Asks the file system rather than the edge table, so it works for a file that has no row yet. The
// root is tested again after cleaning, since "/a/.." only then becomes "/". Lstat gives a final
// symbolic link its own inode, not its target's.
Result<uint64_t> TarveMeta::PathToInode(std::string_view path) const {
  if (path == "." || path == "/") return RootIno;
  TarveFS fs(UGN, PoolName);
  std::string c = CleanRooted(path);
  if (c == "/") return RootIno;
  auto st = fs.Lstat(c);
  if (!st) return std::unexpected(st.error());
  if (st->st_ino == 0) return std::unexpected(Error("get inode err"));
  return static_cast<uint64_t>(st->st_ino);
}

// Reads the edge table, so unlike PathToInode it knows only files that have a row. A row with an
// empty full_path counts as success and yields "/".
std::pair<std::string, Status> TarveMeta::InodeToPath(uint64_t inode) const {
  if (inode == RootIno) return {"/", {}};
  std::string path = "/";
  auto st = Exec([&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT full_path FROM {} WHERE inode = ? ORDER BY id LIMIT 1", db::QuoteIdent(EdgeTable())), {static_cast<int64_t>(inode)});
    if (!rows) return std::unexpected(rows.error());
    if (rows->Empty()) return std::unexpected(Error(std::string(kErrRecordNotFound)));
    if (!rows->Text(0, 0).empty()) path = rows->Text(0, 0);
    return {};
  });
  if (!st) return {"/", st};
  return {path, {}};
}

namespace {
// Checks and converts all columns before calling exec, so one bad column means nothing is written.
// Names go into the SQL text and must exist in the table definition; inode is refused because rows
// are found and joined by it. {"atime": 5, "name": "x"} sets both columns with the values 5, "x"
// and last the inode. Updating an inode without a row succeeds.
Status UpdateCols(const db::TableDef& def, const std::string& table, uint64_t inode, const std::map<std::string, nlohmann::json>& cols,
                  const std::function<Status(const std::function<Status(db::Handle&)>&)>& exec) {
  if (cols.empty()) return {};
  std::string set;
  db::Params p;
  for (const auto& [name, value] : cols) {
    if (!def.Find(name) || name == "id" || name == "inode") return std::unexpected(Error(fmt::format("unknown column {}", name)));
    auto v = ToValue(value);
    if (!v) return std::unexpected(v.error());
    set += (set.empty() ? "" : ", ") + db::QuoteIdent(name) + " = ?";
    p.push_back(*v);
  }
  p.emplace_back(static_cast<int64_t>(inode));
  return exec([&](db::Handle& h) -> Status {
    auto r = h.Exec(fmt::format("UPDATE {} SET {} WHERE inode = ?", db::QuoteIdent(table), set), p);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}
}  // namespace

Status TarveMeta::UpdateFileBasicInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const {
  return UpdateCols(usermodel::EdgeDef().Def(), EdgeTable(), inode, cols, [this](auto& fn) { return Exec(fn); });
}

Status TarveMeta::UpdateFileDetailInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const {
  return UpdateCols(usermodel::NodeDef().Def(), NodeTable(), inode, cols, [this](auto& fn) { return Exec(fn); });
}

// Goes from path to inode and deletes by inode in both tables, so other edge rows of the same
// inode disappear too. A path without a row is success, which makes a repeated call harmless.
Status TarveMeta::DeleteFileInfoByPath(std::string_view path) const {
  std::string c = CleanRooted(path);
  return Exec([&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT inode FROM {} WHERE full_path = ? ORDER BY id LIMIT 1", db::QuoteIdent(EdgeTable())), {c});
    if (!rows) return std::unexpected(rows.error());
    if (rows->Empty()) return {};
    db::Value ino = rows->Int(0, 0);
    if (auto r = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ?", db::QuoteIdent(EdgeTable())), {ino}); !r) return std::unexpected(r.error());
    if (auto r = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ?", db::QuoteIdent(NodeTable())), {ino}); !r) return std::unexpected(r.error());
    return {};
  });
}

// Wildcards in the pattern stay active, so a caller must escape a literal "%" or "_" in a folder
// name. The inodes are collected before the deletes because, once the edge rows are gone, nothing
// here leads from the path to the node rows.
Status TarveMeta::DeleteFileInfosByPath(std::string_view pattern) const {
  std::string c = CleanRooted(pattern);
  return Exec([&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT DISTINCT inode FROM {} WHERE full_path like ?", db::QuoteIdent(EdgeTable())), {c});
    if (!rows) return std::unexpected(rows.error());
    if (rows->Empty()) return {};
    std::vector<uint64_t> inodes;
    for (int i = 0; i < rows->Size(); ++i) inodes.push_back(static_cast<uint64_t>(rows->Int(i, 0)));
    db::Value arr = IntArray(inodes);
    if (auto r = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ANY(?::bigint[])", db::QuoteIdent(EdgeTable())), {arr}); !r) return std::unexpected(r.error());
    if (auto r = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ANY(?::bigint[])", db::QuoteIdent(NodeTable())), {arr}); !r) return std::unexpected(r.error());
    return {};
  });
}

// Trashing an inode that already has a row rewrites its path and updated_at but keeps created_at.
// TruncateTrashFileInfo compares updated_at, so a fresh save also protects an old row.
Status TarveMeta::SaveTrashFileInfo(uint64_t inode, std::string_view last_full_path) const {
  return Exec([&](db::Handle& h) -> Status {
    const std::string t = db::QuoteIdent(TrashTable());
    int64_t now = NowMs();
    auto rows = h.Query(fmt::format("SELECT id FROM {} WHERE inode = ? ORDER BY id LIMIT 1", t), {static_cast<int64_t>(inode)});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->Empty()) {
      auto r = h.Exec(fmt::format("UPDATE {} SET inode = ?, last_full_path = ?, updated_at = ? WHERE id = ?", t),
                      {static_cast<int64_t>(inode), std::string(last_full_path), now, rows->Int(0, 0)});
      if (!r) return std::unexpected(r.error());
      return {};
    }
    auto r = h.Exec(fmt::format("INSERT INTO {} (created_at, updated_at, inode, last_full_path) VALUES (?, ?, ?, ?)", t),
                    {now, now, static_cast<int64_t>(inode), std::string(last_full_path)});
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// The status is dropped on purpose of the return type: no row and a failed query both give an
// empty optional.
std::optional<osentity::TarveTrash> TarveMeta::GetTrashFileInfo(uint64_t inode) const {
  std::optional<osentity::TarveTrash> out;
  (void)Exec([&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT id, created_at, updated_at, inode, last_full_path FROM {} WHERE inode = ? ORDER BY id LIMIT 1",
                                    db::QuoteIdent(TrashTable())),
                        {static_cast<int64_t>(inode)});
    if (!rows) return std::unexpected(rows.error());
    if (rows->Empty()) return {};
    osentity::TarveTrash t;
    t.ID = static_cast<uint64_t>(rows->Int(0, 0));
    t.CreatedAt = rows->Int(0, 1);
    t.UpdatedAt = rows->Int(0, 2);
    t.Inode = static_cast<uint64_t>(rows->Int(0, 3));
    t.LastFullPath = rows->Text(0, 4);
    out = std::move(t);
    return {};
  });
  return out;
}

Status TarveMeta::DeleteTrashFileInfo(uint64_t inode) const {
  return Exec([&](db::Handle& h) -> Status {
    auto r = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ?", db::QuoteIdent(TrashTable())), {static_cast<int64_t>(inode)});
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// The comparison is strict: with 1000, a row written at 1000 stays and one at 999 goes. Zero or a
// negative time empties the whole table.
Status TarveMeta::TruncateTrashFileInfo(int64_t before_ms) const {
  return Exec([&](db::Handle& h) -> Status {
    auto r = before_ms > 0 ? h.Exec(fmt::format("DELETE FROM {} WHERE updated_at < ?", db::QuoteIdent(TrashTable())), {before_ms})
                           : h.Exec("TRUNCATE TABLE " + db::QuoteIdent(TrashTable()));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace tvl::vfs
