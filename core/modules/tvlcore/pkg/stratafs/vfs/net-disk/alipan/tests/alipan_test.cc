// The "alipan" backend against the providers' stand-in over verified TLS: mounts and
// their storage ids, the token loop on a stepped clock, the file operations, reads and
// uploads, and the login-side calls.
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/internal/i18n/i18n.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/testing/drive_testing.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs::alipan {
namespace {

using core::tarvehttp::testing::CloudFake;
using osentity::UserGroupNamespace;
using nlohmann::json;

using netdisk::testing::MemFile;
using netdisk::testing::Pattern;
using netdisk::testing::SteppedClock;

// Mounts backends from a login or a stored configuration against one fake provider and checks them
// from several sides: the returned values, the requests the fake recorded, and the drive's
// directory on disk. The fake lives as long as the suite, so SetUp resets its mode and settings,
// takes the account's tokens and clears the log for each test. TearDown destroys the mounts before
// it takes the test clock away. Tests of the token loop install a stepped clock before mounting,
// then move time by hand and wait for the loop to sleep until an expected moment.
class AlipanTest : public testing::SpacesTest {
 protected:
  // release() hands the fake to the raw pointer, which TearDownTestSuite has to delete.
  static void SetUpTestSuite() { fake_ = CloudFake::Start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    SpacesTest::SetUp();
    ::setenv(std::string(netdisk::kAlipanAPIHost.env).c_str(), fake_->Host().c_str(), 1);
    ::setenv("TVL_REGISTRY_CA_FILE", fake_->CAFile().c_str(), 1);
    // Has to follow both setenv calls: the configuration is built from the settings at this point,
    // and the fake's CA file is one of them.
    core::tarvehttp::SetRestForTesting(core::tarvehttp::RestConfigFromSettings());
    fake_->SetMode(json::object());
    // Tests change the page size and the link lifetime, and the fake outlives them, so both are
    // put back here.
    fake_->Control("POST", "/_sim/alipan", {{"page_size", 100}, {"link_seconds", 900}});
    acc_ = fake_->Account("alipan", "nick");
    drive_ = acc_["drive"].get<std::string>();
    // Tests count requests by path, so those of earlier tests and of this setup must not be in the
    // log.
    fake_->ClearRequests();
  }
  void TearDown() override {
    // The result is ignored because a test may already have destroyed its mount.
    for (auto& a : mounted_) (void)a->Destroy();
    mounted_.clear();
    // Comes after the mounts are destroyed, so no token loop is left sleeping on the test's clock.
    SetClock(nullptr);
    SpacesTest::TearDown();
  }

  // What a login hands over: the account's tokens in the clear, no uuid.
  json Login(const UserGroupNamespace& owner = {"alice", "", "main"}, int64_t last_refresh = -1) {
    // A negative last_refresh means now. Zero is passed on as it is and stands for tokens that
    // were never refreshed.
    return {{"ugn", owner},
            {"last_refresh_time", last_refresh < 0 ? fs::NowMillis() : last_refresh},
            {"auth_time", fs::NowMillis()},
            {"device_code", "dev-code-1"},
            {"token_type", "Bearer"},
            {"access_token", acc_["access_token"]},
            {"refresh_token", acc_["refresh_token"]},
            {"expires_in", 7200}};
  }
  // An empty uuid is a login, whose id follows from the nickname; a re-mount passes its stored id.
  // A failed Assemble is recorded as a test failure, yet the backend is still returned and kept
  // for TearDown, so callers get a non-null pointer either way.
  std::shared_ptr<Alipan> Mount(const json& cfg, std::string_view uuid = "") {
    auto a = std::make_shared<Alipan>();
    auto s = a->Assemble(uuid, cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    mounted_.push_back(a);
    return a;
  }
  void PutDrive(const std::string& rel, const std::string& content) { testing::Put(drive_ + "/" + rel, content); }
  // The recorded requests of a path.
  std::vector<json> Seen(const std::string& path, const std::string& method = "") {
    // Copies in the order of the log, so back() is the newest. Callers that use back() rely on at
    // least one such request, since back() of an empty vector is undefined.
    std::vector<json> out;
    for (auto& r : fake_->Requests()) {
      if (r["path"] == path && (method.empty() || r["method"] == method)) out.push_back(r);
    }
    return out;
  }
  // Stops at end of file or at a read of 0 bytes. Any other error fails the test, and the bytes
  // read up to then are still returned.
  std::string ReadAll(fs::File& f) {
    std::string out, buf(1 << 20, '\0');
    for (;;) {
      auto n = f.Read(buf);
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
  json acc_;
  std::string drive_;
  // Holds each mount until TearDown, which destroys it even when the test stopped early at an
  // assertion.
  std::vector<std::shared_ptr<Alipan>> mounted_;
};
CloudFake* AlipanTest::fake_ = nullptr;

// ---- Mounts ---------------------------------------------------------------------

TEST_F(AlipanTest, StorageIdsDescriptionAndStoredForm) {
  struct Case {
    UserGroupNamespace owner;
    // In the second case the group takes the user's place: alice in the group family gives
    // family-main-alipan-nick.
    std::string key;
  } cases[] = {{{"alice", "", "main"}, "alice-main-alipan-nick"}, {{"alice", "family", "main"}, "family-main-alipan-nick"}};
  for (const auto& c : cases) {
    auto a = Mount(Login(c.owner));
    // Checked against the literal key and against the helper, so a change of the key's form shows
    // even when backend and helper change together.
    EXPECT_EQ(a->UUID(), fs::StorageID({c.key})) << c.key;
    EXPECT_EQ(a->UUID(), netdisk::CloudStorageID(c.owner, "alipan", "nick"));
  }
  PutDrive("docs/a.txt", "12345");
  fake_->Control("POST", "/_sim/account", {{"provider", "alipan"}, {"name", "vipnick"}, {"vip", "svip"}, {"total", 5000}});
  auto vip_acc = fake_->Control("GET", "/_sim/account?provider=alipan&name=vipnick");
  testing::Put(vip_acc["drive"].get<std::string>() + "/x.bin", std::string(700, 'x'));
  json cfg = Login();
  // Only the access token is replaced, and the mount then shows vipnick: the name, space and
  // identity come from the account behind the token.
  cfg["access_token"] = vip_acc["access_token"];
  auto a = Mount(cfg);
  auto d = a->Description();
  EXPECT_EQ(d->Name, "vipnick");
  EXPECT_EQ(a->Name(), "vipnick");
  EXPECT_EQ(d->Desc, core::i18n::TrDefault(kDescKey));
  EXPECT_EQ(d->Total, 5000);
  // The size of the one file put on this account's drive.
  EXPECT_EQ(d->Used, 700);
  EXPECT_EQ(d->UUID, a->UUID());
  EXPECT_EQ(d->Ext["identity"], "svip");
  EXPECT_FALSE(d->Ext["id"].get<std::string>().empty());
  EXPECT_FALSE(a->DefaultDriveID().empty());

  // The stored form: tokens only sealed, no nickname or avatar.
  json stored = a->StoredConfig();
  const std::string text = stored.dump();
  // Searches the whole text, so a token left in the clear under some other key would be found too.
  EXPECT_EQ(text.find(vip_acc["access_token"].get<std::string>()), std::string::npos);
  EXPECT_FALSE(stored.contains("access_token"));
  EXPECT_FALSE(stored.contains("name"));
  EXPECT_FALSE(stored.contains("avatar"));
  EXPECT_EQ(*fs::Unseal(stored["access_token_sealed"].get<std::string>()), vip_acc["access_token"]);
  // ... from which it mounts again.
  auto again = Mount(stored, a->UUID());
  EXPECT_EQ(again->Tokens().Token, vip_acc["access_token"]);
  // The stored form has no name, so the nickname must have been asked of the provider again.
  EXPECT_EQ(again->Description()->Name, "vipnick");
}

TEST_F(AlipanTest, AMountWithoutItsNicknameKeepsItsStoredIdALoginTakesTheFallback) {
  auto first = Mount(Login());
  const std::string id = first->UUID();
  // Only the user query fails; the other calls of a mount still get their answers.
  fake_->SetMode({{"rules", {{{"path", "/oauth/users/info"}, {"status", 503}}}}});
  // The id passed in makes the difference: under the same fault, the login below has none and
  // takes the id that belongs to kNoNickname.
  auto again = Mount(first->StoredConfig(), id);
  EXPECT_EQ(again->UUID(), id) << "a re-mount keeps its id while the nickname cannot be had";
  EXPECT_EQ(again->Name(), kNoNickname);
  auto login = Mount(Login());
  EXPECT_EQ(login->UUID(), netdisk::CloudStorageID({"alice", "", "main"}, "alipan", kNoNickname));
}

// ---- Token loop -----------------------------------------------------------------

TEST_F(AlipanTest, TokenLoopFollowsItsScheduleAndStoresRenewedTokensSealed) {
  const int64_t t0 = fs::NowMillis();
  auto clock = std::make_shared<SteppedClock>(t0);
  // Installed before the mount, so the loop that starts with it sleeps on this clock and time
  // moves only through Set().
  SetClock(clock);
  // Never refreshed and no lifetime known: a refresh at once (refused here), then every
  // 300 s, a period that later lifetimes do not change.
  fake_->SetMode({{"rules", {{{"path", "/oauth/access_token"}, {"status", 400}, {"times", 1}}}}});
  json cfg = Login({"alice", "", "main"}, 0);
  cfg["expires_in"] = 0;
  auto a = Mount(cfg);
  const std::string file = "/tarvelle/mnt/system/fs/alice-main/alipan/" + a->UUID();
  // Waiting for the loop to sleep again means its refresh is over, so the count of requests below
  // cannot still change.
  ASSERT_TRUE(clock->AwaitSleeper(t0 + 300000));
  auto refreshes = Seen("/oauth/access_token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["json"]["grant_type"], "refresh_token");
  EXPECT_EQ(refreshes[0]["json"]["code_verifier"], "dev-code-1");
  EXPECT_EQ(refreshes[0]["json"]["refresh_token"], acc_["refresh_token"]);
  EXPECT_EQ(refreshes[0]["json"]["code"], "");
  // A refused refresh does not count as one, so the time stays at the 0 of the configuration.
  EXPECT_EQ(a->LastRefreshTime(), 0);

  clock->Set(t0 + 300000);
  ASSERT_TRUE(clock->AwaitSleeper(t0 + 600000));
  EXPECT_EQ(Seen("/oauth/access_token").size(), 2u);
  // The refresh gave the account new tokens, so acc_ is out of date and the current ones are read
  // from the fake.
  auto now_tokens = fake_->Control("GET", "/_sim/account?provider=alipan&name=nick");
  EXPECT_EQ(a->Tokens().Token, now_tokens["access_token"]);
  EXPECT_GT(a->Tokens().ExpiresIn, 600);
  EXPECT_EQ(a->LastRefreshTime(), t0 + 300000);
  // Written back, the tokens only sealed.
  const std::string text = Read(file);
  // Looks through the file's text first, since checking the sealed fields alone would miss a clear
  // copy beside them.
  EXPECT_EQ(text.find(now_tokens["access_token"].get<std::string>()), std::string::npos) << "only sealed";
  EXPECT_EQ(text.find(now_tokens["refresh_token"].get<std::string>()), std::string::npos) << "only sealed";
  auto stored = json::parse(text);
  EXPECT_EQ(*fs::Unseal(stored["configs"]["access_token_sealed"].get<std::string>()), now_tokens["access_token"]);
  EXPECT_EQ(*fs::Unseal(stored["configs"]["refresh_token_sealed"].get<std::string>()), now_tokens["refresh_token"]);
  EXPECT_EQ(stored["configs"]["last_refresh_time"], t0 + 300000);
  EXPECT_EQ(stored["uuid"], a->UUID());
  EXPECT_EQ(stored["vfsDesc"]["name"], "nick");
  struct stat sb {};
  ASSERT_EQ(::stat((root_ + file).c_str(), &sb), 0);
  // Only the owner may read or write the file with the sealed tokens.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  (void)a->Destroy();

  // A recent refresh and a lifetime of 7200 s: the first refresh after one period.
  fake_->ClearRequests();
  // Taken from the stepped clock, which now stands at t0 + 300000. The last refresh has to be in
  // that clock's time, or the first wait would be worked out from a different now.
  const int64_t t1 = clock->NowMs();
  auto b = Mount(Login({"bob", "", "main"}, t1));
  // The period here is half the lifetime: 7200 s gives a sleep of 3600000 ms.
  ASSERT_TRUE(clock->AwaitSleeper(t1 + 3600000));
  // The loop already sleeps, so an empty log shows that it skipped the refresh at the start.
  EXPECT_TRUE(Seen("/oauth/access_token").empty());
  clock->Set(t1 + 3600000);
  ASSERT_TRUE(clock->AwaitSleeper(t1 + 7200000));
  EXPECT_EQ(Seen("/oauth/access_token").size(), 1u);
}

TEST_F(AlipanTest, AFailedRefreshWritesNothingAnAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  const int64_t t0 = fs::NowMillis();
  auto clock = std::make_shared<SteppedClock>(t0);
  SetClock(clock);
  auto a = Mount(Login({"alice", "", "main"}, t0));
  const std::string file = "/tarvelle/mnt/system/fs/alice-main/alipan/" + a->UUID();
  ASSERT_TRUE(clock->AwaitSleeper(t0 + 3600000));

  // This rule has no count and so stays until the next SetMode.
  fake_->SetMode({{"rules", {{{"path", "/oauth/access_token"}, {"status", 400}, {"body", json{{"code", "InvalidRefreshToken"}}}}}}});
  const auto before = a->Tokens();
  clock->Set(t0 + 3600000);
  // After a refusal the loop sleeps for a whole period again; the single request below shows that
  // it did not retry in between.
  ASSERT_TRUE(clock->AwaitSleeper(t0 + 7200000));
  EXPECT_EQ(Seen("/oauth/access_token").size(), 1u);
  EXPECT_EQ(a->Tokens().Token, before.Token);
  EXPECT_EQ(a->LastRefreshTime(), t0);
  // The file is absent altogether, so neither the mount nor the failed refresh wrote one.
  EXPECT_EQ(Read(file), "<missing>") << "nothing written";

  // A successful answer that leaves out refresh_token.
  fake_->SetMode({{"rules",
                   {{{"path", "/oauth/access_token"},
                     {"status", 200},
                     {"body", json{{"token_type", "Bearer"}, {"access_token", "at-new"}, {"expires_in", 7200}}}}}}});
  clock->Set(t0 + 7200000);
  ASSERT_TRUE(clock->AwaitSleeper(t0 + 10800000));
  EXPECT_EQ(a->Tokens().Token, "at-new");
  // Taking over the missing field as empty would leave the next refresh without a token, so the
  // old one must stay, both in memory and in the stored file.
  EXPECT_EQ(a->Tokens().RefreshToken, before.RefreshToken);
  auto stored = json::parse(Read(file));
  EXPECT_EQ(*fs::Unseal(stored["configs"]["refresh_token_sealed"].get<std::string>()), before.RefreshToken);
}

// ---- Files ----------------------------------------------------------------------

TEST_F(AlipanTest, ListingsLookupsAndFolders) {
  // Two entries a page, so that the six entries under /docs need three pages.
  fake_->Control("POST", "/_sim/alipan", {{"page_size", 2}});
  for (std::string n : {"a.txt", "b.mp4", "c.jpg", "d", "e.bin"}) PutDrive("docs/" + n, n);
  std::filesystem::create_directories(drive_ + "/docs/sub");
  auto a = Mount(Login());
  const std::string pufi = ufi::NewUFI("alipan", a->UUID(), "/docs").Serialize();

  osentity::FileListOptionsV2 o;
  o.PUFI = pufi;
  std::vector<std::string> names;
  int pages = 0;
  // Each page's marker goes into the next request, and an empty marker ends the listing. The loop
  // tests it at the end because the first request has no marker either.
  do {
    auto page = a->ReadDirInfo(o);
    ASSERT_TRUE(page) << page.error().msg;
    for (auto& e : page->Entries) {
      names.push_back(e.Name);
      EXPECT_EQ(e.PUFI, pufi);
      EXPECT_EQ(e.UFI, "/ufi/alipan/" + a->UUID() + "/docs/" + e.Name);
    }
    o.NextMarker = page->NextMarker;
    ++pages;
  } while (!o.NextMarker.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.mp4", "c.jpg", "d", "e.bin", "sub"}));
  auto dir = a->Open("/docs");
  ASSERT_TRUE(dir);
  // The same six entries through the file handle, which has to follow the provider's pages by
  // itself.
  auto all = (*dir)->Readdir(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);

  auto st = a->Stat("/docs/b.mp4");
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(st->Size, 5);
  EXPECT_EQ(st->Type, 1);
  EXPECT_EQ(st->Mime, "video/mp4");
  EXPECT_GT(st->Mtime, 1600000000000);
  EXPECT_EQ(st->PUFI, pufi);
  auto sub = a->Stat("/docs/sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->IsDir);
  EXPECT_EQ(sub->Type, 2);
  auto root = a->Stat("/");
  ASSERT_TRUE(root);
  // The root's address has no trailing slash.
  EXPECT_EQ(root->UFI, "/ufi/alipan/" + a->UUID());
  EXPECT_EQ(a->Stat("/nope").error().msg, kErrNotFound);

  // Folders: one level, every missing level, over a file.
  EXPECT_TRUE(a->Mkdir("/docs/new", 0));
  EXPECT_TRUE(std::filesystem::is_directory(drive_ + "/docs/new"));
  // Mkdir makes just the last level, so a missing parent is an error here, while MkdirAll below
  // creates it.
  EXPECT_EQ(a->Mkdir("/none/x", 0).error().msg, kErrNoParent);
  fake_->ClearRequests();
  // /docs is found and /docs/x is missing, which makes two lookups; x and y are then created
  // without asking for y, which makes two creates.
  ASSERT_TRUE(a->MkdirAll("/docs/x/y", 0));
  EXPECT_TRUE(std::filesystem::is_directory(drive_ + "/docs/x/y"));
  EXPECT_EQ(Seen("/adrive/v1.0/openFile/get_by_path").size(), 2u) << "no lookup below the first missing level";
  EXPECT_EQ(Seen("/adrive/v1.0/openFile/create").size(), 2u);
  // A file in the middle of the path stops the walk with an error of its own.
  EXPECT_EQ(a->MkdirAll("/docs/a.txt/z", 0).error().msg, kErrPathIsFile);

  // Moves and renames, removal into the provider's bin, search.
  ASSERT_TRUE(a->Rename("/docs/a.txt", "/docs/sub/renamed.txt"));
  EXPECT_TRUE(std::filesystem::exists(drive_ + "/docs/sub/renamed.txt"));
  EXPECT_EQ(Seen("/adrive/v1.0/openFile/move").back()["json"]["check_name_mode"], "auto_rename");
  // An existing file as the target is refused and not overwritten, so c.jpg is still there for the
  // next step.
  EXPECT_EQ(a->Rename("/docs/c.jpg", "/docs/e.bin").error().msg, kErrTargetTaken);
  // When the target is an existing folder, the file moves into it and takes the target's last
  // name: c.jpg becomes /docs/sub/sub.
  ASSERT_TRUE(a->Rename("/docs/c.jpg", "/docs/sub"));
  EXPECT_TRUE(std::filesystem::exists(drive_ + "/docs/sub/sub"));
  ASSERT_TRUE(a->Remove("/docs/d"));
  EXPECT_FALSE(std::filesystem::exists(drive_ + "/docs/d"));
  // The second removal must say that the item is missing, not succeed quietly.
  EXPECT_EQ(a->Remove("/docs/d").error().msg, kErrNotFound);
  osentity::FileListOptionsV2 q;
  // No folder is given, only the name, and the file is found below /docs/sub.
  q.NameSearch = "renamed";
  auto found = a->PageListByName(q);
  ASSERT_TRUE(found) << found.error().msg;
  ASSERT_EQ(found->first.size(), 1u);
  EXPECT_EQ(found->first[0].Name, "renamed.txt");
  EXPECT_EQ(Seen("/adrive/v1.0/openFile/search").back()["json"]["query"], "name match \"renamed\"");
}

TEST_F(AlipanTest, ProviderErrorsAreErrorsNeverEmptyOrNotFound) {
  PutDrive("docs/a.txt", "a");
  auto a = Mount(Login());
  // Also valid for the mounts made in the loop: owner, type and nickname are the same, so the id
  // is too.
  const std::string pufi = ufi::NewUFI("alipan", a->UUID(), "/docs").Serialize();
  struct Case {
    std::string name;
    json mode;
    std::string expect;  // in the error text
  } cases[] = {
      {"expired token", json::object(), "AccessTokenExpired"},
      {"too many requests",
       {{"rules", {{{"path", "/adrive/"}, {"status", 429}, {"body", json{{"code", "TooManyRequests"}}}}}}},
       "429 TooManyRequests"},
      {"server error", {{"rules", {{{"path", "/adrive/"}, {"status", 503}}}}}, "503"},
  };
  for (const auto& c : cases) {
    acc_ = fake_->Account("alipan", "nick");  // fresh tokens, the folder again
    PutDrive("docs/a.txt", "a");
    // Mounted before the fault is set, since a mount itself asks the provider and is not what is
    // tested here.
    auto b = Mount(Login());
    if (c.name == "expired token") fake_->Control("POST", "/_sim/expire", {{"provider", "alipan"}, {"name", "nick"}});
    fake_->SetMode(c.mode);
    osentity::FileListOptionsV2 o;
    o.PUFI = pufi;
    // Drops the value, so operations with different result types fit into one table.
    auto status = [](const auto& r) -> Status {
      if (r) return Ok();
      return std::unexpected(r.error());
    };
    // The operations run while this list is built, from top to bottom, all under the fault; the
    // checks come afterwards.
    const std::vector<std::pair<std::string, Status>> ops = {
        {"list", status(b->ReadDirInfo(o))},
        {"stat", status(b->Stat("/docs/a.txt"))},
        {"mkdir", b->Mkdir("/docs/n", 0)},
        {"mkdirall", b->MkdirAll("/docs/n/m", 0)},
        {"remove", b->Remove("/docs/a.txt")},
        {"rename", b->Rename("/docs/a.txt", "/docs/b.txt")},
    };
    for (const auto& [op, s] : ops) {
      ASSERT_FALSE(s) << c.name << " " << op;
      EXPECT_NE(s.error().msg.find(c.expect), std::string::npos) << c.name << " " << op << ": " << s.error().msg;
      // A failure taken for a missing item could lead a caller to create or overwrite something
      // that is in fact there.
      EXPECT_NE(s.error().msg, kErrNotFound) << c.name << " " << op;
    }
    fake_->SetMode(json::object());
    // Neither the failed removal nor the failed rename may have touched the file.
    EXPECT_TRUE(std::filesystem::exists(drive_ + "/docs/a.txt")) << c.name;
  }
}

// ---- Reads ----------------------------------------------------------------------

TEST_F(AlipanTest, DownloadsWholeRangedAcrossLinksAndAtOnce) {
  const std::string big = Pattern(10 << 20);
  PutDrive("v/big.bin", big);
  PutDrive("v/small.txt", "0123456789");
  PutDrive("v/empty", "");
  auto a = Mount(Login());

  auto f = a->Open("/v/big.bin");
  ASSERT_TRUE(f) << f.error().msg;
  // Open finds the file but asks for no link, so a handle that is never read costs no link.
  EXPECT_TRUE(Seen("/adrive/v1.0/openFile/getDownloadUrl").empty()) << "nothing fetched before the first Read";
  EXPECT_EQ(ReadAll(**f), big);
  std::vector<json> links;
  for (auto& r : fake_->Requests()) {
    // Matched by prefix, as Seen() compares whole paths and the part after /_link/ is not known
    // here.
    if (r["path"].get<std::string>().starts_with("/_link/")) links.push_back(r);
  }
  ASSERT_EQ(links.size(), 1u) << "one stream for the whole file";
  // Reading from the start to the end asks for the file without a range.
  EXPECT_FALSE(links[0]["headers"].contains("range"));

  // After a seek: windows of 4 MiB.
  fake_->ClearRequests();
  ASSERT_EQ(*(*f)->Seek(5 << 20, 0), 5 << 20);
  std::string part(1 << 20, '\0');
  ASSERT_EQ(*(*f)->Read(part), part.size());
  EXPECT_EQ(part, big.substr(5 << 20, 1 << 20));
  links.clear();
  for (auto& r : fake_->Requests()) {
    if (r["path"].get<std::string>().starts_with("/_link/")) links.push_back(r);
  }
  ASSERT_EQ(links.size(), 1u);
  // The window starts at 5 MiB = 5242880 and ends at 5242880 + 4194304 - 1 = 9437183, although
  // only 1 MiB was asked for.
  EXPECT_EQ(links[0]["headers"]["range"], "bytes=5242880-9437183");
  EXPECT_EQ(Seen("/adrive/v1.0/openFile/getDownloadUrl").size(), 0u) << "the link is reused while it lasts";

  // Single ranges: the last byte, past the end; the position is left by ReadAt.
  auto s = a->Open("/v/small.txt");
  ASSERT_TRUE(s);
  char one = 0;
  // The file has 10 bytes, so offset 9 is the last one and offset 10 is already the end of file.
  ASSERT_EQ(*(*s)->ReadAt(std::span<char>(&one, 1), 9), 1u);
  EXPECT_EQ(one, '9');
  EXPECT_TRUE(fs::IsEOF((*s)->ReadAt(std::span<char>(&one, 1), 10).error()));
  // Whence 2 counts from the end: 10 - 3 = 7, which leaves "789" to read.
  EXPECT_EQ(*(*s)->Seek(-3, 2), 7);
  EXPECT_EQ(ReadAll(**s), "789");
  EXPECT_EQ((*s)->Seek(0, 3).error().msg, "invalid whence");
  auto e = a->Open("/v/empty");
  ASSERT_TRUE(e);
  EXPECT_EQ(ReadAll(**e), "");

  // A read that outlives its link: the provider refuses it, a new one is fetched.
  fake_->ClearRequests();
  // Ends the links already handed out. The handle's link still looks valid by its stamp, so only
  // the provider's refusal shows that it is gone.
  fake_->Control("POST", "/_sim/alipan", {{"expire_links", true}});
  ASSERT_EQ(*(*f)->Seek(1 << 20, 0), 1 << 20);
  ASSERT_EQ(*(*f)->Read(part), part.size());
  EXPECT_EQ(part, big.substr(1 << 20, 1 << 20));
  // One new link is enough, and the caller of Read sees no error.
  EXPECT_EQ(Seen("/adrive/v1.0/openFile/getDownloadUrl").size(), 1u);
  // A link about to expire is renewed before it is used.
  fake_->Control("POST", "/_sim/alipan", {{"link_seconds", 30}});
  auto g = a->Open("/v/small.txt");
  ASSERT_EQ(ReadAll(**g), "0123456789");
  ASSERT_EQ(*(*g)->Seek(2, 0), 2);
  EXPECT_EQ(ReadAll(**g), "23456789");
  // Back to long links, so the reads that follow are not also tests of renewal.
  fake_->Control("POST", "/_sim/alipan", {{"link_seconds", 900}});

  // Two handles of one file at once.
  auto h1 = a->Open("/v/big.bin");
  auto h2 = a->Open("/v/big.bin");
  ASSERT_TRUE(h1 && h2);
  std::string r1, r2;
  // Each thread has its own handle and its own result string; they share only the backend. The
  // results are compared after both joins.
  std::thread t1([&] { r1 = ReadAll(**h1); });
  std::thread t2([&] { r2 = ReadAll(**h2); });
  t1.join();
  t2.join();
  EXPECT_EQ(r1, big);
  EXPECT_EQ(r2, big);

  // A file whose link cannot be had fails at its first read.
  fake_->SetMode({{"rules", {{{"path", "/adrive/v1.0/openFile/getDownloadUrl"}, {"status", 403}}}}});
  // Open still succeeds because links are fetched at the first read, so the refusal comes out of
  // Read.
  auto x = a->Open("/v/small.txt");
  ASSERT_TRUE(x);
  auto r = (*x)->Read(part);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with(kErrDownload)) << r.error().msg;
}

// ---- Uploads --------------------------------------------------------------------

TEST_F(AlipanTest, CopiesInPartsWithProgressAndTheirFailures) {
  std::filesystem::create_directories(drive_ + "/in");
  auto a = Mount(Login());
  const std::string data = Pattern((10 << 20));
  MemFile src(data);
  std::vector<int64_t> seen;
  auto n = a->Copy(src, "/in/ten.bin", {}, [&](int64_t w) { seen.push_back(w); });
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(*n, 10 << 20);
  // The callback gets the total written so far and not the size of each part: 4, 8 and 10 MiB.
  EXPECT_EQ(seen, (std::vector<int64_t>{4194304, 8388608, 10485760}));
  std::ifstream in(drive_ + "/in/ten.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  auto create = Seen("/adrive/v1.0/openFile/create").back()["json"];
  EXPECT_EQ(create["part_info_list"].size(), 3u);
  EXPECT_EQ(create["size"], 10 << 20);
  // An existing file of that name makes the create fail, where the move above asks for
  // auto_rename.
  EXPECT_EQ(create["check_name_mode"], "refuse");
  EXPECT_EQ(create["local_modified_at"], "2023-11-14T22:13:20.123Z");
  std::vector<int64_t> sizes;
  for (auto& r : fake_->Requests()) {
    if (r["method"] == "PUT") {
      sizes.push_back(r["size"]);
      EXPECT_FALSE(r["headers"].contains("authorization")) << "no token to the upload host";
    }
  }
  // 10 MiB is two parts of 4 MiB and a rest of 2 MiB.
  EXPECT_EQ(sizes, (std::vector<int64_t>{4194304, 4194304, 2097152}));

  // The empty file: created and completed without parts.
  MemFile empty("");
  auto z = a->Copy(empty, "/in/empty", {}, {});
  ASSERT_TRUE(z) << z.error().msg;
  EXPECT_EQ(*z, 0);
  EXPECT_TRUE(std::filesystem::exists(drive_ + "/in/empty"));
  // The field is left out altogether and not sent as an empty list.
  EXPECT_FALSE(Seen("/adrive/v1.0/openFile/create").back()["json"].contains("part_info_list"));

  // Failures.
  EXPECT_EQ(a->Copy(src, "/", {}, {}).error().msg, kErrUploadPath);
  // A missing parent folder gives the same error as the root itself; Copy does not create folders.
  EXPECT_EQ(a->Copy(src, "/missing/x", {}, {}).error().msg, kErrUploadPath);
  MemFile folder("");
  folder.dir_ = true;
  EXPECT_EQ(a->Copy(folder, "/in/f", {}, {}).error().msg, kErrNotAFile);
  // Each fault breaks one step of an upload, and the start of the error text must name that step.
  struct Fault {
    std::string name;
    json rule;
    std::string expect;
  } faults[] = {
      {"create", {{"path", "/adrive/v1.0/openFile/create"}, {"status", 503}}, std::string(kErrCreateFile)},
      {"part", {{"method", "PUT"}, {"path", "/_link/"}, {"status", 500}}, std::string(kErrUpload)},
      {"complete", {{"path", "/adrive/v1.0/openFile/complete"}, {"status", 400}}, std::string(kErrComplete)},
  };
  for (const auto& f : faults) {
    fake_->SetMode({{"rules", {f.rule}}});
    auto r = a->Copy(src, "/in/fail-" + f.name, {}, {});
    ASSERT_FALSE(r) << f.name;
    EXPECT_TRUE(r.error().msg.starts_with(f.expect)) << f.name << ": " << r.error().msg;
    // Each fault has its own file name, so what one round leaves behind cannot affect the next. A
    // failed upload must not show up as a file.
    EXPECT_FALSE(std::filesystem::exists(drive_ + "/in/fail-" + f.name)) << f.name;
  }

  // The part size switches at 4 GiB (a source of zeros; its first part is refused).
  fake_->SetMode({{"rules", {{{"method", "PUT"}, {"path", "/_link/"}, {"status", 500}}}}});
  // 4 GiB in parts of 16 MiB is 256. One byte less falls to parts of 4 MiB, and the short last
  // part is rounded up to 1024.
  for (auto [size, parts] : {std::pair<int64_t, size_t>{kLargeFile, 256}, {kLargeFile - 1, 1024}}) {
    auto big = MemFile::Zeros(size);
    fake_->ClearRequests();
    EXPECT_FALSE(a->Copy(*big, "/in/huge", {}, {}));
    auto c = Seen("/adrive/v1.0/openFile/create");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["json"]["part_info_list"].size(), parts) << size;
    EXPECT_EQ(PartSize(size), parts == 256 ? kLargePart : kSmallPart);
  }
}

// ---- Login side and video --------------------------------------------------------

TEST_F(AlipanTest, QRCodeLoginTokenExchangeAndVideoQuery) {
  // The login side needs no mount, so these calls run before a backend exists.
  auto qr = GetVerifyQRCode();
  ASSERT_TRUE(qr) << qr.error().msg;
  EXPECT_FALSE(qr->QrCodeURL.empty());
  auto req = Seen("/oauth/authorize/qrcode").back()["json"];
  EXPECT_EQ(req["client_id"], netdisk::Value(netdisk::kAlipanClientID));
  EXPECT_EQ(req["scopes"], (json{"user:base", "file:all:read", "file:all:write"}));
  EXPECT_EQ(req["width"], 430);
  auto st = GetVerifyQRCodeStatus(qr->Sid);
  ASSERT_TRUE(st);
  // Nobody has confirmed yet, so the call succeeds with an empty code; a pending login is not an
  // error.
  EXPECT_EQ(st->Status, "WaitLogin");
  EXPECT_TRUE(st->AuthCode.empty());
  // Confirms the login for the account nick, after which the same Sid yields a code.
  fake_->Control("POST", "/_sim/login", {{"provider", "alipan"}, {"code", qr->Sid}, {"action", "confirm"}, {"account", "nick"}});
  st = GetVerifyQRCodeStatus(qr->Sid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "LoginSuccess");
  ASSERT_FALSE(st->AuthCode.empty());
  auto tok = ParseCodeToAccessToken("", st->AuthCode);
  ASSERT_TRUE(tok) << tok.error().msg;
  EXPECT_FALSE(tok->Token.empty());
  EXPECT_GT(tok->ExpiresIn, 0);
  EXPECT_TRUE(ParseCodeToAccessToken("", st->AuthCode).error().msg.starts_with(kErrCodeToken)) << "one use a code";
  // An unknown Sid is an error, unlike a login that is still waiting.
  EXPECT_TRUE(GetVerifyQRCodeStatus("nope").error().msg.starts_with(kErrQRCodeStatus));
  auto re = RefreshAccessToken("dev", tok->RefreshToken);
  ASSERT_TRUE(re) << re.error().msg;
  EXPECT_TRUE(RefreshAccessToken("dev", "wrong").error().msg.starts_with(kErrRefresh));

  PutDrive("m/clip.mp4", "not really a video");
  PutDrive("m/note.txt", "text");
  json cfg = Login();
  // The mount runs on the token from the QR login, which shows that it serves the drive calls as
  // well.
  cfg["access_token"] = tok->Token;
  auto a = Mount(cfg);
  auto v = a->GetVideoTranscodingTasksDTO("/m/clip.mp4");
  ASSERT_TRUE(v) << v.error().msg;
  ASSERT_FALSE(v->Tasks.empty());
  // Without a template the query returns the list of tasks, with FHD as the last one.
  EXPECT_EQ(v->Tasks.back().TemplateID, "FHD");
  EXPECT_FALSE(v->Tasks.back().URL.empty());
  // Naming a template narrows the answer to that single task.
  auto meta = a->GetVideoPreviewPlayMeta("/m/clip.mp4", "HD");
  ASSERT_TRUE(meta) << meta.error().msg;
  ASSERT_EQ(meta->PlayMeta.Tasks.size(), 1u);
  EXPECT_EQ(meta->PlayMeta.Tasks[0].TemplateID, "HD");
  // The text file exists, so the failure carries the video query's label; the missing file below
  // already fails at the lookup, with the plain not-found text.
  EXPECT_TRUE(a->GetVideoTranscodingTasksDTO("/m/note.txt").error().msg.starts_with(kErrVideo));
  EXPECT_EQ(a->GetVideoTranscodingTasksDTO("/m/none.mp4").error().msg, kErrNotFound);
}

TEST(AlipanStamps, ParseAndFormat) {
  EXPECT_EQ(FormatStamp(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(ParseStamp("2023-11-14T22:13:20.123Z"), 1700000000123);
  // The fraction may be missing and then counts as 0 ms.
  EXPECT_EQ(ParseStamp("2023-11-14T22:13:20Z"), 1700000000000);
  // Refused for the blank in place of the T, and the closing Z is missing too.
  EXPECT_EQ(ParseStamp("2023-11-14 22:13:20"), std::nullopt);
  EXPECT_EQ(StampMillis("junk"), -62135596800000);
  DownloadLink l{.URL = "u", .Expiration = FormatStamp(1000000), .Method = "GET"};
  EXPECT_TRUE(l.IsLinkExpiringSoon(60, 1000000 - 59000));
  EXPECT_FALSE(l.IsLinkExpiringSoon(60, 1000000 - 61000));
  // An empty expiry does not parse, so a link that was never fetched asks for renewal even at time
  // 0.
  EXPECT_TRUE(DownloadLink{}.IsLinkExpiringSoon(60, 0));
  EXPECT_EQ(PartCount(0), 0);
  EXPECT_EQ(PartCount(10 << 20), 3);
}

}  // namespace
}  // namespace tvl::stratafs::alipan
