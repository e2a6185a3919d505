// The handle-based file routes through a real HTTP server on 127.0.0.1, over the pool
// space backend of a sandbox root.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/handle_routes.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/handles.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;

// Decodes base64 by hand and turns a JSON value that is not a string into "<null>", so a null
// content and an empty one stay apart in a failed comparison. "MDEy", for example, gives "012".
std::string Unbase64(const nlohmann::json& v) {
  if (!v.is_string()) return "<null>";
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = v.get<std::string>(), out;
  // bits counts the bits not yet written out, less eight. It goes -8, -2, 4 over the first two
  // characters, so the first byte is taken with a shift of 4, the next two with shifts of 2 and 0,
  // and after four characters it is back at -8.
  int val = 0, bits = -8;
  for (char c : in) {
    // Padding ends the input, and the leftover bits, fewer than eight, are dropped: "YQ==" gives
    // the single byte "a" with four bits left over.
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// One reply boiled down for the assertions. code is the envelope's code, or "HTTP <status>" when
// there was no usable envelope. content stays raw JSON, so a test can compare it with "" directly,
// while Content() decodes it.
struct Ret {
  std::string code;
  int64_t n = 0;
  std::string error;
  nlohmann::json content;
  std::string Content() const { return Unbase64(content); }
};

class HandleRoutesTest : public testing::SpacesTest {
 protected:
  // The base set-up has to succeed first, because root_ comes from it. The handle table is emptied
  // before the server exists, so the first open of a test can be expected to return number 0.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SpacesTest::SetUp());
    vfs::ResetHandlesForTest();
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_ + "/dir/sub");
    // Each digit equals its own offset, which makes the expected bytes of seeks and positioned
    // reads easy to check. The temporary stream closes at the end of the statement, so the bytes
    // are in the file before a request can ask for them.
    std::ofstream(space_ + "/dir/a.txt") << "0123456789";
    auto app = std::make_shared<web::App>();
    auto& g = app->Root().Group("/tvl/v2/file");
    g.GET("/open", FileOpen);
    g.POST("/close", FileClose);
    g.GET("/read", FileRead);
    g.GET("/read/at", FileReadAt);
    g.POST("/seek", FileSeek);
    g.GET("/name", FileName);
    g.GET("/readdir", FileReaddir);
    g.GET("/readdirnames", FileReaddirnames);
    g.GET("/stat", FileStat);
    g.POST("/write", FileWrite);
    g.POST("/write/at", FileWriteAt);
    g.POST("/sync", FileSync);
    g.POST("/truncate", FileTruncate);
    g.POST("/write/string", FileWriteString);
    // The server is built in an optional because it needs the finished route table, and because
    // TearDown must be able to destroy it ahead of the other members.
    server_.emplace(app, web::ServerOptions{});
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  // The server goes first, so that no handler is running while the limits and the handle table are
  // put back. Both outlive a single test: the lowered limits of the refusals test would otherwise
  // reach the next one.
  void TearDown() override {
    server_.reset();
    SetHandleLimits({});
    vfs::ResetHandlesForTest();
    SpacesTest::TearDown();
  }
  // Sends one request as the given user and folds the reply into a Ret. The identity is simply the
  // x-username header, since no login layer stands in front of these routes here; that is how a
  // test can act as a second user.
  Ret Call(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& user = "alice") {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/v2/file" + target;
    req.headers.Set("x-username", user);
    req.headers.Set("x-namespace", "main");
    req.body = body;
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r) << target;
    if (!r) return {};
    // With exceptions turned off, a body that is not JSON becomes a discarded value. It is not an
    // object, so it ends in the "HTTP <status>" branch below, as a plain 413 does.
    auto j = nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false);
    Ret out;
    if ((*r)->Status() != 200 || !j.is_object()) {
      out.code = "HTTP " + std::to_string((*r)->Status());
      return out;
    }
    out.code = j.value("code", "");
    // A handle result is an object in "data", and its own "error" can be set even when code is
    // "A00200". When "data" is something else the envelope's msg is taken as the error, so callers
    // check one field for both kinds of failure.
    if (j["data"].is_object()) {
      // n and error must be present with the right types, as nlohmann's conversion throws on a
      // null. content is copied as it is, whatever its type.
      out.n = j["data"]["n"];
      out.error = j["data"]["error"];
      out.content = j["data"]["content"];
    } else {
      out.error = j.value("msg", "");
    }
    return out;
  }
  // Uses EXPECT because gtest's fatal assertions need a void function. After a failed open the
  // test therefore carries on with n, which is 0 by default and could be a real handle number.
  int64_t Open(const std::string& query, const std::string& user = "alice") {
    auto r = Call("GET", "/open?" + query, "", user);
    EXPECT_EQ(r.error, "") << query;
    return r.n;
  }
  static std::string Fd(int64_t fd) { return "fd=" + std::to_string(fd); }

  std::string space_;
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
};

TEST_F(HandleRoutesTest, OpenReadSeekWriteAndClose) {
  // Flag 2 is O_RDWR on Linux, so one handle serves both the reads and the writes below.
  int64_t fd = Open("ufi=/ufi/pool-raw/syspool/dir/a.txt&flag=2");
  EXPECT_EQ(fd, 0);
  auto r = Call("GET", "/read?" + Fd(fd) + "&bufLen=4");
  EXPECT_EQ(r.code, "A00200");
  EXPECT_EQ(r.n, 4);
  EXPECT_EQ(r.Content(), "0123");
  EXPECT_EQ(Call("GET", "/read/at?" + Fd(fd) + "&bufLen=3&offset=7").Content(), "789");
  // Whence 2 counts from the end: 10 - 2 = 8. The next write puts "XYZ" at bytes 8 to 10 and
  // leaves the position at 11.
  EXPECT_EQ(Call("POST", "/seek?" + Fd(fd) + "&offset=-2&whence=2").n, 8);
  EXPECT_EQ(Call("POST", "/write?" + Fd(fd), "XYZ").n, 3);
  // The positioned write replaces bytes 1 and 2 and must not move the handle's position. The "!"
  // written next proves it: it lands at 11, behind "XYZ", and not at 3.
  EXPECT_EQ(Call("POST", "/write/at?" + Fd(fd) + "&offset=1", "ab").n, 2);
  EXPECT_EQ(Call("POST", "/write/string?" + Fd(fd), "!").n, 1);
  EXPECT_EQ(Call("POST", "/sync?" + Fd(fd)).error, "");
  std::ifstream in(space_ + "/dir/a.txt");
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, "0ab34567XYZ!");
  // The end of the file: no bytes, an empty content and "EOF".
  auto end = Call("GET", "/read?" + Fd(fd));
  EXPECT_EQ(end.n, 0);
  EXPECT_EQ(end.error, "EOF");
  EXPECT_EQ(end.content, "");
  EXPECT_EQ(Call("POST", "/truncate?" + Fd(fd) + "&size=3").error, "");
  // The stat result travels as JSON text inside the base64 content, hence the decoding before the
  // parse.
  auto st = nlohmann::json::parse(Call("GET", "/stat?" + Fd(fd)).Content());
  EXPECT_EQ(st["size"], 3);
  EXPECT_EQ(Call("GET", "/name?" + Fd(fd)).Content().ends_with("a.txt"), true);
  EXPECT_EQ(Call("POST", "/close?" + Fd(fd)).error, "");
  // A number is dead once closed. The two routes word this differently: close calls the descriptor
  // invalid, while read reports a descriptor error, and both name the number.
  EXPECT_EQ(Call("POST", "/close?" + Fd(fd)).error, "文件描述符无效: 0");
  EXPECT_EQ(Call("GET", "/read?" + Fd(fd)).error, "文件描述符错误: 0");
}

TEST_F(HandleRoutesTest, FoldersPermissionsAndRefusals) {
  int64_t dir = Open("ufi=/ufi/pool-raw/syspool/dir");
  auto names = nlohmann::json::parse(Call("GET", "/readdirnames?" + Fd(dir) + "&n=-1").Content());
  std::vector<std::string> got = names;
  // A directory yields its entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "sub"}));
  // The listing of a second handle: the first one has read its folder to the end.
  int64_t dir2 = Open("ufi=/ufi/pool-raw/syspool/dir");
  auto infos = nlohmann::json::parse(Call("GET", "/readdir?" + Fd(dir2) + "&n=-1").Content());
  EXPECT_EQ(infos.size(), 2u);

  // A new file with the permission bits of "perm" (octal).
  int64_t made = Open("ufi=/ufi/pool-raw/syspool/dir/new.txt&flag=" + std::to_string(O_RDWR | O_CREAT) + "&perm=600");
  EXPECT_EQ(Call("POST", "/write/string?" + Fd(made), "new").n, 3);
  struct stat sb {};
  ASSERT_EQ(::stat((space_ + "/dir/new.txt").c_str(), &sb), 0);
  // 0600 has no group or other bits, so a usual umask such as 022 takes nothing from it and the
  // mode can be compared exactly.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Bob guesses Alice's numbers: unknown to him, and nothing changes.
  EXPECT_EQ(Call("GET", "/read?" + Fd(made), "", "bob").error, "文件描述符错误: " + std::to_string(made));
  EXPECT_EQ(Call("POST", "/write?" + Fd(made), "B", "bob").error, "文件描述符错误: " + std::to_string(made));
  EXPECT_EQ(Call("POST", "/close?" + Fd(made), "", "bob").error, "文件描述符无效: " + std::to_string(made));
  // Alice's handle outlived Bob's close and kept its position of 3, so "!" goes right behind
  // "new". The final content check at the end of this test depends on that.
  EXPECT_EQ(Call("POST", "/write/string?" + Fd(made), "!").n, 1);

  // Small limits let 65 bytes of buffer and a body of nine characters each be just one over. The
  // handle in made stays open, so the rows using it fail because of the limit and not because of a
  // dead number.
  SetHandleLimits({.max_buf_len = 64, .max_whole_body = 8});
  std::string param = core::i18n::Tr("", "error.common.param_err");
  // Most refusals still carry code "A00200" and put the reason into the error, so that is the
  // default and only the 413 rows name another. Eleven octal sevens are 33 bits, one more than the
  // 32 the perm parser takes.
  struct Case {
    std::string name, method, target, body, error, code = "A00200";
  } cases[] = {
      {"open without ufi", "GET", "/open", "", param},
      {"perm no octal", "GET", "/open?ufi=/ufi/pool-raw/syspool/dir/a.txt&perm=abc", "",
       "strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"perm over 32 bits", "GET", "/open?ufi=/ufi/pool-raw/syspool/dir/a.txt&perm=77777777777", "",
       "strconv.ParseUint: parsing \"77777777777\": value out of range"},
      {"bufLen over the cap", "GET", "/read?" + Fd(made) + "&bufLen=65", "", param},
      {"negative bufLen", "GET", "/read/at?" + Fd(made) + "&bufLen=-1", "", param},
      // Refused by the server before the handler writes anything.
      {"write/at body over the cap", "POST", "/write/at?" + Fd(made), "123456789", "", "HTTP 413"},
      {"write/string body over the cap", "POST", "/write/string?" + Fd(made), "123456789", "", "HTTP 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.code, c.code);
    // A 413 comes without the envelope, so Call has filled in only the code and there is no error
    // text to compare.
    if (c.code == "A00200") {
      EXPECT_EQ(r.error, c.error);
    }
  }
  std::ifstream in(space_ + "/dir/new.txt");
  std::string now((std::istreambuf_iterator<char>(in)), {});
  // Four bytes and no more: neither of the oversized bodies left a part of itself in the file.
  EXPECT_EQ(now, "new!");
}

// An open takes only the flags it knows: any other bit (or the access mode 3) is the
// parameter error, and the file stays as it was. A preview or thumbnail open reads
// whatever its flags say.
TEST_F(HandleRoutesTest, OpenRefusesFlagsItDoesNotKnow) {
  const std::string param = core::i18n::Tr("", "error.common.param_err");
  const std::string a = "ufi=/ufi/pool-raw/syspool/dir/a.txt";
  // The flag is a long long so that -1 and single high bits reach the query as plain decimal text.
  // O_WRONLY | O_RDWR is 1 | 2 = 3, the access mode that is none of read, write or both.
  struct Case {
    std::string name;
    long long flag;
  } cases[] = {
      {"access mode 3", O_WRONLY | O_RDWR},
      {"O_TRUNC with access mode 3", 3 | O_TRUNC},
      {"O_DIRECT", O_RDWR | O_DIRECT},
      {"O_PATH", O_PATH},
      {"O_TMPFILE", O_RDWR | O_TMPFILE},
      {"O_NOATIME", O_NOATIME},
      {"O_ASYNC", O_ASYNC},
      {"every bit", -1},
      {"a bit above the known ones", 1LL << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("GET", "/open?" + a + "&flag=" + std::to_string(c.flag));
    EXPECT_EQ(r.code, "A00200");
    EXPECT_EQ(r.error, param);
  }
  // The O_TRUNC row makes this check count: had that open reached the kernel before the refusal,
  // the file could be empty now.
  EXPECT_EQ(sutils::testing::ReadAll(space_ + "/dir/a.txt"), "0123456789");
  // Known flags pass.
  for (int flag : {O_RDONLY, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, O_RDWR | O_APPEND | O_SYNC, O_WRONLY | O_DSYNC}) {
    // None of these sets truncates, and the loop writes nothing through the handles, so the same
    // ten digits must still be there afterwards.
    auto r = Call("GET", "/open?" + a + "&flag=" + std::to_string(flag));
    EXPECT_EQ(r.error, "") << flag;
    EXPECT_EQ(Call("POST", "/close?" + Fd(r.n)).error, "");
  }
  EXPECT_EQ(sutils::testing::ReadAll(space_ + "/dir/a.txt"), "0123456789");
}

// The core writes as root, and root keeps setuid and setgid on what it writes: "perm"
// gives a new file its permission bits only.
TEST_F(HandleRoutesTest, NewFilesNeverCarrySetuidSetgidOrSticky) {
  // A umask can be read only by setting one, so it is set and put back at once. The server runs
  // inside this process, which makes this the mask its new files get.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // perm is the octal text of the query and bits the permission part expected before the umask.
  // With a mask of 022, "6777" ends as 0755 and "1666" as 0644.
  struct Case {
    std::string name, perm;
    mode_t bits;
  } cases[] = {
      {"setuid and setgid", "6777", 0777},
      {"setuid", "4755", 0755},
      {"sticky", "1666", 0666},
      {"all three, leading zero", "07750", 0750},
      {"bits above the mode", "177777", 0777},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, because the mode of an open applies only when that open creates
    // the file.
    const std::string name = "/dir/m" + std::to_string(i++) + ".bin";
    auto r = Call("GET", "/open?ufi=/ufi/pool-raw/syspool" + name + "&flag=" + std::to_string(O_RDWR | O_CREAT) +
                             "&perm=" + c.perm);
    ASSERT_EQ(r.error, "");
    // The write comes before the stat on purpose, so the mode is checked on a file that already
    // holds data.
    EXPECT_EQ(Call("POST", "/write?" + Fd(r.n), "payload").n, 7);
    EXPECT_EQ(Call("POST", "/close?" + Fd(r.n)).error, "");
    struct stat sb {};
    ASSERT_EQ(::stat((space_ + name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07000, 0u) << std::oct << sb.st_mode;
    EXPECT_EQ(sb.st_mode & 0777, c.bits & ~mask) << std::oct << sb.st_mode;
  }
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
