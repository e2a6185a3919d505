/*
 * Runs a Session's file listing, lookup, update, delete, trash and streaming calls against a real
 * PostgreSQL sandbox. The suite starts the server and migrates the tables once, and each test then
 * empties the tables it shares with the others and inserts the same tree of rows. Folder rows
 * carry the inodes of real directories, while file rows have made-up inodes and nothing on disk,
 * so the expected results come from the tables. Tests change rows in two ways: through the session
 * under test, and through raw SQL when they need a state the session calls would not give.
 */
#include "os/internal/osservice/vfs/tarve_meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "common/db/testing/pg_env.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"
#include "common/sutils/root.h"

namespace tvl::vfs {
namespace {

namespace fs = std::filesystem;
using osentity::FileListOptions;
using osservice::PgSettings;
using osservice::PostgresqlHandler;

// One edge row to insert. Rows are written as positional lists, so the order of the fields
// matters, and trailing fields left out keep these defaults. In the fixture, ignore is 0 for plain
// rows, 1 for rows a listing gives just with ShowHidden, and 2 for a row inside the trash, which
// stays out even then.
struct Row {
  uint64_t inode = 0, parent = 0;
  int type = 1;
  std::string full_path, mime_group, mime_detail, ext;
  bool other = false;
  int64_t size = 0;
  int ignore = 0;
};

// One PostgreSQL cluster behind PgBouncer for the whole suite, the space schema of
// alice/main with the tables of the system pool and of pool "pool-a1b", and a small
// fixture tree whose folder names hold "_" and "%" beside a look-alike name.
class MetaFixture : public ::testing::Test {
 protected:
  // A failure here is kept in error_ instead of being asserted, and SetUp then fails each test
  // with that text. If the connection fails, the migrations are skipped, since they need a working
  // server.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name back into its argument, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/tvl-meta-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    PgSettings s = osservice::testing::SandboxPgSettings(root_);
    rdb_ = std::make_shared<PostgresqlHandler>(nullptr, nullptr, s);
    auto st = rdb_->CheckServerStateAndConnect();
    if (!st) {
      error_ = st.error().msg;
      return;
    }
    // The empty name stands for the system pool. Both pools are tried even if the first one fails,
    // and error_ then holds the message of the last failure.
    for (auto pool : {"", "pool-a1b"}) {
      if (auto m = rdb_->MigrateUserSchema(ugn_, pool); !m) error_ = m.error().msg;
    }
  }
  // The server is stopped before scoped_root_ goes, because the cluster was set up under that
  // root. rdb_ is null if setup never got as far as making it.
  static void TearDownTestSuite() {
    if (rdb_) {
      (void)rdb_->Destroy();
      rdb_->StopServer();
    }
    rdb_.reset();
    scoped_root_.reset();
  }

  // Puts directories and rows back to a known state before each test. The directories must exist
  // before Ino can read their inodes, and the inodes must be known before the rows that use them
  // as inode or parent are inserted.
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    space_ = fs::path(root_) / "home/alice/main/syspool";
    fs::remove_all(space_);
    for (auto d : {"a_b/sub", "a%b", "axb"}) fs::create_directories(space_ / d);
    handler_ = std::make_shared<TvlFSHandler>(rdb_);
    auto s = handler_->GetSession(ugn_, "");
    ASSERT_TRUE(s);
    s_ = *s;
    Exec("DELETE FROM tarve_meta_edge");
    Exec("DELETE FROM tarve_meta_node");
    Exec("DELETE FROM tarve_meta_trash");
    // The hyphen in the pool name makes the quotes necessary. Of this pool's tables just the edge
    // table is emptied, as it is the one the tests insert into.
    Exec("DELETE FROM \"tarve_meta_edge_pool-a1b\"");
    root_ino_ = s_->RootIno();
    A_ = Ino("a_b");
    P_ = Ino("a%b");
    X_ = Ino("axb");
    S_ = Ino("a_b/sub");
    const uint64_t R = root_ino_;
    // Names and sizes are picked so that a wrong filter shows. As a LIKE pattern "/a_b/" would
    // also match "/axb/", and "/a%b/" would match both "/a_b/" and "/axb/", so a prefix that is
    // not escaped brings in rows of a neighbour folder.
    Insert({{A_, R, 2, "/a_b"}, {P_, R, 2, "/a%b"}, {X_, R, 2, "/axb"}, {S_, A_, 2, "/a_b/sub"},
            {20, A_, 1, "/a_b/x.jpg", "image", "jpeg", ".jpg", false, 30},
            {21, A_, 1, "/a_b/y.txt", "text", "plain", ".txt", false, 10},
            {24, A_, 1, "/a_b/.hidden.jpg", "image", "jpeg", ".jpg", false, 5, 1},
            {23, S_, 1, "/a_b/sub/z.mp4", "video", "mp4", ".mp4", false, 20},
            {30, X_, 1, "/axb/x.jpg", "image", "jpeg", ".jpg", false, 1},
            {31, X_, 1, "/axb/w.bin", "", "", ".bin", true, 2},
            {40, P_, 1, "/a%b/p.png", "image", "png", ".png", false, 3},
            {50, R, 1, "/.config", "", "", "", true, 4, 1},
            {51, R, 2, "/.Trash", "", "", "", false, 0, 1},
            {52, 51, 1, "/.Trash/old.txt", "text", "plain", ".txt", false, 6, 2},
            {53, R, 1, "/notes.txt", "text", "plain", ".txt", false, 7}},
           "tarve_meta_edge");
  }

  // Reads the inode with lstat, so a symbolic link would give its own inode and not that of its
  // target. If lstat fails, the test is marked as failed but goes on with inode 0.
  uint64_t Ino(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((space_ / rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
  // Runs raw SQL in the schema of the test user. The ASSERT leaves just this helper, so a caller
  // carries on after a failed statement, although the test is already marked as failed.
  void Exec(const std::string& sql, const db::Params& p = {}) {
    auto st = rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Exec(sql, p);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().msg;
  }
  void Insert(const std::vector<Row>& rows, const std::string& table) {
    for (const auto& r : rows) {
      std::string name = r.full_path.substr(r.full_path.rfind('/') + 1);
      // The lower bound of 1 keeps the slash for names in the root: "/a_b" has its last slash at
      // 0, which gives "/", while "/a_b/x.jpg" has it at 4, which gives "/a_b".
      std::string parent_path = r.full_path.substr(0, std::max<size_t>(r.full_path.rfind('/'), 1));
      // The table name cannot be a bound parameter, so it is quoted into the text. mtime is 2000
      // plus the size, so x.jpg (30) gets 2030 and y.txt (10) gets 2010, and sorting by time has a
      // known order without a field of its own in Row.
      Exec("INSERT INTO " + db::QuoteIdent(table) +
               " (inode, parent, type, name, full_path, parent_path, mime_group, mime_detail, other_mime, ext, atime, mtime, ctime, length, \"ignore\")"
               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {static_cast<int64_t>(r.inode), static_cast<int64_t>(r.parent), int64_t{r.type}, name, r.full_path, parent_path, r.mime_group,
            r.mime_detail, r.other, r.ext, int64_t{1000}, int64_t{2000} + r.size, int64_t{3000}, r.size, int64_t{r.ignore}});
    }
  }
  static std::vector<std::string> Paths(const std::vector<osentity::TarveFileBasicInfoV2>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.FullPath);
    return out;
  }

  // The static members live for the whole suite. The others are made anew for each test, because
  // gtest builds a fresh fixture object every time.
  static inline std::string root_, error_;
  static inline std::optional<sutils::ScopedRoot> scoped_root_;
  static inline std::shared_ptr<PostgresqlHandler> rdb_;
  static inline osentity::UserGroupNamespace ugn_{"alice", "", "main"};
  fs::path space_;
  std::shared_ptr<TvlFSHandler> handler_;
  std::shared_ptr<Session> s_;
  uint64_t root_ino_ = 0, A_ = 0, P_ = 0, X_ = 0, S_ = 0;
};

TEST_F(MetaFixture, ListingOptions) {
  // Starts from page 1 of 100 rows, which is larger than any result here, and lets the case
  // override it. Cases that keep these values are also checked against the stream.
  auto opts = [](auto f) {
    FileListOptions o;
    o.Page = 1;
    o.PageSize = 100;
    f(o);
    return o;
  };
  // One listing with its expected rows. Total and count are separate because the listing and
  // CountFileInfos do not filter alike: a search for "jpg" lists two names that contain it but
  // counts 0, as no name starts with it.
  struct Case {
    std::string name;
    FileListOptions o;
    std::vector<std::string> want;
    bool ordered = true;
    int64_t count = -1;  // -1: the listing's total
    int64_t total = -1;  // -1: the size of want
  };
  // The default order is folders first, then names. The hidden file is missing because ShowHidden
  // is off. The recursive case keeps the same rule across levels, so "/a_b/sub/z.mp4" comes after
  // "/a_b/y.txt".
  const std::vector<std::string> a_b = {"/a_b/sub", "/a_b/x.jpg", "/a_b/y.txt"};
  std::vector<Case> cases = {
      {"folder by inode", opts([&](auto& o) { o.ParentInode = A_; }), a_b},
      {"folder by path", opts([&](auto& o) { o.ParentPath = "/a_b"; }), a_b},
      {"folder by a path with %", opts([&](auto& o) { o.ParentPath = "a%b/"; }), {"/a%b/p.png"}},
      {"root by path", opts([&](auto& o) { o.ParentPath = "/"; }), {"/a%b", "/a_b", "/axb", "/notes.txt"}, false},
      {"root by dot", opts([&](auto& o) { o.ParentPath = "."; }), {"/a%b", "/a_b", "/axb", "/notes.txt"}, false},
      {"missing folder", opts([&](auto& o) { o.ParentPath = "/nope"; }), {}},
      {"recursive under _ skips look-alikes", opts([&](auto& o) { o.Recursion = true; o.ParentPath = "/a_b"; }),
       {"/a_b/sub", "/a_b/x.jpg", "/a_b/y.txt", "/a_b/sub/z.mp4"}},
      {"recursive under % skips look-alikes", opts([&](auto& o) { o.Recursion = true; o.ParentPath = "/a%b"; }), {"/a%b/p.png"}},
      {"recursive from the root", opts([&](auto& o) { o.Recursion = true; o.ParentPath = "/"; }),
       {"/a%b", "/a_b", "/axb", "/a_b/sub", "/a%b/p.png", "/a_b/x.jpg", "/a_b/y.txt", "/a_b/sub/z.mp4", "/axb/x.jpg", "/axb/w.bin", "/notes.txt"}, false},
      {"name contains; count by prefix", opts([&](auto& o) { o.SearchAll = true; o.NameSearch = "jpg"; }), {"/a_b/x.jpg", "/axb/x.jpg"}, false, 0},
      {"name prefix", opts([&](auto& o) { o.SearchAll = true; o.NameSearch = "x."; }), {"/a_b/x.jpg", "/axb/x.jpg"}, false},
      {"hidden names too", opts([&](auto& o) { o.SearchAll = true; o.NameSearch = "jpg"; o.ShowHidden = true; }),
       {"/a_b/.hidden.jpg", "/a_b/x.jpg", "/axb/x.jpg"}, false, 0},
      {"media image", opts([&](auto& o) { o.SearchAll = true; o.MediaType = "image"; }), {"/a%b/p.png", "/a_b/x.jpg", "/axb/x.jpg"}, false},
      {"media other", opts([&](auto& o) { o.SearchAll = true; o.MediaType = "other"; }), {"/axb/w.bin"}},
      {"media unknown filters nothing", opts([&](auto& o) { o.ParentInode = A_; o.MediaType = "foo"; }), a_b},
      {"media all with onlyDir; count folders only", opts([&](auto& o) { o.ParentPath = "/"; o.MediaType = "all"; o.OnlyDir = true; }),
       {"/a%b", "/a_b", "/axb", "/notes.txt"}, false, 3},
      {"mime group", opts([&](auto& o) { o.SearchAll = true; o.MimeGroup = "text"; }), {"/a_b/y.txt", "/notes.txt"}, false},
      {"mime detail", opts([&](auto& o) { o.SearchAll = true; o.MimeDetail = "png"; }), {"/a%b/p.png"}},
      {"extensions", opts([&](auto& o) { o.SearchAll = true; o.Exts = {".mp4", ".txt"}; }), {"/a_b/sub/z.mp4", "/a_b/y.txt", "/notes.txt"}, false},
      {"extension with a quote", opts([&](auto& o) { o.SearchAll = true; o.Exts = {"\".txt", "\\"}; }), {}},
      {"only files", opts([&](auto& o) { o.ParentInode = A_; o.OnlyFile = true; }), {"/a_b/x.jpg", "/a_b/y.txt"}},
      {"only folders", opts([&](auto& o) { o.ParentInode = A_; o.OnlyDir = true; }), {"/a_b/sub"}},
      {"hidden shown, trash never", opts([&](auto& o) { o.ParentInode = A_; o.ShowHidden = true; }),
       {"/a_b/sub", "/a_b/.hidden.jpg", "/a_b/x.jpg", "/a_b/y.txt"}},
      {"root hidden shown", opts([&](auto& o) { o.ParentPath = "/"; o.ShowHidden = true; o.OnlyFile = true; }), {"/.config", "/notes.txt"}, false},
      {"trash searched for", opts([&](auto& o) { o.SearchAll = true; o.ShowHidden = true; o.NameSearch = "old"; }), {}},
      {"size descending after folders", opts([&](auto& o) { o.ParentInode = A_; o.OrderBy = "size"; }), {"/a_b/sub", "/a_b/x.jpg", "/a_b/y.txt"}},
      {"size ascending", opts([&](auto& o) { o.ParentInode = A_; o.OrderBy = "size"; o.OrderASC = true; }), {"/a_b/sub", "/a_b/y.txt", "/a_b/x.jpg"}},
      {"mtime descending", opts([&](auto& o) { o.ParentInode = A_; o.OrderBy = "mtime"; o.OnlyFile = true; }), {"/a_b/x.jpg", "/a_b/y.txt"}},
      {"unknown order is by name", opts([&](auto& o) { o.ParentInode = A_; o.OrderBy = "length; DROP TABLE x"; }), a_b},
      {"page 2 of 1", opts([&](auto& o) { o.ParentInode = A_; o.Page = 2; o.PageSize = 1; }), {"/a_b/x.jpg"}, true, -1, 3},
      {"page 0 is the first", opts([&](auto& o) { o.ParentInode = A_; o.Page = 0; o.PageSize = 2; }), {"/a_b/sub", "/a_b/x.jpg"}, true, -1, 3},
      {"page size 0", opts([&](auto& o) { o.ParentInode = A_; o.PageSize = 0; }), {}, true, -1, 3},
      {"negative page size", opts([&](auto& o) { o.ParentInode = A_; o.PageSize = -5; }), {}, true, -1, 3},
      {"past the end", opts([&](auto& o) { o.ParentInode = A_; o.Page = 9; o.PageSize = 2; }), {}, true, -1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [total, page] = s_->GetFileInfos(c.o);
    auto got = Paths(page);
    auto want = c.want;
    // Where the case does not pin the order, both sides are sorted, so that only the set of rows
    // is compared.
    if (!c.ordered) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    // Paged cases give the total themselves, since it covers the rows of every page: page 2 with a
    // size of 1 returns one row but a total of 3.
    int64_t want_total = c.total >= 0 ? c.total : static_cast<int64_t>(c.want.size());
    EXPECT_EQ(total, want_total);
    EXPECT_EQ(s_->CountFileInfos(c.o), c.count >= 0 ? c.count : want_total);
    // The stream gives the same rows in the same order (no paging).
    if (c.o.Page <= 1 && c.o.PageSize >= 100) {
      std::vector<std::string> streamed;
      // Each streamed line is a JSON object of its own. Cutting the pool prefix from its ufi
      // leaves the full path, so "/ufi/pool-meta/syspool/a_b" becomes "/a_b" and compares directly
      // with want.
      StreamSink sink{[&](std::string_view line) -> Status {
                        auto j = nlohmann::json::parse(line);
                        streamed.push_back(j["ufi"].get<std::string>().substr(std::string("/ufi/pool-meta/syspool").size()));
                        return {};
                      },
                      [] { return false; }};
      ASSERT_TRUE(s_->StreamGetFileInfos(c.o, sink));
      if (!c.ordered) std::sort(streamed.begin(), streamed.end());
      EXPECT_EQ(streamed, want);
    }
  }
}

TEST_F(MetaFixture, RecordsAndIdentifiers) {
  FileListOptions o;
  o.ParentInode = A_;
  o.Page = 1;
  o.PageSize = 10;
  auto [total, page] = s_->GetFileInfos(o);
  ASSERT_EQ(page.size(), 3u);
  // The sub folder has neither a mime group nor a detail, so just the separator between them is
  // left.
  EXPECT_EQ(page[0].Mime, "/");
  EXPECT_TRUE(page[0].IsDir);
  EXPECT_EQ(page[1].Mime, "image/jpeg");
  EXPECT_EQ(page[1].UFI, "/ufi/pool-meta/syspool/a_b/x.jpg");
  EXPECT_EQ(page[1].PUFI, "/ufi/pool-meta/syspool/a_b");
  nlohmann::json j = page[1];
  for (auto k : {"id", "name", "type", "isDir", "mime", "atime", "mtime", "ctime", "size", "hasAvatar", "ufi", "pufi"}) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_FALSE(j.contains("fullPath"));

  // Lookups by inode and path; the node row is optional.
  auto d = s_->GetFileInfoByInode(20);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Hash1, "");
  EXPECT_EQ(d->PUFI, "/ufi/pool-meta/syspool/a_b");
  Exec("INSERT INTO tarve_meta_node (inode, hash1, owner_username) VALUES (20, 'h1', 'alice')");
  // The path has no leading slash, a doubled one and a trailing one, and must still find the row
  // stored as "/a_b/x.jpg".
  auto p = s_->GetFileInfoByPath("a_b//x.jpg/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Hash1, "h1");
  EXPECT_EQ(p->Owner, "alice");
  auto top = s_->GetFileInfoByInode(53);
  ASSERT_TRUE(top);
  // The parent of a name in the root is the pool prefix itself, without a trailing slash.
  EXPECT_EQ(top->PUFI, "/ufi/pool-meta/syspool");
  auto none = s_->GetFileInfoByInode(999);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, kErrRecordNotFound);

  // Inode and path conversions, the root included.
  EXPECT_EQ(s_->PathToInode("/").value(), root_ino_);
  EXPECT_EQ(s_->PathToInode(".").value(), root_ino_);
  EXPECT_EQ(s_->PathToInode("/a_b/../a_b/sub").value(), S_);
  EXPECT_FALSE(s_->PathToInode("/missing"));
  EXPECT_EQ(s_->InodeToPath(root_ino_).first, "/");
  EXPECT_EQ(s_->InodeToPath(23).first, "/a_b/sub/z.mp4");
  // An unknown inode also gives "/" as its path, the same text as the root, so the path alone does
  // not tell the two apart.
  auto [gone, err] = s_->InodeToPath(999);
  EXPECT_EQ(gone, "/");
  EXPECT_FALSE(err);
  EXPECT_TRUE(s_->InodeExist(20));
  EXPECT_FALSE(s_->InodeExist(999));

  // Collects files at any depth: z.mp4 from the sub folder is in, while the sub folder itself and
  // the hidden file are not. The same call on the root is refused.
  auto files = s_->GetSubDirFilePathsByDirInode(A_);
  ASSERT_TRUE(files);
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<std::string>{"/a_b/sub/z.mp4", "/a_b/x.jpg", "/a_b/y.txt"}));
  EXPECT_FALSE(s_->GetSubDirFilePathsByDirInode(root_ino_));

  // An empty list of inodes is valid input and gives an empty result, not an error.
  auto by = s_->GetFileInfosByInodes({});
  ASSERT_TRUE(by);
  EXPECT_TRUE(by->empty());
  // Unknown inodes are left out without an error: three are asked for and two come back, so a
  // caller has to check for a key before using at().
  auto m = s_->GetFileInfosMapByInodes({20, 40, 999});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(40).Name, "p.png");

  // Column updates by inode; unknown columns never reach SQL.
  ASSERT_TRUE(s_->UpdateFileBasicInfo(20, {{"atime", 1700000000123}, {"mtime", 5}}));
  EXPECT_EQ(s_->GetFileInfoByInode(20)->Atime, 1700000000123);
  EXPECT_FALSE(s_->UpdateFileBasicInfo(20, {{"atime = 0; --", 1}}));
  // This update has a node row to change, because the row for inode 20 was inserted earlier in the
  // test.
  ASSERT_TRUE(s_->UpdateFileDetailInfo(20, {{"hash2", "h2"}}));
  EXPECT_EQ(s_->GetFileInfoByInode(20)->Hash2, "h2");
}

TEST_F(MetaFixture, DeletesAndTrashRows) {
  // Two names of one inode go together with the node row; content rows stay.
  Insert({{20, P_, 1, "/a%b/x-link.jpg"}}, "tarve_meta_edge");
  Exec("INSERT INTO tarve_meta_node (inode) VALUES (20)");
  // Naming one path removes both edges of inode 20, the one in "/a%b" included, which is why the
  // inode is gone afterwards.
  ASSERT_TRUE(s_->DeleteFileInfoByPath("a_b/x.jpg"));
  EXPECT_FALSE(s_->InodeExist(20));
  // Deleting a path that has no row counts as success.
  EXPECT_TRUE(s_->DeleteFileInfoByPath("/never"));
  // Deleting a folder by path does not reach down the tree: the row of y.txt, inode 21, remains.
  ASSERT_TRUE(s_->DeleteFileInfoByPath("/a_b"));
  EXPECT_TRUE(s_->InodeExist(21));
  // This call takes a pattern, and the closing "%" selects what lies below the folder.
  ASSERT_TRUE(s_->DeleteFileInfosByPath("/axb/%"));
  EXPECT_FALSE(s_->InodeExist(30));
  EXPECT_TRUE(s_->InodeExist(40));

  ASSERT_TRUE(s_->SaveTrashFileInfo(77, "/docs/a.txt"));
  // A second save for the same inode replaces the stored path instead of failing or adding a row.
  ASSERT_TRUE(s_->SaveTrashFileInfo(77, "/docs/b.txt"));
  auto t = s_->GetTrashFileInfo(77);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->LastFullPath, "/docs/b.txt");
  EXPECT_GT(t->CreatedAt, 0);
  EXPECT_FALSE(s_->GetTrashFileInfo(78));
  ASSERT_TRUE(s_->DeleteTrashFileInfo(77));
  EXPECT_FALSE(s_->GetTrashFileInfo(77));

  // Truncation after an emptied trash keeps rows written after it began.
  ASSERT_TRUE(s_->SaveTrashFileInfo(1, "/old"));
  // Sets the time back by hand, so that row 1 falls before the cutoff of 1000 and row 2, stamped
  // when it was saved, falls after it. A cutoff of 0 then removes row 2 as well.
  Exec("UPDATE tarve_meta_trash SET updated_at = 100 WHERE inode = 1");
  ASSERT_TRUE(s_->SaveTrashFileInfo(2, "/new"));
  ASSERT_TRUE(s_->TruncateTrashFileInfo(1000));
  EXPECT_FALSE(s_->GetTrashFileInfo(1));
  EXPECT_TRUE(s_->GetTrashFileInfo(2));
  ASSERT_TRUE(s_->TruncateTrashFileInfo(0));
  EXPECT_FALSE(s_->GetTrashFileInfo(2));
}

TEST_F(MetaFixture, TablesPerPool) {
  struct Case {
    std::string pool, edge, node, trash;
  } cases[] = {{"", "tarve_meta_edge", "tarve_meta_node", "tarve_meta_trash"},
               {"syspool", "tarve_meta_edge", "tarve_meta_node", "tarve_meta_trash"},
               {"pool-a1b", "tarve_meta_edge_pool-a1b", "tarve_meta_node_pool-a1b", "tarve_meta_trash_pool-a1b"}};
  for (const auto& c : cases) {
    auto s = handler_->GetSession(ugn_, c.pool);
    ASSERT_TRUE(s);
    // Built directly just to ask for the table names, so the first argument can be null. The empty
    // pool name and "syspool" must lead to the same tables, and another pool has its name
    // appended.
    const TarveMeta tables{nullptr, (*s)->GetUserGroupNamespace(), (*s)->GetPoolName(), (*s)->RootIno()};
    EXPECT_EQ(tables.EdgeTable(), c.edge);
    EXPECT_EQ(tables.NodeTable(), c.node);
    EXPECT_EQ(tables.TrashTable(), c.trash);
  }
  // The row exists in one pool's table alone, so finding inode 900 through s_ would mean that the
  // pools share a table.
  Insert({{900, 1, 1, "/only-in-pool.txt"}}, "tarve_meta_edge_pool-a1b");
  auto tank = handler_->GetSession(ugn_, "pool-a1b");
  EXPECT_TRUE((*tank)->InodeExist(900));
  EXPECT_EQ((*tank)->GetFileInfoByInode(900)->UFI, "/ufi/pool-meta/pool-a1b/only-in-pool.txt");
  EXPECT_FALSE(s_->InodeExist(900));
}

TEST_F(MetaFixture, StreamStopsWhenTheClientGoes) {
  std::vector<Row> many;
  // Zero-padded numbers make name order equal number order, which the check on the skipped rows
  // relies on.
  for (int i = 0; i < 700; ++i) many.push_back({static_cast<uint64_t>(10000 + i), S_, 1, fmt::format("/a_b/sub/f{:04}", i)});
  Insert(many, "tarve_meta_edge");
  FileListOptions o;
  o.ParentInode = S_;
  int written = 0;
  // Accepts three lines and fails the fourth. The count of 4 shows that nothing is written after
  // the failure, and the stream still reports success, as a client that leaves is not an error.
  StreamSink gone_after_3{[&](std::string_view) -> Status { return ++written <= 3 ? Status{} : std::unexpected(Error("client gone")); },
                          [] { return false; }};
  EXPECT_TRUE(s_->StreamGetFileInfos(o, gone_after_3));
  EXPECT_EQ(written, 4);
  int seen = 0;
  // Here the writes succeed and the second callback ends the stream. It turns true once five lines
  // are out, so a sixth must not be written.
  StreamSink cancelled{[&](std::string_view) -> Status { ++seen; return {}; }, [&] { return seen >= 5; }};
  EXPECT_TRUE(s_->StreamGetFileInfos(o, cancelled));
  EXPECT_EQ(seen, 5);
  // Skip and limit.
  o.Skip = 600;
  o.Limit = 50;
  std::vector<std::string> names;
  StreamSink all{[&](std::string_view l) -> Status { names.push_back(nlohmann::json::parse(l)["name"]); return {}; }, [] { return false; }};
  ASSERT_TRUE(s_->StreamGetFileInfos(o, all));
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "f0600");  // z.mp4 sorts after the f-names
  // The session's connection is free again for the next call.
  EXPECT_TRUE(s_->InodeExist(10000));
}

}  // namespace
}  // namespace tvl::vfs
