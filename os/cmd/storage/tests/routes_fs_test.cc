// The file routes served for real on 127.0.0.1 over a real PostgreSQL behind PgBouncer
// and a sandbox space folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "os/cmd/storage/routes_fs.h"
#include "os/cmd/storage/tests/fs_param_cases.h"
#include "os/cmd/testing/pg_routes_fixture.h"
#include "os/internal/osservice/testing/handlers.h"

namespace tvl::storageroutes {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because ofstream does not make them. An existing file is truncated,
// and the temporary stream closes at the end of the statement, so the content can be read by the
// next line of a test.
void WriteHost(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}
// A missing file reads as an empty string, so comparing with a non-empty text also proves that the
// file is there.
std::string ReadHost(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server and the service live for the whole suite, while rows are cleared before each test.
// Tests put entries on disk with WriteHost, mirror them in the database with Row, act through
// Call, and then check both sides with ReadHost and Count.
class RoutesFixture : public cmd::testing::PgRoutesTest {
 protected:
  static void SetUpTestSuite() {
    OpenSuite("fsr");
    fsh_ = osservice::testing::NewTvlFS(rdb_);
    Serve("/os/fs", [](web::App& app) {
      auto& g = app.Group("/os").Group("/fs");
      // The factory runs when it is called and reads the static fsh_, so it needs no capture and
      // hands out its own shared_ptr copy.
      Services svc{.fs = [] { return fsh_; }};
      RegisterFSMetaRoutes(g, svc);
      RegisterFSObjectRoutes(g, svc);
    });
  }
  static void TearDownTestSuite() { CloseSuite(); }
  // The row counts in the tests, such as an empty trash table, hold only if no earlier test left
  // rows, hence the deletes. Only rows are cleared here, not files. A fatal failure in the base
  // SetUp ends this one before any SQL is sent.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgRoutesTest::SetUp());
    for (auto t : {"tarve_meta_edge", "tarve_meta_node", "tarve_meta_trash"}) Sql(std::string("DELETE FROM ") + t);
    root_ino_ = Ino("");
  }

  // An empty rel gives the space folder itself. If lstat fails, the test is marked as failed but
  // goes on, and the result is 0 because the struct starts zeroed.
  uint64_t Ino(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((space_ / rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
  // Gives the first column of the first row. The result stays -1 when the query fails, so a broken
  // query cannot pass for a count of zero.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    (void)rdb_->Exec(ugn_, [&](db::Handle& h) -> Status {
      auto r = h.Query(sql);
      if (!r) return std::unexpected(r.error());
      n = r->Int(0, 0);
      return {};
    });
    return n;
  }
  // The edge row that the file-event pipeline would write for an entry on disk.
  void Row(const std::string& path, int ignore = 0) {
    // For "/big" the last slash is at 0 and max lifts the length to 1, giving "/"; for
    // "/docs/a.txt" it is at 5, giving "/docs".
    std::string parent = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    // The leading slash has to go: joining an absolute path with operator/ would drop space_ and
    // point at the real root.
    fs::path host = space_ / path.substr(1);
    int type = fs::is_directory(host) ? 2 : 1;
    // Both inodes are read from disk, so the entry and its parent must exist when Row is called. A
    // test about a vanished path adds the row first and deletes the file afterwards.
    Sql("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path, \"ignore\") VALUES (?, ?, ?, ?, ?, ?, ?)",
        {static_cast<int64_t>(Ino(path.substr(1))), static_cast<int64_t>(parent == "/" ? root_ino_ : Ino(parent.substr(1))), int64_t{type},
         path.substr(path.rfind('/') + 1), path, parent, int64_t{ignore}});
  }

  Reply Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = std::nullopt,
             const std::string& lang = "en-US", const std::string& pool = "", const std::string& user = "alice") {
    // With an empty pool no x-pool-name header is sent at all, which leaves the choice of pool to
    // the route.
    if (pool.empty()) return Request(method, path, body, lang, user);
    return Request(method, path, body, lang, user, {{"x-pool-name", pool}});
  }
  // directory_iterator gives no fixed order, so the names are sorted. The early return covers a
  // space without a trash folder, where the iterator would throw.
  std::vector<std::string> TrashNames() {
    std::vector<std::string> out;
    if (!fs::exists(space_ / ".Trash")) return out;
    for (const auto& e : fs::directory_iterator(space_ / ".Trash")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline std::shared_ptr<osservice::TvlFSService> fsh_;
  // Read anew in SetUp; Row uses it as the parent inode of top-level entries.
  uint64_t root_ino_ = 0;
};

TEST_F(RoutesFixture, ParameterErrorsInTwoLanguages) {
  for (const auto& c : testing::FSParamCases()) {
    // Each case is sent once per language. The text is compared only for A00400, since some cases
    // may expect another code.
    for (auto [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
      auto r = Call(c.method, c.path, c.body, lang);
      EXPECT_EQ(r.code(), c.code) << c.method << " " << c.path << " " << r.body;
      if (c.code == "A00400") {
        EXPECT_EQ(r.json.value("msg", ""), text) << c.path;
      }
      // The contains check is needed because operator[] on a non-const json object inserts null
      // for a missing key, which would make is_null true by itself.
      EXPECT_TRUE(r.json.contains("data") && r.json["data"].is_null()) << r.body;
    }
  }
  // Hostile owners and pool names are refused before any path or SQL is made.
  Sql("CREATE TABLE IF NOT EXISTS canary (x int)");
  // The second pool name would close a quoted identifier and drop the canary table if it were
  // pasted into SQL. The pairs with an empty pool send no pool header, so there the user name
  // alone must cause the refusal.
  for (auto [pool, user] : {std::pair{"../../etc", "alice"}, std::pair{"x\"; DROP TABLE canary; --", "alice"},
                            std::pair{"", "../../root"}, std::pair{"", "al\"ice"}}) {
    auto r = Call("POST", "/file/infos", R"({"parentPath":"/","page":1,"pageSize":10})", "en-US", pool, user);
    EXPECT_EQ(r.code(), "A00400") << pool << " " << user;
    EXPECT_EQ(Call("POST", "/trash/empty", std::nullopt, "en-US", pool, user).code(), "A00400");
  }
  // An untouched canary counts 0 rows; a dropped one makes the query fail and Count return -1.
  EXPECT_EQ(Count("SELECT count(*) FROM canary"), 0);
}

TEST_F(RoutesFixture, ListingsPagedAndStreamed) {
  fs::create_directories(space_ / "big");
  Row("/big");
  int64_t big = static_cast<int64_t>(Ino("big"));
  // These 120 entries exist only as rows, with inodes 100001 to 100120 and no files behind them.
  // Zero padding makes the order by name equal to the order by number.
  Sql("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) "
      "SELECT 100000 + g, ?, 1, 'f' || lpad(g::text, 4, '0'), '/big/f' || lpad(g::text, 4, '0'), '/big' FROM generate_series(1, 120) g",
      {big});
  auto paged = Call("POST", "/file/infos", R"({"parentPath":"/big","page":2,"pageSize":50})");
  ASSERT_EQ(paged.code(), "A00200") << paged.body;
  EXPECT_EQ(paged.json["data"]["total"], 120);
  EXPECT_EQ(paged.json["data"]["page"], 2);
  EXPECT_EQ(paged.json["data"]["pageSize"], 50);
  ASSERT_EQ(paged.json["data"]["data"].size(), 50u);
  // Page 2 of 50 starts at row (2 - 1) * 50 + 1 = 51, hence f0051.
  EXPECT_EQ(paged.json["data"]["data"][0]["name"], "f0051");
  EXPECT_EQ(Call("POST", "/file/infos/total", R"({"parentPath":"/big"})").json["data"], 120);
  auto empty = Call("POST", "/file/infos", R"({"parentPath":"/nothing","page":1,"pageSize":5})");
  // is_array is checked too, because empty() is also true for a JSON null.
  EXPECT_TRUE(empty.json["data"]["data"].is_array() && empty.json["data"]["data"].empty()) << empty.body;

  // A streamed reply has no envelope around it: every line is a record of its own, and a "code"
  // key would mean an error envelope. The limit cuts the 120 rows to 3.
  auto streamed = Call("POST", "/file/infos", R"({"parentPath":"/big","streaming":true,"limit":3})");
  std::istringstream lines(streamed.body);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    EXPECT_FALSE(j.contains("code")) << line;
    for (auto k : {"id", "name", "type", "isDir", "mime", "atime", "mtime", "ctime", "size", "hasAvatar", "ufi", "pufi"}) EXPECT_TRUE(j.contains(k)) << k;
    ++n;
  }
  EXPECT_EQ(n, 3) << streamed.body;

  // Lookups.
  auto by = Call("GET", "/file/info/by/inode?inode=100001");
  // Inode 100001 is the row generated for g = 1, so its name is f0001.
  ASSERT_EQ(by.code(), "A00200") << by.body;
  EXPECT_EQ(by.json["data"]["hash1"], "");
  EXPECT_EQ(by.json["data"]["ufi"], "/ufi/pool-meta/syspool/big/f0001");
  // No row carries inode 99, and a lookup without a match is an error, not an empty result.
  EXPECT_EQ(Call("GET", "/file/info/by/inode?inode=99").code(), "A00500");
  // The test inserts no row for the space root, yet the lookup has to work in both directions.
  EXPECT_EQ(Call("GET", "/inode/to/path?inode=" + std::to_string(root_ino_)).json["data"], "/");
  EXPECT_EQ(Call("POST", "/path/to/inode?path=/").json["data"], root_ino_);
  EXPECT_EQ(Call("POST", "/path/to/inode?path=/big").json["data"], big);
  EXPECT_EQ(Call("POST", "/file/infos/by/inodes", "[]").json["data"], nlohmann::json::array());
  auto m = Call("POST", "/file/infos/map/by/inodes", "[100002]");
  EXPECT_EQ(m.json["data"]["100002"]["name"], "f0002") << m.body;
  EXPECT_EQ(Call("POST", "/inode/exist?inode=100002").json["data"], true);
  EXPECT_EQ(Call("POST", "/subdir/filepath/by/dirinode?inode=" + std::to_string(big)).json["data"].size(), 120u);
}

// A raw client that reads the reply slowly.
class SlowClient {
 public:
  explicit SlowClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive buffer keeps the kernel from taking in much of the reply ahead of the
    // reader, so the server has to wait for this client. It is set before connect because the TCP
    // window is negotiated there.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // After 20 seconds without data recv fails, so a stalled server ends ReadUntil and ReadAll
    // instead of hanging the test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SlowClient() { Close(); }
  // A failed connect or a short write gives false. MSG_NOSIGNAL turns a closed connection into an
  // error return, where SIGPIPE would end the whole test process.
  bool Send(const std::string& s) { return ok_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until `needle` has arrived; false on timeout or end.
  bool ReadUntil(const std::string& needle) {
    char buf[4096];
    // The search covers everything received so far, so a needle split over two recv calls is still
    // found, and one that came earlier returns at once.
    while (data_.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void ReadAll() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      data_.append(buf, static_cast<size_t>(n));
      // The zero-length chunk ends a chunked reply. The request does not ask for the connection to
      // be closed, so waiting for end of stream could last until the timeout.
      if (data_.ends_with("0\r\n\r\n")) return;
    }
  }
  // Resetting fd_ makes a second call harmless, which matters because the destructor calls Close
  // as well.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& data() const { return data_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // Raw bytes as received, with the response head and the chunk framing still in them.
  std::string data_;
};

TEST_F(RoutesFixture, StreamReachesTheClientEarlyAndLetsGo) {
  fs::create_directories(space_ / "huge");
  Row("/huge");
  int64_t huge = static_cast<int64_t>(Ino("huge"));
  // Each name has 1 + 6 + 150 = 157 characters, so 20000 rows carry over 3 MB in names alone, far
  // more than the client's small buffer takes in.
  Sql("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) "
      "SELECT 200000 + g, ?, 1, 'n' || lpad(g::text, 6, '0') || repeat('x', 150), '/huge/n' || g, '/huge' FROM generate_series(1, 20000) g",
      {huge});
  // A session idle in transaction whose last statement was a FETCH is a cursor waiting between two
  // batches. A failed query gives -1, which matches neither the wait for 1 nor the wait for 0.
  auto open_cursors = [&] {
    auto r = rdb_->GetDB()->Query("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction' AND query LIKE 'FETCH%'");
    return r ? r->Int(0, 0) : -1;
  };
  std::string body = R"({"parentPath":"/huge","streaming":true})";
  std::string req = "POST /os/fs/file/infos HTTP/1.1\r\nHost: 127.0.0.1\r\nx-username: alice\r\nx-namespace: main\r\n"
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  // The first record arrives while the listing still holds its cursor open.
  {
    SlowClient c(port_);
    ASSERT_TRUE(c.Send(req));
    ASSERT_TRUE(c.ReadUntil("n000001"));
    bool cursor_open = false;
    // The session is idle only between fetches, so the state is polled, for up to 200 * 50 ms = 10
    // s.
    for (int i = 0; i < 200 && !cursor_open; ++i) {
      cursor_open = open_cursors() == 1;
      if (!cursor_open) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(cursor_open);
    // n020000 is the last record. Its absence shows that the first records were sent before the
    // listing was complete.
    EXPECT_EQ(c.data().find("n020000"), std::string::npos);
  }  // the client goes away mid-stream
  bool released = false;
  // The destructor has closed the socket, and the server needs some time to notice. The wait lasts
  // up to 20 s and must reach 0, since the next block expects to end exactly one such session.
  for (int i = 0; i < 400 && !released; ++i) {
    released = open_cursors() == 0;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(Call("POST", "/file/infos/total", R"({"parentPath":"/huge"})").json["data"], 20000);

  // A failure mid-stream: the records sent stay, an envelope with the error follows.
  {
    SlowClient c(port_);
    ASSERT_TRUE(c.Send(req));
    ASSERT_TRUE(c.ReadUntil("n000001"));
    bool killed = false;
    for (int i = 0; i < 200 && !killed; ++i) {
      auto r = rdb_->GetDB()->Query(
          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE state = 'idle in transaction' AND query LIKE 'FETCH%'");
      // count() gives the number of sessions matched, so 1 means that the listing's backend was
      // the one told to end; 0 means it was not idle at that moment, and the loop tries again.
      killed = r && r->Int(0, 0) == 1;
      if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(killed);
    c.ReadAll();
    // The envelope is searched for as text because data() still contains headers and chunk framing
    // and cannot be parsed as one JSON value.
    auto tail = c.data().rfind("{\"code\":\"A00500\"");
    EXPECT_NE(tail, std::string::npos) << c.data().substr(c.data().size() > 300 ? c.data().size() - 300 : 0);
  }
  // The pool serves the next request.
  bool served = false;
  // Several tries are allowed, as a request may still meet the connection that was just ended.
  for (int i = 0; i < 10 && !served; ++i) {
    served = Call("POST", "/file/infos/total", R"({"parentPath":"/huge"})").json["data"] == 20000;
  }
  EXPECT_TRUE(served);
}

TEST_F(RoutesFixture, TrashRoundTrip) {
  WriteHost(space_ / "docs/a.txt", "a");
  Row("/docs");
  Row("/docs/a.txt");
  // Taken before the move, while the path still exists. A rename keeps the inode, so the same
  // number finds the trash row and the edge row afterwards.
  uint64_t ino = Ino("docs/a.txt");
  ASSERT_EQ(Call("POST", "/rename/trash", R"({"paths":["/docs/a.txt"]})").code(), "A00200");
  EXPECT_EQ(ReadHost(space_ / ".Trash/a.txt"), "a");
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_meta_trash WHERE inode = " + std::to_string(ino)), 1);
  // What the pipeline writes for the move: the row now lies in the trash (state 2).
  Sql("UPDATE tarve_meta_edge SET full_path = '/.Trash/a.txt', \"ignore\" = 2 WHERE inode = ?", {static_cast<int64_t>(ino)});
  // The update left parent and parent_path pointing at /docs, so only the state can keep the row
  // out. With showHidden on, the result does not come from the filter for hidden names.
  auto listing = Call("POST", "/file/infos", R"({"parentPath":"/docs","page":1,"pageSize":10,"showHidden":true})");
  EXPECT_EQ(listing.json["data"]["total"], 0) << listing.body;
  ASSERT_EQ(Call("POST", "/trash/file/restore", R"({"paths":["a.txt"]})").code(), "A00200");
  EXPECT_EQ(ReadHost(space_ / "docs/a.txt"), "a");
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_meta_trash"), 0);

  // Two entries of one name in one request: both kept, both restorable.
  WriteHost(space_ / "d1/n.txt", "1");
  WriteHost(space_ / "d2/n.txt", "2");
  ASSERT_EQ(Call("POST", "/rename/trash", R"({"paths":["/d1/n.txt","/d2/n.txt"]})").code(), "A00200");
  auto names = TrashNames();
  // Only the number of names is fixed, not how the second n.txt is renamed. The restore below
  // sends back whatever names are found, and each file must return to its own folder.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_meta_trash"), 2);
  nlohmann::json paths = names;
  ASSERT_EQ(Call("POST", "/trash/file/restore", nlohmann::json{{"paths", paths}}.dump()).code(), "A00200");
  EXPECT_EQ(ReadHost(space_ / "d1/n.txt"), "1");
  EXPECT_EQ(ReadHost(space_ / "d2/n.txt"), "2");

  // A path that is gone: success, and its rows leave the listings.
  Sql("DELETE FROM tarve_meta_edge WHERE name = 'a.txt'");
  // The delete above clears the row still marked as trashed. The new row must be written before
  // the file is removed, because Row reads the inode from disk.
  Row("/docs/a.txt");
  fs::remove(space_ / "docs/a.txt");
  ASSERT_EQ(Call("POST", "/rename/trash", R"({"paths":["/docs/a.txt"]})").code(), "A00200");
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_meta_edge WHERE full_path = '/docs/a.txt'"), 0);
}

// When the target is taken, both the restore and the move out must fail and leave the two files
// with their own contents, "new" in place and "old" in the trash.
TEST_F(RoutesFixture, RestoreAndMoveOutNeverReplace) {
  WriteHost(space_ / "docs/b.txt", "old");
  ASSERT_EQ(Call("POST", "/rename/trash", R"({"paths":["/docs/b.txt"]})").code(), "A00200");
  WriteHost(space_ / "docs/b.txt", "new");
  auto r = Call("POST", "/trash/file/restore", R"({"paths":["b.txt"]})");
  EXPECT_EQ(r.code(), "A00500") << r.body;
  EXPECT_EQ(ReadHost(space_ / "docs/b.txt"), "new");
  EXPECT_EQ(ReadHost(space_ / ".Trash/b.txt"), "old");
  auto mv = Call("POST", "/trash/file/mv", R"({"OldPath":"b.txt","NewPath":"/docs/b.txt"})");
  EXPECT_EQ(mv.code(), "A00500") << mv.body;
  EXPECT_EQ(ReadHost(space_ / "docs/b.txt"), "new");
  // A target that does not exist is refused as well; it is not taken as a new name for the file.
  EXPECT_EQ(Call("POST", "/trash/file/mv", R"({"OldPath":"b.txt","NewPath":"/missing"})").code(), "A00500");
  fs::create_directories(space_ / "keep");
  // An existing folder as target receives the file under its own name. OldPath works with a
  // leading slash here and without one above.
  ASSERT_EQ(Call("POST", "/trash/file/mv", R"({"OldPath":"/b.txt","NewPath":"/keep"})").code(), "A00200");
  EXPECT_EQ(ReadHost(space_ / "keep/b.txt"), "old");
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_meta_trash"), 0);
}

TEST_F(RoutesFixture, RestoreRefusalsWithTheirTexts) {
  WriteHost(space_ / "dir/f.txt", "f");
  WriteHost(space_ / "gone/g.txt", "g");
  ASSERT_EQ(Call("POST", "/rename/trash", R"({"paths":["/dir","/gone/g.txt"]})").code(), "A00200");
  // Removes the folder g.txt came from, so its restore has no place to go to. f.txt went to the
  // trash inside dir, so it is no entry of its own there.
  fs::remove_all(space_ / "gone");
  struct Case {
    std::string path, lang, msg;
  } cases[] = {
      {"dir/f.txt", "en-US", "Cannot restore subdirectory or file individually"},
      {"dir/f.txt", "zh-CN", "无法单独恢复子目录或文件"},
      {"g.txt", "en-US", "Failed to restore: original path [/gone] does not exist"},
      {"g.txt", "zh-CN", "无法恢复：原路径[/gone]不存在"},
  };
  // Each entry is tried once per language, which works only because a refused restore leaves it in
  // the trash.
  for (const auto& c : cases) {
    auto r = Call("POST", "/trash/file/restore", nlohmann::json{{"paths", {c.path}}}.dump(), c.lang);
    EXPECT_EQ(r.code(), "A00500");
    EXPECT_EQ(r.json.value("msg", ""), c.msg) << r.body;
  }
  EXPECT_TRUE(fs::exists(space_ / ".Trash/g.txt"));
  // Removing from the trash and emptying it.
  ASSERT_EQ(Call("POST", "/trash/file/remove", R"({"paths":["dir"]})").code(), "A00200");
  EXPECT_FALSE(fs::exists(space_ / ".Trash/dir"));
  // Removing a name that is no longer in the trash is an error, unlike trashing a path that is
  // already gone, which succeeds.
  EXPECT_EQ(Call("POST", "/trash/file/remove", R"({"paths":["dir"]})").code(), "A00500");
  ASSERT_EQ(Call("POST", "/trash/empty").code(), "A00200");
  EXPECT_FALSE(fs::exists(space_ / ".Trash"));
  bool truncated = false;
  // The rows may go later than the reply, so the count is polled for up to 200 * 20 ms = 4 s.
  for (int i = 0; i < 200 && !truncated; ++i) {
    truncated = Count("SELECT count(*) FROM tarve_meta_trash") == 0;
    if (!truncated) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(truncated);
}

TEST_F(RoutesFixture, RemoveAndChtimes) {
  WriteHost(space_ / "full/f", "f");
  // Plain remove refuses a folder that still has content and names the path in its message;
  // remove/all takes the whole tree.
  auto r = Call("POST", "/file/remove?path=/full");
  EXPECT_EQ(r.code(), "A00500");
  EXPECT_NE(r.json.value("msg", "").find("/full"), std::string::npos) << r.body;
  EXPECT_TRUE(fs::exists(space_ / "full/f"));
  EXPECT_EQ(Call("POST", "/file/remove/all?path=/full").code(), "A00200");
  EXPECT_FALSE(fs::exists(space_ / "full"));
  // A path already gone: only its own rows go.
  WriteHost(space_ / "old/sub/x", "x");
  Row("/old");
  Row("/old/sub");
  fs::remove_all(space_ / "old");
  EXPECT_EQ(Call("POST", "/file/remove/all?path=/old").code(), "A00200");
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_meta_edge WHERE full_path = '/old'"), 0);
  // The row of the child stays: the cleanup matches the exact path, not everything below it.
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_meta_edge WHERE full_path = '/old/sub'"), 1);

  WriteHost(space_ / "t.txt", "t");
  Row("/t.txt");
  // Times are given in milliseconds: 1700000000123 splits into 1700000000 s and 123 ms, which is
  // 123000000 ns in the file's atime, while the row keeps the millisecond value.
  ASSERT_EQ(Call("POST", "/file/chtimes?path=/t.txt&atime=1700000000123&mtime=1600000000456").code(), "A00200");
  struct stat st {};
  ASSERT_EQ(::stat((space_ / "t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_nsec, 123000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(Count("SELECT atime FROM tarve_meta_edge WHERE full_path = '/t.txt'"), 1700000000123);
  // Unlike remove/all, setting times on a path that does not exist is an error.
  EXPECT_EQ(Call("POST", "/file/chtimes?path=/none&atime=1&mtime=1").code(), "A00500");
}

}  // namespace
}  // namespace tvl::storageroutes
