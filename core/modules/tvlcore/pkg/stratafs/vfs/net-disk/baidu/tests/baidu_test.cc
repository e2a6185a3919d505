// The "baiduyun" backend against the providers' stand-in over verified TLS: mounts and
// their storage ids, the token task on a stepped clock, listings, metadata, folders,
// moves, reads through download links and uploads.
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <set>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/testing/drive_testing.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs::baidu {
namespace {

using core::tarvehttp::testing::CloudFake;
using nlohmann::json;
using osentity::UserGroupNamespace;

using netdisk::testing::MemFile;
using netdisk::testing::Pattern;
using netdisk::testing::SteppedClock;

class BaiduTest : public testing::SpacesTest {
 protected:
  static void SetUpTestSuite() { fake_ = CloudFake::Start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    SpacesTest::SetUp();
    for (const auto* s : {&netdisk::kBaiduAPIHost, &netdisk::kBaiduUploadHost, &netdisk::kBaiduOAuthHost}) {
      ::setenv(std::string(s->env).c_str(), fake_->Host().c_str(), 1);
    }
    ::setenv("TVL_REGISTRY_CA_FILE", fake_->CAFile().c_str(), 1);
    core::tarvehttp::SetRestForTesting(core::tarvehttp::RestConfigFromSettings());
    ResetOpenAPIForTesting();
    fake_->SetMode(json::object());
    // Starts at the real time and is installed before any mount, so a token task waits on this
    // clock from its first sleep on.
    clock_ = std::make_shared<SteppedClock>(fs::NowMillis());
    SetClock(clock_);
    acc_ = fake_->Account("baidu", "panuser");
    drive_ = acc_["drive"].get<std::string>();
    // Cleared last, so a test counts only the requests it caused itself.
    fake_->ClearRequests();
  }
  void TearDown() override {
    // Destroyed while the stepped clock is still installed, since the backends' token tasks sleep
    // on it.
    for (auto& b : mounted_) (void)b->Destroy();
    mounted_.clear();
    SetClock(nullptr);
    SpacesTest::TearDown();
  }

  // What a login hands over: the account's tokens in the clear, refreshed just now.
  json Login(const UserGroupNamespace& owner = {"alice", "", "main"}, int64_t last_refresh = -1) {
    return {{"ugn", owner},
            {"last_refresh_time", last_refresh < 0 ? clock_->NowMs() : last_refresh},
            {"auth_time", clock_->NowMs()},
            {"access_token", acc_["access_token"]},
            {"refresh_token", acc_["refresh_token"]},
            {"scope", "basic netdisk"}};
  }
  // An empty `uuid` leaves the id to the backend; a stored configuration is mounted again with its
  // old one. A failed Assemble marks the test as failed but still returns the object.
  std::shared_ptr<Baiduyun> Mount(const json& cfg, std::string_view uuid = "") {
    auto b = std::make_shared<Baiduyun>();
    auto s = b->Assemble(uuid, cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    mounted_.push_back(b);
    return b;
  }
  void PutDrive(const std::string& rel, const std::string& content) { testing::Put(drive_ + "/" + rel, content); }
  // Compares the whole path without the query; an empty `method` accepts all methods. The requests
  // are copies, so they stay valid after ClearRequests.
  std::vector<json> Seen(const std::string& path, const std::string& method = "") {
    std::vector<json> out;
    for (auto& r : fake_->Requests()) {
      if (r["path"] == path && (method.empty() || r["method"] == method)) out.push_back(r);
    }
    return out;
  }
  // The recorded query of a request as pairs.
  static std::map<std::string, std::string> Query(const json& r) {
    std::map<std::string, std::string> out;
    std::string q = r["query"].get<std::string>();
    for (size_t i = 0; i < q.size();) {
      size_t amp = q.find('&', i);
      // The last pair has no '&' behind it; the end of the text then serves as its end, and i
      // moves past it and ends the loop.
      if (amp == std::string::npos) amp = q.size();
      std::string kv = q.substr(i, amp - i);
      auto eq = kv.find('=');
      // "a=1&b" gives a → "1" and b → "". Values stay percent-encoded, which is why a folder is
      // later compared as "%2Fd".
      out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      i = amp + 1;
    }
    return out;
  }
  // Describes the first page of a folder; tests add a marker, a search text or a media type to it.
  osentity::FileListOptionsV2 Options(const std::shared_ptr<Baiduyun>& b, const std::string& dir, int64_t size) {
    osentity::FileListOptionsV2 o;
    o.UGN = b->Owner();
    o.PUFI = ufi::NewUFI(kStorageType, b->UUID(), dir).Serialize();
    o.PageSize = size;
    o.Page = 1;
    return o;
  }
  static std::vector<std::string> Names(const std::vector<fs::TarveFileBasicInfoV2>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Name);
    return out;
  }
  std::string ReadAll(fs::File& f) {
    std::string out, buf(1 << 20, '\0');
    for (;;) {
      auto n = f.Read(buf);
      // The end may come as an EOF error or as a read of 0 bytes, and both stop the loop. Another
      // error fails the test, and what was read so far is returned.
      if (!n) {
        EXPECT_TRUE(fs::IsEOF(n.error())) << n.error().msg;
        break;
      }
      out.append(buf.data(), *n);
      if (*n == 0) break;
    }
    return out;
  }

  static CloudFake* fake_;
  std::shared_ptr<SteppedClock> clock_;
  json acc_;
  std::string drive_;
  // Keeps the backends alive after the test body ends, so that TearDown can destroy them in every
  // case.
  std::vector<std::shared_ptr<Baiduyun>> mounted_;
};
CloudFake* BaiduTest::fake_ = nullptr;

// ---- Mounts ---------------------------------------------------------------------

TEST_F(BaiduTest, StorageIdAndStoredFormSealed) {
  struct Case {
    UserGroupNamespace owner;
  } cases[] = {{{"alice", "", "main"}}, {{"alice", "family", "main"}}, {{"bob", "", "main"}}};
  for (const auto& c : cases) {
    // The three owners differ in user or group only, and each mount's id must follow from its own
    // owner and the account name.
    auto b = Mount(Login(c.owner));
    EXPECT_EQ(b->UUID(), netdisk::CloudStorageID(c.owner, "baiduyun", b->Name())) << c.owner.Username;
    EXPECT_EQ(b->Description()->UUID, b->UUID());
  }
  auto b = Mount(Login());
  json stored = b->StoredConfig();
  // The search runs over the whole dumped text, so a token in the clear is found under whatever
  // key it stands.
  const std::string text = stored.dump();
  EXPECT_EQ(text.find(acc_["access_token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(text.find(acc_["refresh_token"].get<std::string>()), std::string::npos);
  EXPECT_FALSE(stored.contains("access_token"));
  EXPECT_EQ(*fs::Unseal(stored["access_token_sealed"].get<std::string>()), acc_["access_token"]);
  EXPECT_EQ(stored["scope"], "basic netdisk");
  // The round trip: the sealed form must mount again under the same id and give back both tokens
  // as they were.
  auto again = Mount(stored, b->UUID());
  EXPECT_EQ(again->UUID(), b->UUID());
  EXPECT_EQ(again->CurrentTokens().AccessToken, acc_["access_token"]);
  EXPECT_EQ(again->CurrentTokens().RefreshToken, acc_["refresh_token"]);

  // The owner is required, as the id is built from it; a configuration that is no object is
  // refused as well.
  EXPECT_FALSE(std::make_shared<Baiduyun>()->Assemble("", {{"access_token", "x"}})) << "no owner";
  EXPECT_FALSE(std::make_shared<Baiduyun>()->Assemble("", json::array())) << "no object";
}

// ---- Listings ---------------------------------------------------------------------

TEST_F(BaiduTest, PagesFollowEachOtherWithoutOverlapOrGap) {
  auto b = Mount(Login());
  struct Case {
    int entries;
    int64_t page_size;
    // The expected page sizes: 7 entries by 3 give 3, 3, 1; 6 by 3 give 3, 3 with no empty third
    // page; an empty folder gives one page of 0.
    std::vector<size_t> pages;
  } cases[] = {{7, 3, {3, 3, 1}}, {6, 3, {3, 3}}, {2, 5, {2}}, {0, 4, {0}}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(drive_ + "/d");
    std::filesystem::create_directories(drive_ + "/d");
    std::vector<std::string> want;
    for (int i = 0; i < c.entries; ++i) {
      const std::string n = "f" + std::to_string(i) + ".txt";
      PutDrive("d/" + n, "x");
      want.push_back(n);
    }
    std::sort(want.rbegin(), want.rend());  // the provider's order: names descending
    fake_->ClearRequests();
    auto o = Options(b, "/d", c.page_size);
    std::vector<std::string> got;
    std::vector<size_t> sizes;
    for (int guard = 0; guard < 10; ++guard) {
      auto page = b->ReadDirInfo(o);
      ASSERT_TRUE(page) << page.error().msg;
      sizes.push_back(page->Entries.size());
      // Total counts the entries of this page, not of the folder.
      EXPECT_EQ(page->Total, static_cast<int64_t>(page->Entries.size()));
      for (const auto& e : page->Entries) {
        got.push_back(e.Name);
        EXPECT_EQ(e.PUFI, o.PUFI);
        EXPECT_EQ(e.Type, 1);
        EXPECT_GT(e.Atime, 0);
      }
      // An empty marker is the only sign of the last page; a full page says nothing, as 6 entries
      // by 3 show.
      if (page->NextMarker.empty()) break;
      o.NextMarker = page->NextMarker;
    }
    EXPECT_EQ(got, want) << c.entries << "/" << c.page_size;
    EXPECT_EQ(sizes, c.pages) << c.entries << "/" << c.page_size;
    auto calls = Seen("/rest/2.0/xpan/file", "GET");
    ASSERT_FALSE(calls.empty());
    auto q = Query(calls[0]);
    // One entry more than the page holds is requested. With 3 a page the limit is 4, and a fourth
    // entry tells that another page follows without a further call.
    EXPECT_EQ(q["limit"], std::to_string(c.page_size + 1));
    EXPECT_EQ(q["start"], "0");
    EXPECT_EQ(q["dir"], "%2Fd");
  }
  // A marker that is no number starts at the beginning.
  auto o = Options(b, "/d", 10);
  o.NextMarker = "abc";
  fake_->ClearRequests();
  ASSERT_TRUE(b->ReadDirInfo(o));
  EXPECT_EQ(Query(Seen("/rest/2.0/xpan/file")[0])["start"], "0");

  // A handle's Readdir takes every page.
  std::filesystem::remove_all(drive_ + "/d");
  // More entries than one request of 100 brings, so a handle that stopped after its first request
  // would return too few.
  for (int i = 0; i < 130; ++i) PutDrive("d/n" + std::to_string(1000 + i), "x");
  auto dir = b->Open("/d");
  ASSERT_TRUE(dir) << dir.error().msg;
  auto all = (*dir)->Readdir(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 130u);
  // The same handle has already returned everything, and a count of 5 still gives five names.
  auto few = (*dir)->Readdirnames(5);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 5u);
}

TEST_F(BaiduTest, SearchAndCategoryLists) {
  // The capital H and the upper-case extension are intended: the search for "holiday" and the
  // video category must both find this file.
  PutDrive("media/Holiday.MP4", "v");
  PutDrive("media/deep/holiday2.mkv", "v");
  PutDrive("media/photo.jpg", "i");
  PutDrive("media/notes.txt", "t");
  PutDrive("media/song.mp3", "a");
  auto b = Mount(Login());
  auto o = Options(b, "/media", 100);
  o.NameSearch = "holiday";
  auto found = b->ReadDirInfo(o);
  ASSERT_TRUE(found) << found.error().msg;
  // A search reports -1 as its total, where a plain listing reports the number of entries on the
  // page.
  EXPECT_EQ(found->Total, -1);
  auto names = Names(found->Entries);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Holiday.MP4", "holiday2.mkv"}));
  // Search results carry no access time, unlike the entries of a listing, where it is above 0.
  for (const auto& e : found->Entries) EXPECT_EQ(e.Atime, 0);

  struct Case {
    std::string media;
    std::vector<std::string> names;
    // Whether a request goes out at all. "bt" is asked and finds nothing, while "audio" gives an
    // empty page without a call, even though song.mp3 is there.
    bool sent;
  } cases[] = {{"video", {"Holiday.MP4", "holiday2.mkv"}, true},
               {"image", {"photo.jpg"}, true},
               {"doc", {"notes.txt"}, true},
               {"bt", {}, true},
               {"audio", {}, false}};
  for (const auto& c : cases) {
    fake_->ClearRequests();
    auto t = Options(b, "/media", 100);
    t.MediaType = c.media;
    auto page = b->ReadDirInfo(t);
    ASSERT_TRUE(page) << c.media << ": " << page.error().msg;
    auto got = Names(page->Entries);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names) << c.media;
    EXPECT_EQ(Seen("/rest/2.0/xpan/file").size(), c.sent ? 1u : 0u) << c.media;
  }
}

TEST_F(BaiduTest, ListingRepeatsOnlyWhileTheProviderSaysTooOften) {
  PutDrive("a.txt", "1");
  auto b = Mount(Login());
  const json too_often = {{"errno", kErrnoTooOften}};
  struct Case {
    int refusals;
    bool ok;
    size_t calls;
    // Three tries at most: two refusals cost 3 calls and 2 waits and succeed; three refusals use
    // up all 3 calls, and the last one is waited for too before the error.
    int waits;
  } cases[] = {{0, true, 1, 0}, {2, true, 3, 2}, {3, false, 3, 3}};
  for (const auto& c : cases) {
    fake_->SetMode({{"rules", {{{"path", "/rest/2.0/xpan/file"}, {"status", 200}, {"body", too_often},
                                {"times", c.refusals}, {"method", "GET"}}}}});
    fake_->ClearRequests();
    // The clock's counter runs on through the cases, so only the difference belongs to this one.
    const int before = clock_->ShortWaits();
    auto page = b->ReadDirInfo(Options(b, "/", 10));
    EXPECT_EQ(page.has_value(), c.ok) << c.refusals;
    if (page) {
      EXPECT_EQ(Names(page->Entries), std::vector<std::string>{"a.txt"});
    }
    EXPECT_EQ(Seen("/rest/2.0/xpan/file").size(), c.calls) << c.refusals;
    EXPECT_EQ(clock_->ShortWaits() - before, c.waits) << c.refusals;
    fake_->SetMode(json::object());
  }
}

TEST_F(BaiduTest, ProviderErrorsAreErrorsNeverEmptyListings) {
  PutDrive("a.txt", "1");
  auto b = Mount(Login());
  fake_->Control("POST", "/_sim/expire", {{"provider", "baidu"}, {"name", "panuser"}});
  auto page = b->ReadDirInfo(Options(b, "/", 10));
  ASSERT_FALSE(page);
  // The provider's errno has to appear in the text, so that an expired login can be told from
  // other failures.
  EXPECT_NE(page.error().msg.find("errno 111"), std::string::npos) << page.error().msg;
  auto st = b->Stat("/a.txt");
  ASSERT_FALSE(st);
  // Were the two errors the same, a caller could take a file for deleted because the login had run
  // out.
  EXPECT_NE(st.error().msg, kErrNoMeta) << "an expired token is not a missing file";
  auto o = Options(b, "/", 10);
  o.NameSearch = "a";
  EXPECT_FALSE(b->ReadDirInfo(o));
  EXPECT_FALSE(b->Mkdir("/x", 0));
  // The token never shows in an error text.
  EXPECT_EQ(page.error().msg.find(acc_["access_token"].get<std::string>()), std::string::npos);

  // A folder that is not there.
  auto fresh = fake_->Account("baidu", "panuser");
  // The old tokens were expired above; the new mount must use the account's fresh ones, or the
  // missing folder would not be what fails.
  acc_ = fresh;
  auto c = Mount(Login());
  EXPECT_FALSE(c->ReadDirInfo(Options(c, "/missing", 10)));
}

// ---- Metadata ---------------------------------------------------------------------

TEST_F(BaiduTest, StatResolvesByPagesAndByNumber) {
  for (int i = 0; i < 250; ++i) PutDrive("big/e" + std::to_string(1000 + i), "x");
  PutDrive("big/Case.txt", "12345");
  auto b = Mount(Login());
  fake_->ClearRequests();

  auto root = b->Stat("/");
  ASSERT_TRUE(root);
  // The root has no parent, so its parent address is its own.
  EXPECT_EQ(root->UFI, root->PUFI);
  EXPECT_TRUE(root->IsDir);
  EXPECT_TRUE(fake_->Requests().empty()) << "the root costs no call";

  // Names descending: e1249 … e1000, then Case.txt; e1020 is the 230th.
  auto st = b->Stat("/big/e1020");
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(st->Name, "e1020");
  EXPECT_EQ(st->Size, 1);
  EXPECT_EQ(st->UFI, ufi::NewUFI(kStorageType, b->UUID(), "/big/e1020").Serialize());
  EXPECT_EQ(st->PUFI, ufi::NewUFI(kStorageType, b->UUID(), "/big").Serialize());
  auto lists = Seen("/rest/2.0/xpan/file");
  // Entry 230 lies on the third page of 100, hence three listings starting at 0, 100 and 200,
  // followed by a single metadata call for the entry found.
  ASSERT_EQ(lists.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Query(lists[i])["start"], std::to_string(i * 100));
  EXPECT_EQ(Seen("/rest/2.0/xpan/multimedia").size(), 1u);

  // The file is called Case.txt: the lookup compares names exactly, so another spelling counts as
  // missing.
  EXPECT_EQ(b->Stat("/big/case.txt").error().msg, kErrNoMeta) << "letter case counts";
  auto metas = b->GetFileMetaByFullpath("/big/Case.txt");
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->List.size(), 1u);
  EXPECT_FALSE(metas->List[0].Dlink.empty());

  // Opens by the provider's number alone; name and content then have to match the file found by
  // path.
  auto byid = b->OpenByID(metas->List[0].FsID);
  ASSERT_TRUE(byid) << byid.error().msg;
  EXPECT_EQ((*byid)->Name(), "Case.txt");
  EXPECT_EQ(ReadAll(**byid), "12345");
  EXPECT_EQ(b->OpenByID(987654321).error().msg, kErrNotFound);
}

// ---- Folders ----------------------------------------------------------------------

TEST_F(BaiduTest, FoldersAreMadeByOneCallWithTheWholePath) {
  auto b = Mount(Login());
  struct Case {
    // The cases run in order on one drive: the third asks Mkdir for the folder the first one made
    // and must succeed, and "q&r" would break up the form field if it were sent unescaped.
    std::string path;
    bool all;
    std::string error;
    std::string made;
  } cases[] = {{"/a/b", true, "", "a/b"},
               {"/x:/y", true, "", "x:/y"},
               {"/a/b", false, "", "a/b"},
               {"/q&r", false, "", "q&r"},
               {"/", true, "", ""}};
  for (const auto& c : cases) {
    fake_->ClearRequests();
    auto s = c.all ? b->MkdirAll(c.path, 0755) : b->Mkdir(c.path, 0755);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.path << ": " << s.error().msg;
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().msg, c.error) << c.path;
    }
    auto calls = Seen("/rest/2.0/xpan/file", "POST");
    // The root exists already and costs no call; every other path takes a single one, also when
    // its parents are missing.
    EXPECT_EQ(calls.size(), c.path == "/" ? 0u : 1u) << c.path;
    if (!calls.empty()) {
      EXPECT_EQ(calls[0]["form"]["path"], c.path) << c.path;
      EXPECT_EQ(calls[0]["form"]["isdir"], "1");
    }
    if (!c.made.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(drive_ + "/" + c.made)) << c.path;
    }
  }
  // The provider's answer codes.
  struct Code {
    int64_t no;
    // An empty text means success: -8 passes like a created folder. Two codes have messages of
    // their own, and the rest fall back to a general text ending in the number, as 111 shows.
    std::string error;
  } codes[] = {{-8, ""}, {kErrnoFull, std::string(kErrFull)}, {kErrnoBadName, std::string(kErrBadName)},
               {111, std::string(kErrMkdir) + ": " + std::string(kErrProvider) + " errno 111"}};
  for (const auto& c : codes) {
    fake_->SetMode({{"rules", {{{"method", "POST"}, {"path", "/rest/2.0/xpan/file"}, {"status", 200},
                                {"body", {{"errno", c.no}}}}}}});
    auto s = b->MkdirAll("/m/n", 0);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.no;
    } else {
      ASSERT_FALSE(s) << c.no;
      EXPECT_EQ(s.error().msg, c.error);
    }
  }
  fake_->SetMode({{"rules", {{{"method", "POST"}, {"path", "/rest/2.0/xpan/file"}, {"status", 502}}}}});
  // A 502 brings no errno, so the plain message stands without a code.
  EXPECT_EQ(b->Mkdir("/m", 0).error().msg, kErrMkdir);
}

// ---- Reads ------------------------------------------------------------------------

TEST_F(BaiduTest, ReadsStreamTheLinkWholeOrByRange) {
  const std::string data = Pattern(3 << 20);
  PutDrive("v/movie.mp4", data);
  auto b = Mount(Login());
  fake_->ClearRequests();
  auto f = b->Open("/v/movie.mp4");
  ASSERT_TRUE(f) << f.error().msg;
  std::vector<json> dl;
  // Refills `dl` on every call and returns its size, so call it before reading `dl`; otherwise the
  // entries are from the previous check.
  auto downloads = [&] {
    dl.clear();
    for (auto& r : fake_->Requests()) {
      if (r["path"].get<std::string>().starts_with("/_baidu/dl/")) dl.push_back(r);
    }
    return dl.size();
  };
  EXPECT_EQ(downloads(), 0u) << "nothing fetched before the first Read";
  EXPECT_EQ(ReadAll(**f), data);
  ASSERT_EQ(downloads(), 1u);
  EXPECT_EQ(dl[0]["headers"]["host"], fake_->Host());
  EXPECT_EQ(dl[0]["headers"]["user-agent"], fake_->Host());
  // Reading from the start asks for the whole file and sends no range.
  EXPECT_FALSE(dl[0]["headers"].contains("range"));

  struct Case {
    int64_t off;
    int whence;
    // The position expected after the seek; -1 marks the relative case, which starts at 20 and
    // ends at 20 + 5 = 25. Whence 2 with -10 lands ten bytes before the end.
    int64_t pos;
  } cases[] = {{100, 0, 100}, {-10, 2, static_cast<int64_t>(data.size()) - 10}, {5, 1, -1}};
  for (const auto& c : cases) {
    auto g = b->Open("/v/movie.mp4");
    ASSERT_TRUE(g);
    if (c.whence == 1) {
      ASSERT_TRUE((*g)->Seek(20, 0));
    }
    auto p = (*g)->Seek(c.off, c.whence);
    ASSERT_TRUE(p);
    const int64_t want = c.pos < 0 ? 25 : c.pos;
    EXPECT_EQ(*p, want);
    fake_->ClearRequests();
    std::string buf(8, '\0');
    auto n = (*g)->Read(buf);
    ASSERT_TRUE(n);
    // A read may return fewer than the 8 bytes asked for, so only the part it reports is compared.
    EXPECT_EQ(buf.substr(0, *n), data.substr(static_cast<size_t>(want), *n));
    ASSERT_EQ(downloads(), 1u);
    // Only the start of the range is checked; where it ends is left open.
    EXPECT_TRUE(dl[0]["headers"]["range"].get<std::string>().starts_with("bytes=" + std::to_string(want) + "-"));
  }
  // ReadAt leaves the position.
  auto h = b->Open("/v/movie.mp4");
  std::string buf(16, '\0');
  ASSERT_TRUE((*h)->ReadAt(buf, 1000));
  EXPECT_EQ(buf, data.substr(1000, 16));
  // Had ReadAt moved the position, this would return the bytes after 1016 and not the first
  // sixteen.
  auto n = (*h)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf, data.substr(0, 16));
  EXPECT_FALSE((*h)->Write("x"));

  // An error page is never the file's bytes.
  fake_->SetMode({{"rules", {{{"path", "/_baidu/dl/"}, {"status", 500}, {"body", "<html>busy</html>"}}}}});
  auto e = b->Open("/v/movie.mp4");
  ASSERT_TRUE(e);
  // Open still succeeds, since nothing is fetched before the first Read; the failure must come
  // here as an error and not as the page's text.
  auto r = (*e)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find(kErrDownload), std::string::npos) << r.error().msg;
}

TEST_F(BaiduTest, DescriptionNamesTheAccountAndItsQuota) {
  fake_->Control("POST", "/_sim/account", {{"provider", "baidu"}, {"name", "vipuser"}, {"vip", 2}, {"total", 5000}});
  auto vip = fake_->Control("GET", "/_sim/account?provider=baidu&name=vipuser");
  testing::Put(vip["drive"].get<std::string>() + "/x.bin", std::string(700, 'x'));
  json cfg = Login();
  // Only the access token is exchanged, which is enough: name, membership and quota all come from
  // the account this token belongs to.
  cfg["access_token"] = vip["access_token"];
  auto b = Mount(cfg);
  EXPECT_EQ(b->Name(), "vipuser");
  EXPECT_EQ(b->UUID(), netdisk::CloudStorageID({"alice", "", "main"}, "baiduyun", "vipuser"));
  auto d = b->Description();
  EXPECT_EQ(d->Name, "vipuser");
  EXPECT_EQ(d->Desc, core::i18n::TrDefault(kDescKey));
  EXPECT_EQ(d->Total, 5000);
  // The one file of 700 bytes is all that the account holds.
  EXPECT_EQ(d->Used, 700);
  EXPECT_EQ(d->Ext["vip_type"], 2);
  EXPECT_EQ(d->Ext["netdisk_name"], "vipuser");
  EXPECT_EQ(b->Account().VipType, 2);

  // Without user info: a stored name stays (and with it the id), none at all is the default.
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/xpan/nas"}, {"status", 503}}}}});
  // The name enters the storage id, so forgetting it while user info is down would give the same
  // account a different id.
  auto again = Mount(b->StoredConfig(), b->UUID());
  EXPECT_EQ(again->UUID(), b->UUID());
  EXPECT_EQ(again->Name(), "vipuser");
  json bare = Login();
  auto unnamed = Mount(bare);
  EXPECT_EQ(unnamed->Name(), kDefaultName);
  EXPECT_EQ(unnamed->UUID(), netdisk::CloudStorageID({"alice", "", "main"}, "baiduyun", kDefaultName));
  EXPECT_EQ(unnamed->Description()->Name, kDefaultName);
}

// ---- Token task -------------------------------------------------------------------

TEST_F(BaiduTest, TokenTaskRefreshesByAgeAndStoresTheTokensSealed) {
  const int64_t t0 = clock_->NowMs();
  const int64_t day = 86400000;
  // Never refreshed: at once, then saved sealed.
  auto a = Mount(Login({"alice", "", "main"}, 0));
  // Waits until the task sleeps towards the next tick, which means its first refresh is over.
  // Without this the checks below would race the task's thread.
  ASSERT_TRUE(clock_->AwaitSleeper(t0 + kTickMs));
  auto refreshes = Seen("/oauth/2.0/token");
  ASSERT_EQ(refreshes.size(), 1u);
  auto q = Query(refreshes[0]);
  EXPECT_EQ(q["grant_type"], "refresh_token");
  EXPECT_EQ(q["client_id"], netdisk::Value(netdisk::kBaiduAppKey));
  auto now_tokens = fake_->Control("GET", "/_sim/account?provider=baidu&name=panuser");
  EXPECT_EQ(a->CurrentTokens().AccessToken, now_tokens["access_token"]);
  EXPECT_EQ(a->CurrentTokens().RefreshToken, now_tokens["refresh_token"]);
  // The clock has not moved since the mount, so the refresh is dated exactly t0.
  EXPECT_EQ(a->LastRefreshTime(), t0);
  const std::string file = "/tarvelle/mnt/system/fs/alice-main/baiduyun/" + a->UUID();
  const std::string text = Read(file);
  EXPECT_EQ(text.find(now_tokens["access_token"].get<std::string>()), std::string::npos) << "only sealed";
  EXPECT_EQ(text.find(now_tokens["refresh_token"].get<std::string>()), std::string::npos) << "only sealed";
  auto stored = json::parse(text);
  EXPECT_EQ(*fs::Unseal(stored["configs"]["access_token_sealed"].get<std::string>()), now_tokens["access_token"]);
  EXPECT_EQ(stored["configs"]["last_refresh_time"], t0);
  EXPECT_EQ(stored["vfsDesc"]["name"], "panuser");
  struct stat sb {};
  ASSERT_EQ(::stat((root_ + file).c_str(), &sb), 0);
  // Only the owner may read or write the file, as it holds the account's sealed tokens.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  (void)a->Destroy();

  // Refreshed 20 days ago: not before the first tick after its 21st day.
  acc_ = now_tokens;
  fake_->ClearRequests();
  auto b = Mount(Login({"bob", "", "main"}, t0 - 20 * day));
  // Day 21 ends at t0 plus one day, and the fifth tick is the first wake-up past it. Each round
  // waits for the task to sleep before moving the clock, so no tick is skipped.
  for (int tick = 1; tick <= 4; ++tick) {
    ASSERT_TRUE(clock_->AwaitSleeper(t0 + tick * kTickMs)) << tick;
    clock_->Set(t0 + tick * kTickMs);
  }
  // The task sleeping towards the fifth tick proves that the fourth has been dealt with, so
  // finding no request is a result and not just too early a look.
  ASSERT_TRUE(clock_->AwaitSleeper(t0 + 5 * kTickMs));
  EXPECT_TRUE(Seen("/oauth/2.0/token").empty()) << "21 days are not over before the 5th tick";
  // An answer without a refresh token keeps the stored one.
  const std::string kept = b->CurrentTokens().RefreshToken;
  fake_->SetMode({{"rules", {{{"path", "/oauth/2.0/token"}, {"status", 200}, {"times", 1},
                              {"body", {{"access_token", "fresh-at"}, {"expires_in", 100}}}}}}});
  clock_->Set(t0 + 5 * kTickMs);
  // Sleeping towards the sixth tick again marks the refresh as finished.
  ASSERT_TRUE(clock_->AwaitSleeper(t0 + 6 * kTickMs));
  EXPECT_EQ(Seen("/oauth/2.0/token").size(), 1u);
  EXPECT_EQ(b->CurrentTokens().AccessToken, "fresh-at");
  EXPECT_EQ(b->CurrentTokens().RefreshToken, kept);
  EXPECT_EQ(b->LastRefreshTime(), t0 + 5 * kTickMs);
  // A refused refresh changes nothing.
  fake_->SetMode({{"rules", {{{"path", "/oauth/2.0/token"}, {"status", 400}}}}});
  // Called directly and not through the clock; a refused refresh reports failure and leaves the
  // tokens in use as they are.
  EXPECT_FALSE(b->DoRefresh());
  EXPECT_EQ(b->CurrentTokens().AccessToken, "fresh-at");
}

// ---- Removal and moves ----------------------------------------------------------------

TEST_F(BaiduTest, RemoveAndRenameNeverOverAnExistingEntry) {
  PutDrive("x/a.txt", "a");
  // On disk the name is a quote, a q, two backslashes and ".txt"; a file list put together without
  // JSON escaping would not carry it.
  PutDrive("x/\"q\\\\.txt", "q");
  PutDrive("y/b.txt", "b");
  auto b = Mount(Login());
  ASSERT_TRUE(b->Rename("/x/a.txt", "/y/c.txt"));
  EXPECT_TRUE(std::filesystem::exists(drive_ + "/y/c.txt"));
  auto moves = Seen("/rest/2.0/xpan/file", "POST");
  ASSERT_EQ(moves.size(), 1u);
  auto list = json::parse(moves[0]["form"]["filelist"].get<std::string>());
  // One move call does the whole rename: the target path is split into its folder, "dest", and its
  // last part, "newname", and "fail" forbids replacing an existing entry.
  EXPECT_EQ(list[0]["dest"], "/y");
  EXPECT_EQ(list[0]["newname"], "c.txt");
  EXPECT_EQ(list[0]["ondup"], "fail");

  auto onto = b->Rename("/y/c.txt", "/y/b.txt");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().msg, kErrRename);
  EXPECT_EQ(sutils::testing::ReadAll(drive_ + "/y/b.txt"), "b") << "the target is untouched";
  // A refused rename leaves the source in place too, so neither file is lost.
  EXPECT_TRUE(std::filesystem::exists(drive_ + "/y/c.txt"));

  ASSERT_TRUE(b->Rename("/x/\"q\\\\.txt", "/x/plain.txt")) << "quotes and backslashes reach the provider whole";
  ASSERT_TRUE(b->Remove("/x/plain.txt"));
  EXPECT_FALSE(std::filesystem::exists(drive_ + "/x/plain.txt"));
  ASSERT_TRUE(b->RemoveAll("/y"));
  EXPECT_FALSE(std::filesystem::exists(drive_ + "/y"));
  EXPECT_EQ(b->Remove("/gone").error().msg, kErrRemove);
}

// ---- Uploads -------------------------------------------------------------------------

TEST_F(BaiduTest, CopyLimitsFollowTheMembership) {
  struct Case {
    int64_t vip, size, block;
  } cases[] = {{0, (int64_t{3} << 30), kSmallBlock},       {1, (int64_t{3} << 30), kSmallBlock},
               {1, (int64_t{5} << 30), int64_t{16} << 20}, {2, (int64_t{5} << 30), int64_t{32} << 20},
               {0, (int64_t{4} << 30), kSmallBlock},       {7, (int64_t{4} << 30), kSmallBlock}};
  // Up to 4 GiB the small block is kept, even for the unlisted membership 7. At 5 GiB the level
  // decides: 16 MiB for 1 and 32 MiB for 2.
  for (const auto& c : cases) EXPECT_EQ(BlockSizeFor(c.vip, c.size), c.block) << c.vip << "/" << c.size;
  // The largest files in bytes: 4 GiB, 10 GiB and 20 GiB for levels 0, 1 and 2.
  EXPECT_EQ(LimitsFor(0).largest, int64_t{4294967296});
  EXPECT_EQ(LimitsFor(1).largest, int64_t{10737418240});
  EXPECT_EQ(LimitsFor(2).largest, int64_t{21474836480});

  // Beyond the account's largest file: refused before any call.
  for (int64_t vip : {0, 1, 2}) {
    const std::string name = "vip" + std::to_string(vip);
    auto t = fake_->Control("POST", "/_sim/account", {{"provider", "baidu"}, {"name", name}, {"vip", vip}});
    json cfg = Login();
    cfg["access_token"] = t["access_token"];
    auto b = Mount(cfg);
    fake_->ClearRequests();
    // One byte over the limit; the reported size alone must be enough to refuse it, which the
    // count of 0 reads below confirms.
    auto src = MemFile::Zeros(LimitsFor(vip).largest + 1);
    auto r = b->Copy(*src, "/big.bin", {}, {});
    ASSERT_FALSE(r) << vip;
    EXPECT_EQ(r.error().msg, kErrOverLimit);
    EXPECT_TRUE(fake_->Requests().empty()) << vip;
    EXPECT_EQ(src->reads_, 0);
  }
  auto b = Mount(Login());
  MemFile dir("");
  dir.dir_ = true;
  EXPECT_EQ(b->Copy(dir, "/d", {}, {}).error().msg, kErrNotAFile);
}

TEST_F(BaiduTest, CopySendsEveryBlockThroughItsOwnFileThenCommits) {
  // 9437261 bytes: two blocks of 4 MiB and a last one of 1 MiB + 77, so both full blocks and a
  // remainder occur.
  const std::string data = Pattern((9 << 20) + 77);
  auto b = Mount(Login());
  const std::string blocks = root_ + std::string(kBlockDir);
  MemFile src(data);
  src.max_read = 100000;  // short reads still cut whole blocks
  std::vector<int64_t> progress;
  auto r = b->Copy(src, "/in/big.bin", {}, [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, static_cast<int64_t>(data.size()));
  EXPECT_EQ(sutils::testing::ReadAll(drive_ + "/in/big.bin"), data);
  // Progress is a running total after each block, not the size of the block, and ends at the
  // file's size.
  EXPECT_EQ(progress, (std::vector<int64_t>{4 << 20, 8 << 20, static_cast<int64_t>(data.size())}));
  auto pre = Seen("/rest/2.0/xpan/file", "POST");
  // At least two posts go to this path, the precreate with the digests first and the create after
  // the blocks.
  ASSERT_GE(pre.size(), 2u);
  auto list = json::parse(pre[0]["form"]["block_list"].get<std::string>());
  ASSERT_EQ(list.size(), 3u);
  // Each entry is an MD5 in hex, 32 characters, one for each of the three blocks.
  EXPECT_EQ(list[0].get<std::string>().size(), 32u);
  EXPECT_EQ(Seen("/rest/2.0/pcs/superfile2").size(), 3u);
  struct stat sb {};
  ASSERT_EQ(::stat(blocks.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(blocks)) << "no block file left";

  // A failing block and a failing create are errors; no block file stays.
  struct Case {
    json rule;
    std::string error;
  } cases[] = {{{{"path", "/rest/2.0/pcs/superfile2"}, {"status", 500}, {"times", 1}}, std::string(kErrBlockUpload)},
               {{{"path", "/rest/2.0/xpan/file"}, {"method", "POST"}, {"status", 200}, {"times", 1},
                 {"body", {{"errno", kErrnoFull}}}},
                std::string(kErrNoSpace)},
               {{{"path", "/rest/2.0/pcs/file"}, {"status", 200}, {"times", 1}, {"body", {{"servers", json::array()}}}},
                std::string(kErrLocate)}};
  // The rules break three different steps: a block, the first post, which is the precreate, and
  // the search for an upload server, which answers with an empty list.
  for (const auto& c : cases) {
    fake_->SetMode({{"rules", {c.rule}}});
    // Every attempt gets a new source, because a copy reads its source forward.
    MemFile again(data);
    auto f = b->Copy(again, "/in/fail.bin", {}, {});
    ASSERT_FALSE(f) << c.error;
    EXPECT_TRUE(f.error().msg.starts_with(c.error)) << f.error().msg;
    EXPECT_FALSE(std::filesystem::exists(drive_ + "/in/fail.bin"));
    EXPECT_TRUE(std::filesystem::is_empty(blocks)) << c.error;
  }
  // A create answer's code.
  fake_->SetMode(json::object());
  // Ten bytes make one block, so the two answers under /rest/2.0/pcs/ suffice: the locate call
  // reads "servers" and the block call "md5" from the same body. The two rules for the post path
  // are used up in turn, by precreate and then create.
  MemFile small("0123456789");
  // Precreate passes, create is refused.
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/xpan/file"}, {"method", "POST"}, {"status", 200}, {"times", 1},
                              {"body", {{"errno", 0}, {"uploadid", "up-fake"}}}},
                             {{"path", "/rest/2.0/pcs/"}, {"status", 200}, {"times", 2},
                              {"body", {{"servers", {{{"server", fake_->BaseURL()}}}}, {"md5", "x"}}}},
                             {{"path", "/rest/2.0/xpan/file"}, {"method", "POST"}, {"status", 200}, {"times", 1},
                              {"body", {{"errno", 31365}}}}}}});
  auto c = b->Copy(small, "/in/small.bin", {}, {});
  ASSERT_FALSE(c);
  // The errno of the create answer has to come through as its own message, not as a general upload
  // error.
  EXPECT_EQ(c.error().msg, "文件总大小超限");
  EXPECT_TRUE(std::filesystem::is_empty(blocks));
}

TEST_F(BaiduTest, AChunkedUploadStartsWithinItsSizeAndAbortsWithoutACall) {
  auto b = Mount(Login());
  struct Case {
    int64_t size;
    bool sent;
  } cases[] = {{kMaxChunkedSize, true}, {kMaxChunkedSize + 1, false}};
  // The limit itself is still allowed, and one byte more is refused before anything is sent.
  for (const auto& c : cases) {
    fake_->ClearRequests();
    fs::ChunkTask t;
    t.Ufi = ufi::NewUFI(kStorageType, b->UUID(), "/c.bin").Serialize();
    t.Size = c.size;
    t.ChunkSize = int64_t{1} << 30;
    t.Chunks = {{0, "a"}, {1, "b"}};
    auto id = b->StartChunker(t);
    // Starting sends just one post, the precreate; blocks and create come later in the task.
    EXPECT_EQ(Seen("/rest/2.0/xpan/file", "POST").size(), c.sent ? 1u : 0u) << c.size;
    if (!c.sent) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().msg, kErrTooLarge);
    } else {
      ASSERT_TRUE(id) << id.error().msg;
      fake_->ClearRequests();
      // The start's request was cleared above, so this sees only what the abort itself does.
      EXPECT_TRUE(b->AbortChunker(t));
      EXPECT_TRUE(fake_->Requests().empty()) << "an abort sends nothing";
    }
  }
}

TEST_F(BaiduTest, TwoUploadsAtOnceEachToItsOwnServer) {
  auto b = Mount(Login());
  // Dropping the first 7 bytes shifts the second pattern against the first, so blocks that got
  // mixed up between the uploads would show in the contents.
  const std::string one = Pattern((5 << 20) + 1), two = Pattern((6 << 20) + 3).substr(7);
  // Both begin as errors, so an upload that never stored its result fails the checks below.
  Result<int64_t> r1 = Err("unset"), r2 = Err("unset");
  {
    // The sources are declared before the threads, so at the end of the block the threads are
    // joined first and the sources go after them; both results are complete once the block is
    // left.
    MemFile s1(one), s2(two);
    std::jthread t1([&] { r1 = b->Copy(s1, "/one.bin", {}, {}); });
    std::jthread t2([&] { r2 = b->Copy(s2, "/two.bin", {}, {}); });
  }
  ASSERT_TRUE(r1) << r1.error().msg;
  ASSERT_TRUE(r2) << r2.error().msg;
  EXPECT_EQ(sutils::testing::ReadAll(drive_ + "/one.bin"), one);
  EXPECT_EQ(sutils::testing::ReadAll(drive_ + "/two.bin"), two);
  // A set, so the blocks of one upload count once for their host; two uploads must leave two
  // hosts.
  std::set<std::string> hosts;
  for (const auto& r : Seen("/rest/2.0/pcs/superfile2")) hosts.insert(r["headers"]["host"].get<std::string>());
  EXPECT_EQ(hosts.size(), 2u) << "the blocks of each upload went to its own server";
}

}  // namespace
}  // namespace tvl::stratafs::baidu
