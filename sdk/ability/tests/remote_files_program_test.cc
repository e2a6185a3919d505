// The SDK's remote files against the real tarvellecore program (normal mode, a real
// PostgreSQL behind PgBouncer): every operation one request of the SDK's REST client
// through the core's app gate, with the app's code, its credential and ann's space.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/appcred/appcred.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"
#include "sdk/ability/fs.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"

namespace tvl::sdk::ability {
namespace {

namespace stdfs = std::filesystem;
using stratafs::testing::Envelope;
using namespace std::chrono_literals;

// The text has 19 bytes, with "one" at offset 4 and "trip" at offset 15; the reads below rely on
// these positions.
constexpr char kDay1[] = "/ufi/pool-raw/syspool/docs/trip/day1.txt";
constexpr char kDay1Text[] = "day one of the trip";

// Setting up takes two rounds with the app gate: a first request with a dummy credential makes the
// device key appear on disk, then the test signs the app's real credential with that key.
class RemoteFilesTest : public stratafs::PgProgramTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base fixture would otherwise only leave its own SetUp, and this one
    // would go on without a running program.
    ASSERT_NO_FATAL_FAILURE(stratafs::PgProgramTest::SetUp());
    os_.Set("/os/app/installed/list", Envelope("A00200", nlohmann::json::array({{{"appCode", "notes"}}})));
    // The app gate makes the device key at its first check; the credential is signed
    // with it, as the launcher signs it.
    const std::string base = core_.Url("");
    // The variable takes host and port only, so the scheme is cut from the base URL.
    env_.Set("TVL_CORE_HTTP_LISTEN", base.substr(std::string("http://").size()));
    restclient::InitHttpClient();
    // "x" is no signature. The answer to the next request does not matter and is dropped.
    restclient::SetAppIdentity("notes", "x");
    (void)restclient::GetRequest(std::nullopt, restclient::GetCoreServiceURL() + "/v2/app/fs/exists");
    std::ifstream in(root_ / "userdata/tarvelle/.secret/app-credential.key", std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file gives an empty string, so this check also catches a key that was never
    // made.
    ASSERT_EQ(key.size(), appcred::kKeySize);
    restclient::SetAppIdentity("notes", appcred::Sign(key, "notes"));
    // The second argument is the folder under which the App... methods place their paths.
    fs_ = std::make_shared<TvlFS>(dto::UserGroupNamespace{"ann", "", "main"}, "/.tarvelle/appdata/notes", nullptr);
  }
  void TearDown() override {
    // The identity is global to the REST client and would otherwise stay set for later tests in
    // the same process.
    restclient::SetAppIdentity("", "");
    stratafs::PgProgramTest::TearDown();
  }
  // Where ann's space lies on disk: "/ufi/pool-raw/syspool/docs/new.txt" is "docs/new.txt" below
  // this folder.
  stdfs::path Space() const { return root_ / "home/ann/main/syspool"; }
  // Reads past the core, straight from the disk, to see what really was stored. A missing file
  // reads as an empty string.
  std::string Disk(const std::string& rel) {
    std::ifstream in(Space() / rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testing::ScopedEnvironment env_;
  std::shared_ptr<TvlFS> fs_;
};

TEST_F(RemoteFilesTest, ReadsAFileToItsEndAtOffsetsAndWithSeek) {
  auto f = fs_->Open(kDay1);
  ASSERT_TRUE(f) << f.error().msg;
  // 19 bytes in reads of 8: 8, 8, then the last 3, then nothing with the end mark.
  std::string got;
  std::vector<IOResult> reads;
  char buf[8];
  // Four reads are enough for 19 bytes; the limit of six turns a missing end mark into a failed
  // check instead of an endless loop.
  for (int i = 0; i < 6; ++i) {
    auto r = (*f)->Read(buf);
    ASSERT_TRUE(r) << r.error().msg;
    reads.push_back(*r);
    got.append(buf, static_cast<size_t>(r->n));
    // The end mark may already come with the last bytes, so the loop stops only when there are no
    // bytes either.
    if (r->eof && r->n == 0) break;
  }
  EXPECT_EQ(got, kDay1Text);
  ASSERT_GE(reads.size(), 4u);
  EXPECT_EQ(reads[0].n, 8);
  EXPECT_EQ(reads[2].n, 3) << "the last partial read";
  EXPECT_EQ(reads.back().n, 0);
  EXPECT_TRUE(reads.back().eof);

  auto at = (*f)->ReadAt(std::span<char>(buf, 3), 4);
  ASSERT_TRUE(at) << at.error().msg;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(at->n)), "one");
  // Whence 2 counts from the end: 19 - 4 = 15, where "trip" begins.
  auto pos = (*f)->Seek(-4, 2);
  ASSERT_TRUE(pos) << pos.error().msg;
  EXPECT_EQ(*pos, 15);
  // The buffer holds 8 bytes but only 4 are left, so a short read is right here.
  auto tail = (*f)->Read(buf);
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(tail->n)), "trip");

  auto st = (*f)->Stat();
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(st->Name, "day1.txt");
  EXPECT_EQ(st->Size, 19);
  EXPECT_FALSE(st->IsDir);
  EXPECT_FALSE((*f)->Name().empty());
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ((*f)->Name(), "") << "a closed descriptor has no name";
  auto closed = (*f)->Read(buf);
  EXPECT_FALSE(closed) << "an unknown descriptor is an error";
}

TEST_F(RemoteFilesTest, WritesTruncatesAndSyncs) {
  auto f = fs_->OpenFile("/ufi/pool-raw/syspool/docs/new.txt", O_RDWR | O_CREAT | O_TRUNC, 0640);
  ASSERT_TRUE(f) << f.error().msg;
  auto w = (*f)->Write("hello world");
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(*w, 11);
  // Offset 6 is the "w" of "world". Writing there must not move the file position, so the "!" that
  // follows still lands at the end, at offset 11.
  auto at = (*f)->WriteAt("W", 6);
  ASSERT_TRUE(at) << at.error().msg;
  EXPECT_EQ(*at, 1);
  auto s = (*f)->WriteString("!");
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(*s, 1);
  // An empty Write sends nothing; an empty WriteString still asks the core.
  auto empty = (*f)->Write("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  auto empty_s = (*f)->WriteString("");
  ASSERT_TRUE(empty_s) << empty_s.error().msg;
  EXPECT_EQ(*empty_s, 0);
  ASSERT_TRUE((*f)->Sync());
  EXPECT_EQ(Disk("docs/new.txt"), "hello World!");
  // 0640 is 416 in decimal; those digits sent as they are would be read as another mode.
  EXPECT_EQ(stdfs::status(Space() / "docs/new.txt").permissions() & stdfs::perms::all, stdfs::perms(0640))
      << "the permission travels as octal digits";
  ASSERT_TRUE((*f)->Truncate(5));
  EXPECT_EQ(Disk("docs/new.txt"), "hello");
  ASSERT_TRUE((*f)->Close());
}

TEST_F(RemoteFilesTest, ListsADirectory) {
  auto d = fs_->Open("/ufi/pool-raw/syspool/docs");
  ASSERT_TRUE(d) << d.error().msg;
  // -1 asks for all entries at once.
  auto names = (*d)->Readdirnames(-1);
  ASSERT_TRUE(names) << names.error().msg;
  // The order of a listing is not relied on, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"notes.txt", "trip"}));
  ASSERT_TRUE((*d)->Close());
  // The second listing gets a descriptor of its own, as the first was closed.
  d = fs_->Open("/ufi/pool-raw/syspool/docs");
  ASSERT_TRUE(d);
  auto entries = (*d)->Readdir(-1);
  ASSERT_TRUE(entries) << entries.error().msg;
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) {
    if (e.Name == "trip") {
      EXPECT_TRUE(e.IsDir);
    } else {
      EXPECT_EQ(e.Name, "notes.txt");
      EXPECT_EQ(e.Size, 13);
      EXPECT_EQ(e.UFI, "/ufi/pool-raw/syspool/docs/notes.txt");
    }
  }
  ASSERT_TRUE((*d)->Close());
}

TEST_F(RemoteFilesTest, WholeObjectOperations) {
  const std::string dir = "/ufi/pool-raw/syspool/work/a/b";
  ASSERT_TRUE(fs_->MkdirAll(dir));
  EXPECT_TRUE(stdfs::is_directory(Space() / "work/a/b"));
  EXPECT_TRUE(fs_->FileExists(dir)) << "true also for a folder";
  EXPECT_TRUE(fs_->FileExists(kDay1));
  EXPECT_FALSE(fs_->FileExists("/ufi/pool-raw/syspool/none.txt"));

  auto detail = fs_->Stat(kDay1);
  ASSERT_TRUE(detail) << detail.error().msg;
  EXPECT_EQ(detail->Name, "day1.txt");
  EXPECT_EQ(detail->Size, 19);
  EXPECT_EQ(detail->UFI, kDay1);

  // Times before and after 1970 travel as milliseconds, negative before; the core
  // hands them on to the OS service, which sets them on the pool.
  struct Times {
    std::string name;
    Clock::time_point t;
    // The second time is one day and half a second before 1970: -(86400000 + 500) = -86400500. The
    // half second would expose any rounding to whole seconds.
    std::string ms;
  } times[] = {{"after 1970", Clock::time_point(std::chrono::seconds(1700000000)), "1700000000000"},
               {"before 1970", Clock::time_point(std::chrono::milliseconds(-86400500)), "-86400500"}};
  for (const auto& c : times) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs_->Chtimes(kDay1, c.t, c.t));
    auto asked = os_.RequestsTo("/os/fs/file/chtimes");
    ASSERT_FALSE(asked.empty());
    // Query and body are joined, so the check holds wherever the parameters travel.
    const std::string sent = asked.back().raw_query + "&" + asked.back().body;
    EXPECT_NE(sent.find("mtime=" + c.ms), std::string::npos) << sent;
    EXPECT_NE(sent.find("atime=" + c.ms), std::string::npos) << sent;
  }

  // The core renames by "ufi1" and "ufi2" only out of the trash; other identifiers
  // are its parameter error, and nothing moves.
  auto renamed = fs_->Rename("/ufi/pool-raw/syspool/docs/notes.txt", "/ufi/pool-raw/syspool/work/notes.txt");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().msg, "参数错误") << "the core's text in its default language";
  EXPECT_TRUE(stdfs::exists(Space() / "docs/notes.txt"));
  // The test moves the file on disk itself, since the core refused to; the removal after it goes
  // through the core again.
  stdfs::rename(Space() / "docs/notes.txt", Space() / "work/notes.txt");
  ASSERT_TRUE(fs_->Remove("/ufi/pool-raw/syspool/work/notes.txt"));
  EXPECT_FALSE(stdfs::exists(Space() / "work/notes.txt"));
  ASSERT_TRUE(fs_->RemoveAll("/ufi/pool-raw/syspool/work"));
  EXPECT_FALSE(stdfs::exists(Space() / "work"));

  // Failures carry the core's message.
  struct Failure {
    // The calls run while this table is being filled, and the loop only looks at their results.
    // Stat returns a detail instead of a Status, so its outcome is turned into one with a
    // placeholder text.
    std::string name;
    Status st;
  } failures[] = {
      {"stat of a missing file", fs_->Stat("/ufi/pool-raw/syspool/none.txt").has_value() ? Ok() : Status(Err("x"))},
      {"remove of a missing file", fs_->Remove("/ufi/pool-raw/syspool/none.txt")},
      {"an unusable identifier", fs_->MkdirAll("not-a-ufi")},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    EXPECT_FALSE(c.st.error().msg.empty());
  }
  auto missing = fs_->Open("/ufi/pool-raw/syspool/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().msg, kFSRequestError) << "the core's own error text";
}

TEST_F(RemoteFilesTest, TheAppsFolderStaysTheAppsFolder) {
  // Paths are resolved as if the app's folder were the root, so ".." stops there:
  // "covers/../../../etc/passwd" becomes "/etc/passwd" and ends up as "etc/passwd" inside the
  // folder. A trailing slash is dropped, and an empty path means the folder itself.
  struct Case {
    std::string path, ufi;
  } cases[] = {
      {"covers/a.jpg", "/ufi/pool-raw/syspool/.tarvelle/appdata/notes/covers/a.jpg"},
      {"/covers/a.jpg", "/ufi/pool-raw/syspool/.tarvelle/appdata/notes/covers/a.jpg"},
      {"../../x", "/ufi/pool-raw/syspool/.tarvelle/appdata/notes/x"},
      {"covers/../../../etc/passwd", "/ufi/pool-raw/syspool/.tarvelle/appdata/notes/etc/passwd"},
      {"covers/", "/ufi/pool-raw/syspool/.tarvelle/appdata/notes/covers"},
      {"", "/ufi/pool-raw/syspool/.tarvelle/appdata/notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_->AppGenUFI(c.path), c.ufi) << c.path;

  ASSERT_TRUE(fs_->AppMkdirAll("covers"));
  // The leading ".." is cut off here too, so the file lands in the "covers" folder made just
  // before.
  auto f = fs_->AppOpenFile("../covers/a.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE((*f)->Write("cover"));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(Disk(".tarvelle/appdata/notes/covers/a.txt"), "cover");
  EXPECT_TRUE(fs_->AppFileExists("covers/a.txt"));
  ASSERT_TRUE(fs_->AppRemoveAll("covers"));
  EXPECT_FALSE(fs_->AppFileExists("covers/a.txt"));
}

TEST_F(RemoteFilesTest, TheCoreUnreachableIsAFSRequestError) {
  // Nothing is expected to listen on this port. fs_ was built before the change, yet its next
  // calls must go to the new address.
  env_.Set("TVL_CORE_HTTP_LISTEN", "127.0.0.1:1");
  auto f = fs_->Open(kDay1);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().msg, kFSRequestError);
  // Built by hand, because Open cannot hand out a file while the core is unreachable.
  HTTPFile gone(fs_->GetUGN(), 1);
  char buf[4];
  auto r = gone.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kFSRequestError);
  // Name() has no way to report an error and gives an empty name instead.
  EXPECT_EQ(gone.Name(), "");
  // FileExists returns a plain answer, so an unreachable core looks the same as a missing file.
  EXPECT_FALSE(fs_->FileExists(kDay1));
  // Whole-object calls pass on the REST client's text, whereas Open and Read replace it with
  // kFSRequestError.
  auto st = fs_->MkdirAll(kDay1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("远程调用错误:")) << st.error().msg;
}

}  // namespace
}  // namespace tvl::sdk::ability
