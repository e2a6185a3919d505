// The Google Drive backend against the providers' stand-in: mounts and their ids,
// the token loop on a clock the test moves, folders, lookups, reads and uploads.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/mime/ext.h"
#include "common/sutils/testing/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/chunk.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/clock.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/googledrive.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/tests/google_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/testing/drive_testing.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::googledrive {
namespace {

using namespace testing;
using osentity::UserGroupNamespace;
// In milliseconds, like the token expiry times and the clock the tests move.
constexpr int64_t kHour = 3600 * 1000;

// Waits until `done` holds (at most 30 s); whether it did.
template <class F>
bool Await(F done) {
  // The deadline runs on the real steady clock, because the token loops work in threads of their
  // own while the clock the tests step stands still between calls of Advance.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return done();
}

// Makes `n` lower-case letters that depend on `seed` alone, so a test can compare a download with
// the data it uploaded, and different seeds keep old and new content apart. The unsigned
// arithmetic wraps by design. `seed + 1` keeps seed 0 from starting the sequence at zero.
std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The letter comes from the top byte, since the low bits of such a generator repeat after
    // short periods.
    c = static_cast<char>('a' + (x >> 24) % 26);
  }
  return s;
}

// Gives each test a clock that moves only on Advance and a fake provider with its faults cleared.
// Backends come about in two ways: Mount assembles one directly and keeps it in `drives_`, while
// vfs::LoadFromConfig puts one in the registry. TearDown has to end both kinds.
class GoogleDriveTest : public stratafs::testing::SpacesTest {
 protected:
  void SetUp() override {
    // A failed ASSERT in the base only returns from the base's own SetUp; the macro makes this one
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(SpacesTest::SetUp());
    // Has to come before anything that asks for the OAuth configuration: the first call points the
    // settings at the fake, and the configuration is made from them once and then kept for the
    // whole process.
    Fake();
    clock_ = std::make_shared<netdisk::testing::SteppedClock>(fs::NowMillis(), 0);
    // Set before a test mounts anything, so that the token loops sleep on the stepped clock.
    SetClock(clock_);
    Fake().SetMode(nlohmann::json::object());
    Fake().Control("POST", "/_sim/google/config", {{"pageSize", 100}});
  }
  // Backends go first and the clock last, as a token loop may still be sleeping on the test's
  // clock until its backend is destroyed. The results are ignored because a test may have
  // destroyed its backend already, as the token loop test does.
  void TearDown() override {
    for (auto& d : drives_) (void)d->Destroy();
    drives_.clear();
    for (auto& v : vfs::AllMounts()) (void)v->Backend()->Destroy();
    SetClock(nullptr);
    Fake().SetMode(nlohmann::json::object());
    SpacesTest::TearDown();
  }
  // What a login hands the registry: the owner and the token.
  nlohmann::json Login(const Token& t, const UserGroupNamespace& owner) {
    return {{"ugn", owner}, {"auth_token", t}};
  }
  // The owner stands twice in a record: here as the field the registry uses, and as "ugn" inside
  // the configuration that Login makes for the backend.
  vfs::VFSConfigs Record(const nlohmann::json& configs, const UserGroupNamespace& owner) {
    vfs::VFSConfigs c;
    c.UGN = owner;
    c.StorageType = "google-drive";
    c.Configs = configs;
    return c;
  }
  // A backend assembled from a login of `account` (a fresh account of the stand-in).
  std::shared_ptr<GoogleDrive> Mount(const std::string& account) { return Mount(Account(account)); }
  // One assembled from a login with `t`, the members of `extra` added.
  std::shared_ptr<GoogleDrive> Mount(const Token& t, nlohmann::json extra = nlohmann::json::object()) {
    auto d = std::make_shared<GoogleDrive>();
    auto cfg = Login(t, alice_);
    // A member of `extra` replaces one of the same name from the login, so a test can also
    // override the owner or the token.
    cfg.update(extra);
    auto s = d->Assemble("", cfg);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void. A
    // backend that failed to assemble is therefore still returned, with the failure recorded.
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    drives_.push_back(d);
    return d;
  }
  // Reads until an error ends the loop. End of file is the expected one; any other is recorded as
  // a failure, and what was read up to then is returned. A read of 0 bytes without an error does
  // not end it.
  static std::string ReadAllOf(fs::File& f) {
    std::string out, buf(100000, '\0');
    for (;;) {
      auto n = f.Read(buf);
      if (!n) {
        EXPECT_TRUE(fs::IsEOF(n.error())) << n.error().msg;
        break;
      }
      out.append(buf.data(), *n);
    }
    return out;
  }
  // The content of the account's file at `path`, read through the backend.
  static std::string Download(GoogleDrive& d, const std::string& path) {
    auto f = d.Open(path);
    EXPECT_TRUE(f) << path << ": " << (f ? "" : f.error().msg);
    // The failure is already recorded above; the empty text only keeps the test from using a file
    // that was not opened.
    if (!f) return "";
    return ReadAllOf(**f);
  }

  UserGroupNamespace alice_{"alice", "", "main"};
  std::shared_ptr<netdisk::testing::SteppedClock> clock_;
  std::vector<std::shared_ptr<GoogleDrive>> drives_;
};

TEST_F(GoogleDriveTest, EveryAccountOfASpaceHasItsOwnIdAndKeepsItWhenMountedAgain) {
  auto ann = vfs::LoadFromConfig(Record(Login(Account("ann"), alice_), alice_));
  ASSERT_TRUE(ann) << ann.error().msg;
  auto bob = vfs::LoadFromConfig(Record(Login(Account("bob"), alice_), alice_));
  ASSERT_TRUE(bob) << bob.error().msg;
  // The id is computed from the owner, the storage type and the account's address, with no random
  // part. That is why a later login of the same account finds the same mount.
  const std::string ann_id = netdisk::CloudStorageID(alice_, "google-drive", "ann@example.com");
  EXPECT_EQ((*ann)->Configs().UUID, ann_id);
  EXPECT_EQ((*bob)->Configs().UUID, netdisk::CloudStorageID(alice_, "google-drive", "bob@example.com"));
  EXPECT_EQ(vfs::ListFS(alice_, "google-drive").size(), 2u);

  // The description: the account's name, the drive's kind and the account's quota
  // (the stand-in's 1 TiB limit, the bytes of the files).
  Put("ann", "root", "a.bin", std::string(1000, 'a'));
  // The file was put there after the mount, so the 1000 bytes used show that the figures are asked
  // for now and not kept from the login.
  auto desc = (*ann)->Backend()->Description();
  EXPECT_EQ(desc->Name, "ann");
  EXPECT_EQ(desc->Desc, "Google Drive");
  EXPECT_EQ(desc->UUID, ann_id);
  // The shift needs a 64-bit operand; a plain int cannot hold 2^40.
  EXPECT_EQ(desc->Total, int64_t{1} << 40);
  EXPECT_EQ(desc->Used, 1000);
  EXPECT_TRUE(desc->Ext.is_null());

  // The stored configuration keeps the account and holds the token only sealed.
  const std::string stored = "/tarvelle/mnt/system/fs/alice-main/google-drive/" + ann_id;
  const std::string text = sutils::testing::ReadAll(root_ + stored);
  EXPECT_EQ(text.find("google-at-"), std::string::npos) << text;
  EXPECT_EQ(text.find("google-rt-"), std::string::npos) << text;
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["configs"]["drive_name"], "ann@example.com");
  auto token = fs::Unseal(j["configs"][std::string(kSealedTokenKey)].get<std::string>());
  ASSERT_TRUE(token);
  // Shows that the fake's access tokens do carry this prefix. Without it, the search of the stored
  // text above would succeed even if the token were stored openly under another form.
  EXPECT_NE(token->find("google-at-"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + stored).c_str(), &st), 0);
  // The mask drops the file type bits; what is left must let only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After a restart both come back under their ids, and a second login of ann renews
  // her mount rather than making another.
  for (auto& v : vfs::AllMounts()) (void)v->Backend()->Destroy();
  // Empties the registry as a new process would find it, so the mounts listed next can only come
  // from the stored records.
  vfs::ResetRegistryForTest();
  vfs::Init({alice_});
  auto back = vfs::ListFS(alice_, "google-drive");
  ASSERT_EQ(back.size(), 2u);
  // A set, since the order in which the mounts come back is not part of what is checked.
  std::set<std::string> ids;
  for (auto& v : back) ids.insert(v->Configs().UUID);
  EXPECT_TRUE(ids.contains(ann_id));
  auto again = vfs::LoadFromConfig(Record(Login(Account("ann"), alice_), alice_));
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ((*again)->Configs().UUID, ann_id);
  EXPECT_EQ(vfs::ListFS(alice_, "google-drive").size(), 2u);
}

TEST_F(GoogleDriveTest, AssembleRefusesConfigurationsWithoutOwnerOrToken) {
  const Token t = Account("carl");
  struct Case {
    std::string name;
    nlohmann::json config;
  } cases[] = {
      {"no object", nlohmann::json::array()},
      {"no owner", {{"auth_token", t}}},
      {"no token", {{"ugn", alice_}}},
      {"a sealed token that does not open", {{"ugn", alice_}, {std::string(kSealedTokenKey), "00ff"}}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, as the same check runs for each.
    SCOPED_TRACE(c.name);
    GoogleDrive d;
    EXPECT_FALSE(d.Assemble("", c.config));
  }
  // A stored name and uuid stay: no about call names the account again.
  GoogleDrive d;
  ASSERT_TRUE(d.Assemble("abcd1234", {{"ugn", alice_}, {"auth_token", t}, {"drive_name", "work"}}));
  // The expected id is made from the stored name "work", not from the "abcd1234" passed in or from
  // carl's address.
  EXPECT_EQ(d.UUID(), netdisk::CloudStorageID(alice_, "google-drive", "work"));
  EXPECT_EQ(d.Name(), "work");
  (void)d.Destroy();
}

TEST_F(GoogleDriveTest, TheTokenLoopRenewsOnItsTickOnlyWhenTheTokenIsNearItsEnd) {
  // Times are offsets from the mount. The hours in the names are those left at a tick 6 hours
  // later: 16 - 6 = 10 and 8 - 6 = 2, each of a 12 hour life that began at the last refresh.
  struct Case {
    std::string name;
    int64_t last_refresh;  // relative to the mount; 0 = never
    int64_t expiry;        // relative to the mount
    // Differs from `refreshed` in the last case: near its end the token counts as refreshed, but
    // with 2 hours left it is still valid, so the held one is given back without a request. Only
    // the expired token of the first case leads to a call.
    bool asks_provider;    // at the tick
    bool refreshed;        // LastRefreshTime set at the tick
  } cases[] = {
      // Refreshed at the start (the token still valid: kept), expired 1 h later.
      {"a login token, 1 hour long", 0, 1 * kHour, true, true},
      {"10 of 12 hours left", 4 * kHour, 16 * kHour, false, false},
      {"2 of 12 hours left", -4 * kHour, 8 * kHour, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token t = Account("dana");
    const int64_t now = clock_->NowMs();
    t.ExpiryMs = now + c.expiry;
    // A plain 0 is passed on for "never"; adding it to `now` would turn it into a refresh at the
    // mount.
    auto d = Mount(t, {{"last_refresh_time", c.last_refresh == 0 ? 0 : now + c.last_refresh}});
    // The loop has to be asleep before the clock moves, or it would reckon its wake-up from the
    // new time and miss the tick. It also means that the first refresh is over when the token is
    // read below.
    ASSERT_TRUE(Await([&] { return clock_->Sleepers() == 1; }));
    const Token before = d->HeldToken();
    if (c.last_refresh == 0) {
      EXPECT_EQ(d->LastRefreshTime(), now) << "a first refresh at once";
    }
    const int64_t last = d->LastRefreshTime();
    // Drops what the mount asked for, so that a "/token" request seen later belongs to the tick.
    Fake().ClearRequests();
    clock_->Advance(kTickMs);
    // The checks below read the loop's results, so they rely on a tick being counted after its
    // work is done.
    ASSERT_TRUE(Await([&] { return d->Ticks() == 1; }));
    EXPECT_EQ(!Seen("/token").empty(), c.asks_provider);
    EXPECT_EQ(d->LastRefreshTime(), c.refreshed ? now + kTickMs : last);
    if (c.asks_provider) {
      EXPECT_NE(d->HeldToken().AccessToken, before.AccessToken);
      // A renewal must not lose the refresh token, or the one after it could not be made.
      EXPECT_EQ(d->HeldToken().RefreshToken, before.RefreshToken);
    } else {
      EXPECT_EQ(d->HeldToken(), before);
    }
    // Ends this case's loop, so that the wait for exactly one sleeper in the next case sees only
    // its own.
    ASSERT_TRUE(d->Destroy());
    EXPECT_EQ(clock_->Sleepers(), 0);
    clock_->Advance(kHour);
  }
}

TEST_F(GoogleDriveTest, AFailedRenewalChangesNothing) {
  Token t = Account("erin");
  // One hour is over by the tick, so the loop has to ask the provider and meets the fault set
  // below.
  t.ExpiryMs = clock_->NowMs() + kHour;
  auto d = Mount(t);
  ASSERT_TRUE(Await([&] { return clock_->Sleepers() == 1; }));
  const Token before = d->HeldToken();
  const int64_t last = d->LastRefreshTime();
  // The innermost braces make one rule object, the pair around them the array that "rules" holds.
  // Each SetMode replaces the mode, so an empty object ends the fault.
  Fake().SetMode({{"rules", {{{"path", "/token"}, {"status", 503}, {"body", "unavailable"}}}}});
  Fake().ClearRequests();
  clock_->Advance(kTickMs);
  ASSERT_TRUE(Await([&] { return d->Ticks() == 1; }));
  EXPECT_FALSE(Seen("/token").empty());
  EXPECT_EQ(d->HeldToken(), before);
  EXPECT_EQ(d->LastRefreshTime(), last);
  // The next tick tries again and succeeds.
  Fake().SetMode(nlohmann::json::object());
  // The loop must be back asleep before the clock moves again, otherwise the second tick could be
  // missed.
  ASSERT_TRUE(Await([&] { return clock_->Sleepers() == 1; }));
  clock_->Advance(kTickMs);
  ASSERT_TRUE(Await([&] { return d->Ticks() == 2; }));
  EXPECT_NE(d->HeldToken().AccessToken, before.AccessToken);
  EXPECT_EQ(d->LastRefreshTime(), clock_->NowMs());
}

TEST_F(GoogleDriveTest, ListingsLookupsAndFolders) {
  auto d = Mount("fay");
  // Names that would end the query's strings early, two levels deep.
  const std::string quote = Put("fay", "root", "it's", std::nullopt);
  // The folder's name has a single backslash; the doubled one is C++ escaping. The id of the
  // folder above serves as its parent.
  const std::string slash = Put("fay", quote, "back\\slash", std::nullopt);
  Put("fay", slash, "a'b\\c.txt", std::string("quoted"));
  Put("fay", slash, "gone.txt", std::string("trashed"), true);
  // f0.txt to f6.txt, each as many bytes long as its number. With the quoted name that makes 8
  // files that are not trashed.
  for (int i = 0; i < 7; ++i) Put("fay", slash, "f" + std::to_string(i) + ".txt", std::string(i, 'x'));
  Fake().Control("POST", "/_sim/google/config", {{"pageSize", 3}});
  Fake().ClearRequests();

  const std::string dir = "/it's/back\\slash";
  osentity::FileListOptionsV2 opts;
  opts.PUFI = d->UFIOf(dir);
  opts.Page = 1;
  // Smaller than the folder on purpose: the listing below still has to hold all 8 entries, so the
  // backend does not cut it to the page asked for.
  opts.PageSize = 2;
  auto page = d->ReadDirInfo(opts);
  ASSERT_TRUE(page) << page.error().msg;
  ASSERT_EQ(page->Total, 8) << "every page, the trashed file left out";
  ASSERT_EQ(page->Entries.size(), 8u);
  EXPECT_EQ(page->Entries[0].Name, "a'b\\c.txt");
  EXPECT_EQ(page->Entries[7].Name, "f6.txt");
  EXPECT_EQ(page->Entries[7].Size, 6);
  EXPECT_EQ(page->Entries[7].Mime, mime::TypeByExtension(".txt"));
  EXPECT_EQ(page->Entries[7].UFI, d->UFIOf(dir + "/f6.txt"));
  EXPECT_EQ(page->Entries[7].PUFI, d->UFIOf(dir));
  EXPECT_TRUE(page->NextMarker.empty());
  int later_pages = 0;
  // Counts the list calls that continue an earlier one. Eight entries come as 3 + 3 + 2, so the
  // first call has no page token and two follow with one.
  for (auto& r : Seen("/drive/v3/files")) later_pages += r["query"].get<std::string>().find("pageToken=") != std::string::npos;
  EXPECT_EQ(later_pages, 2) << "8 entries in pages of 3";
  auto h = d->Open(dir);
  ASSERT_TRUE(h);
  auto all = (*h)->Readdir(1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 8u) << "a handle lists the whole folder";

  // Stat of the root, of a folder and of a file.
  auto root = d->Stat("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "/");
  EXPECT_TRUE(root->IsDir);
  EXPECT_EQ(root->UFI, "/ufi/google-drive/" + d->UUID());
  auto file = d->Stat(dir + "/a'b\\c.txt");
  ASSERT_TRUE(file) << file.error().msg;
  EXPECT_EQ(file->Type, 1);
  // The length of "quoted".
  EXPECT_EQ(file->Size, 6);
  EXPECT_GT(file->Mtime, 0);
  EXPECT_EQ(file->UFI, d->UFIOf(dir + "/a'b\\c.txt"));
  EXPECT_EQ(file->PUFI, d->UFIOf(dir));
  auto folder = d->Stat("/it's");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->IsDir);
  EXPECT_EQ(folder->Type, 2);
  // A trashed file, a name that is not there, and "/its", which must not match "it's" through lost
  // quoting.
  for (const std::string& missing : std::vector<std::string>{dir + "/gone.txt", "/it's/none", "/its"}) {
    auto s = d->Stat(missing);
    ASSERT_FALSE(s) << missing;
    EXPECT_EQ(s.error().msg, "file does not exist") << missing;
  }
  osentity::FileListOptionsV2 none;
  none.PUFI = d->UFIOf("/nowhere");
  EXPECT_FALSE(d->ReadDirInfo(none));

  // Folders: a second Mkdir of a name is the same folder; MkdirAll makes what is
  // missing and stops at a file.
  ASSERT_TRUE(d->Mkdir("/new", 0755));
  ASSERT_TRUE(d->Mkdir("/new", 0755));
  ASSERT_TRUE(d->MkdirAll("/new/x/y", 0755));
  ASSERT_TRUE(d->MkdirAll("/new/x/y/z", 0755));
  // Google Drive allows several folders of one name in the same place, so a Mkdir that did not
  // look first would make 2 here.
  int news = 0;
  for (auto& f : Files("fay")) news += f["name"] == "new";
  EXPECT_EQ(news, 1);
  // value_or gives an empty record when Stat fails, so the check does not read a value that is not
  // there.
  EXPECT_TRUE(d->Stat("/new/x/y/z").value_or(fs::TarveFileDetailInfoV2{}).IsDir);
  auto through = d->MkdirAll(dir + "/f1.txt/sub", 0755);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().msg, core::i18n::TrDefault("error.fs.dest_path_exist"));

  // A move into another folder leaves the file in that folder alone.
  ASSERT_TRUE(d->Rename(dir + "/f1.txt", "/new/x/moved.txt"));
  EXPECT_FALSE(d->Stat(dir + "/f1.txt"));
  EXPECT_EQ(d->Stat("/new/x/moved.txt").value_or(fs::TarveFileDetailInfoV2{}).Size, 1);
  for (auto& f : Files("fay")) {
    if (f["name"] == "moved.txt") {
      // A move that added the new folder without taking the old one away would leave 2 parents.
      EXPECT_EQ(f["parents"].size(), 1u) << f.dump();
    }
  }
  ASSERT_TRUE(d->Rename("/new/x/moved.txt", "/new/x/renamed.txt"));
  EXPECT_TRUE(d->Stat("/new/x/renamed.txt"));

  // Remove takes a folder with what is below it.
  ASSERT_TRUE(d->Remove("/new"));
  EXPECT_FALSE(d->Stat("/new/x/renamed.txt"));
  // Removing what is already gone is an error, not a silent success.
  EXPECT_FALSE(d->Remove("/new"));

  // The capabilities the drive does not have.
  EXPECT_EQ(d->Create("/c.txt").error().msg, "unsupported");
  EXPECT_EQ(d->Chmod("/it's", 0700).error().msg, "unsupported");
  EXPECT_EQ(d->ReadFile("/it's").error().msg, "unsupported");
  EXPECT_EQ(fs::As<fs::ChunkFS>(d.get()), nullptr);
}

TEST_F(GoogleDriveTest, FailedCallsOfTheProviderAreErrors) {
  auto d = Mount("gil");
  // The file exists, so the failed Stat calls below come from the fault and not from a missing
  // name.
  Put("gil", "root", "a.txt", std::string("a"));
  osentity::FileListOptionsV2 opts;
  opts.PUFI = d->UFIOf("/");
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {401, R"({"error":{"code":401,"message":"Invalid Credentials","errors":[{"reason":"authError"}]}})"},
      {403, R"({"error":{"code":403,"message":"Rate Limit Exceeded","errors":[{"reason":"userRateLimitExceeded"}]}})"},
      {404, R"({"error":{"code":404,"message":"File not found: root.","errors":[{"reason":"notFound"}]}})"},
      {429, R"({"error":{"code":429,"message":"Too Many Requests","errors":[{"reason":"rateLimitExceeded"}]}})"},
      {503, R"({"error":{"code":503,"message":"Backend Error","errors":[{"reason":"backendError"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fake().SetMode({{"rules", {{{"method", "GET"}, {"path", "/drive/v3/files"}, {"status", c.status},
                                {"body", nlohmann::json::parse(c.body)}}}}});
    auto page = d->ReadDirInfo(opts);
    ASSERT_FALSE(page) << "a failed list is no empty folder";
    EXPECT_NE(page.error().msg.find(std::to_string(c.status)), std::string::npos) << page.error().msg;
    EXPECT_FALSE(d->Stat("/a.txt"));
    // The rule refuses only GET, so the creating request would get through. Mkdir must stop at its
    // failed lookup, since taking that for "not there" could make a second folder of the name.
    EXPECT_FALSE(d->Mkdir("/b", 0755));
  }
  Fake().SetMode(nlohmann::json::object());
  // Works at once when the fault is gone; the backend does not hold on to an earlier failure.
  EXPECT_TRUE(d->ReadDirInfo(opts));
  // A failed about call leaves the name and zero figures.
  Fake().SetMode({{"rules", {{{"path", "/drive/v3/about"}, {"status", 502}}}}});
  auto desc = d->Description();
  EXPECT_EQ(desc->Name, "gil@example.com");
  EXPECT_EQ(desc->Total, 0);
}

TEST_F(GoogleDriveTest, ReadsOpenOneDownloadAtTheFirstRead) {
  auto d = Mount("hal");
  // Three times the buffer of ReadAllOf, so one download has to serve several reads.
  const std::string data = Bytes(300000, 1);
  Put("hal", "root", "v.bin", data);
  Fake().ClearRequests();
  {
    auto f = d->Open("/v.bin");
    ASSERT_TRUE(f);
  }
  EXPECT_TRUE(Seen("/drive/v3/files/").empty()) << "a file opened and closed downloads nothing";
  EXPECT_EQ(Download(*d, "/v.bin"), data);
  auto whole = Seen("/drive/v3/files/");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0]["query"], "alt=media");
  // An open-ended range from the position of the first read, so the same answer can feed the reads
  // that follow.
  EXPECT_EQ(whole[0]["headers"]["range"], "bytes=0-");

  auto f = d->Open("/v.bin");
  ASSERT_TRUE(f);
  struct Case {
    int64_t off;
    int whence;
    int64_t pos;
  } seeks[] = {{100, 0, 100}, {-10, 2, 299990}, {5, 1, 299995}};
  // The seeks build on each other on one handle: 100 from the start, then 300000 - 10 = 299990
  // from the end, then 299990 + 5 = 299995 from there.
  for (const auto& c : seeks) {
    SCOPED_TRACE(c.pos);
    auto p = (*f)->Seek(c.off, c.whence);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.pos);
  }
  std::string buf(10, '\0');
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n);
  // Only 300000 - 299995 = 5 bytes are left for a buffer of 10, so the read comes back short
  // instead of failing.
  EXPECT_EQ(buf.substr(0, *n), data.substr(299995, 5));
  EXPECT_FALSE((*f)->Seek(-1, 0));
  EXPECT_FALSE((*f)->Seek(0, 7));
  // ReadAt reads a single range and leaves the position.
  Fake().ClearRequests();
  ASSERT_TRUE((*f)->Seek(0, 0));
  std::string at(1000, '\0');
  auto m = (*f)->ReadAt(at, 5000);
  ASSERT_TRUE(m);
  EXPECT_EQ(at, data.substr(5000, 1000));
  auto ranged = Seen("/drive/v3/files/");
  ASSERT_EQ(ranged.size(), 1u);
  // Both ends of a range are included: 5000 + 1000 - 1 = 5999.
  EXPECT_EQ(ranged[0]["headers"]["range"], "bytes=5000-5999");
  // Starts at 0, where the seek put it; had ReadAt moved the position, the start of the data would
  // be lacking.
  auto rest = ReadAllOf(**f);
  EXPECT_EQ(rest, data);
  EXPECT_EQ((*f)->Write("x").error().msg, "不支持该操作");

  // A download the provider refuses ends the read with "unexpected EOF".
  Fake().SetMode({{"rules", {{{"path", "/drive/v3/files/"}, {"status", 403}}}}});
  // Opening still works because the rule's path ends in a slash: it covers downloads by id but not
  // the lookup on "/drive/v3/files".
  auto g = d->Open("/v.bin");
  ASSERT_TRUE(g);
  auto r = (*g)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "unexpected EOF");
}

TEST_F(GoogleDriveTest, CopiesGoUpInChunksAndReplaceAnExistingFile) {
  auto d = Mount("ivy");
  ASSERT_TRUE(d->Mkdir("/in", 0755));
  // 9437307 bytes: two chunks of 4 MiB (4194304) and a last one of 1048699.
  const std::string data = Bytes(9 * 1024 * 1024 + 123, 2);
  std::vector<int64_t> seen;
  Fake().ClearRequests();
  {
    fs::ThumbnailDataFile src(data);
    auto n = d->Copy(src, "/in/new.txt", {}, [&](int64_t w) { seen.push_back(w); });
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  }
  ASSERT_FALSE(seen.empty());
  // The callback gets running totals, not the size of each chunk, so the values must not fall and
  // the last is the whole size.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), static_cast<int64_t>(data.size()));
  auto chunks = Seen("/upload/drive/v3/files");
  std::vector<std::string> ranges;
  for (auto& p : chunks)
    if (p["method"] == "PUT") ranges.push_back(p["headers"].value("content-range", ""));
  // The total is "*" until the last chunk, which alone names it. Ends are inclusive, so the last
  // byte of 9437307 is 9437306.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-4194303/*", "bytes 4194304-8388607/*",
                                              "bytes 8388608-9437306/9437307"}));
  EXPECT_EQ(Download(*d, "/in/new.txt"), data);
  std::string id;
  for (auto& f : Files("ivy")) {
    if (f["name"] == "new.txt") {
      id = f["id"];
      EXPECT_EQ(f["mimeType"], mime::TypeByExtension(".txt"));
    }
  }

  // Onto an existing file: its content is replaced under its id; a chunk that fails
  // once is asked after and sent again.
  Fake().SetMode({{"rules", {{{"method", "PUT"}, {"path", "/upload/drive/v3/files"}, {"status", 503}, {"times", 1}}}}});
  // Two chunks, 4 MiB and 1 MiB. The rule's "times" of 1 refuses the first PUT only.
  const std::string other = Bytes(5 * 1024 * 1024, 3);
  fs::ThumbnailDataFile src(other);
  auto n = d->Copy(src, "/in/new.txt", {}, nullptr);
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(Download(*d, "/in/new.txt"), other);
  int named = 0;
  for (auto& f : Files("ivy")) {
    if (f["name"] == "new.txt") {
      ++named;
      // The same id means that the file was updated in place, not deleted and made anew.
      EXPECT_EQ(f["id"], id);
    }
  }
  EXPECT_EQ(named, 1);

  // An empty file; a chunk the provider keeps refusing fails the copy; no folder.
  Fake().SetMode(nlohmann::json::object());
  fs::ThumbnailDataFile empty("");
  ASSERT_TRUE(d->Copy(empty, "/in/empty.bin", {}, nullptr));
  EXPECT_EQ(d->Stat("/in/empty.bin").value_or(fs::TarveFileDetailInfoV2{}).Name, "empty.bin");
  Fake().SetMode({{"rules", {{{"method", "PUT"}, {"path", "/upload/drive/v3/files"}, {"status", 403}}}}});
  // A fresh source, since the copy before has read `src` to its end.
  fs::ThumbnailDataFile third(other);
  EXPECT_FALSE(d->Copy(third, "/in/third.bin", {}, nullptr));
  Fake().SetMode(nlohmann::json::object());
  // A failed upload must leave no partial file under the name.
  EXPECT_FALSE(d->Stat("/in/third.bin"));
  auto folder = d->Open("/in");
  ASSERT_TRUE(folder);
  EXPECT_EQ(d->Copy(**folder, "/in/x", {}, nullptr).error().msg, "接口错误");
}

TEST_F(GoogleDriveTest, CopyAndMoveTasksFromAPoolSpaceCarryTheFilesWithProgress) {
  // Mounted through the registry and not with Mount, as the task is given its target only as a
  // UFI.
  auto mount = vfs::LoadFromConfig(Record(Login(Account("joe"), alice_), alice_));
  ASSERT_TRUE(mount) << mount.error().msg;
  auto* d = dynamic_cast<GoogleDrive*>((*mount)->Backend());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Mkdir("/backup", 0755));
  const std::string pool = root_ + "/home/alice/main/syspool";
  const std::string big = Bytes(6 * 1024 * 1024 + 7, 4);
  stratafs::testing::Put(pool + "/big.bin", big);
  stratafs::testing::Put(pool + "/small.txt", "small");
  task::SetCopyEnv({.check_write = [](const auto&, const auto&) -> Status { return Ok(); },
                    .can_remove = [](const auto&) { return true; }});
  // The order matters, as the cases share one account and one pool: the second needs the files of
  // the first, and the move comes last because it takes the sources away.
  struct Case {
    std::string name;
    bool move;
    std::string fault;  // a path of the stand-in that refuses every call
  } cases[] = {
      {"copy", false, ""},
      {"copy onto the copied files", false, ""},
      {"a failing chunk", false, "/upload/drive/v3/files"},
      {"move", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty()) {
      Fake().SetMode({{"rules", {{{"method", "PUT"}, {"path", c.fault}, {"status", 403}}}}});
      // Changes the first 4 bytes and keeps the length, so a failed copy that had touched the
      // target would show in its content. `big` itself stays as it was, since the replacement
      // works on a temporary.
      stratafs::testing::Put(pool + "/big.bin", std::string(big).replace(0, 4, "FAIL"));
    }
    task::SFSCopyTask t;
    t.SrcUGN = t.DestUGN = alice_;
    t.SrcUFIs = {*ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/big.bin"),
                 *ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool/small.txt")};
    t.DestUFI = *ufi::NewUFIFromSerialize(d->UFIOf("/backup"));
    // The 5 are the bytes of "small": 6291463 + 5 = 6291468, which the progress must reach
    // exactly.
    t.TotalSize = static_cast<int64_t>(big.size()) + 5;
    t.TotalFile = 2;
    t.PreferRename = c.move;
    taskcenter::TaskDO record;
    task::SFSCopyTaskProcessor p(t);
    auto st = p.Run(record);
    // Cleared before the checks, which talk to the same fake.
    Fake().SetMode(nlohmann::json::object());
    if (!c.fault.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(Download(*d, "/backup/big.bin"), big) << "the file there stays as it was";
      // Puts the old content back, because the move that follows compares its result with `big`.
      stratafs::testing::Put(pool + "/big.bin", big);
      continue;
    }
    ASSERT_TRUE(st) << st.error().msg;
    ASSERT_TRUE(record.Progress);
    EXPECT_EQ(record.Progress->Snapshot().Current, t.TotalSize);
    EXPECT_EQ(Download(*d, "/backup/big.bin"), big);
    EXPECT_EQ(Download(*d, "/backup/small.txt"), "small");
    int copies = 0;
    for (auto& f : Files("joe")) copies += f["name"] == "big.bin";
    EXPECT_EQ(copies, 1) << "a copy onto a file replaces it";
    // The source is gone after a move and still there after a copy.
    EXPECT_EQ(std::filesystem::exists(pool + "/big.bin"), !c.move);
  }
  // The copy environment outlives the fixture, so it is reset for the tests that follow.
  task::SetCopyEnv({});
}

}  // namespace
}  // namespace tvl::stratafs::googledrive
