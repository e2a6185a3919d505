// A Google Drive account of the providers' stand-in, mounted from its stored mount
// configuration by the real tarvellecore program at start: listed, downloaded (also a
// range), given folders and emptied through the File API; chunked uploads have no
// place on it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/tests/google_fake.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs {
namespace {

using namespace googledrive::testing;

// Prepares an account on the fake and a stored mount configuration for ann, then lets the real
// program find both at start. The test reaches the account only through the File API and looks at
// the fake directly to see what changed.
class GoogleProgramTest : public PgProgramTest {
 protected:
  // Runs before the program starts, because the stored configuration has to be on disk when the
  // program looks for its mounts.
  void BeforeStart() override {
    // With two entries to a page, the files of "docs" do not fit on one page, so a listing that
    // stopped after the first page would miss some of them.
    Fake().Control("POST", "/_sim/google/config", {{"pageSize", 2}});
    auto t = Account("nia");
    const std::string docs = Put("nia", "root", "docs", std::nullopt);
    Put("nia", docs, "a.txt", std::string("hello google"));
    for (const std::string n : {"b.txt", "c.txt", "d.txt"}) Put("nia", docs, n, n);
    // Put with the last flag set, this file must not show up: the listing below expects only the
    // four others.
    Put("nia", docs, "old.txt", std::string("old"), true);
    const osentity::UserGroupNamespace ann{"ann", "", "main"};
    // The ID is made from the owner, the storage type and the account name. The same value serves
    // as the uuid, as the file name of the configuration and as a part of every UFI the test
    // builds, so it is computed once and kept.
    id_ = netdisk::CloudStorageID(ann, "google-drive", "nia@example.com");
    nlohmann::json stored = {
        {"ugn", ann},
        {"storageType", "google-drive"},
        {"uuid", id_},
        {"configs", {{"ugn", ann}, {"uuid", id_}, {"drive_name", "nia@example.com"}, {"auth_token", t}}}};
    // The folder names the space, "ann-main", and the storage type; the file in it is named by the
    // storage ID.
    const auto dir = root_ / "tarvelle/mnt/system/fs/ann-main/google-drive";
    stdfs::create_directories(dir);
    std::ofstream(dir / id_) << stored.dump(1);
  }
  // Sends the program's calls for accounts, OAuth and the API to the fake, and gives it the fake's
  // CA file.
  std::map<std::string, std::string> ExtraEnv() override {
    return {{"TVL_GOOGLE_ACCOUNTS_HOST", Fake().Host()},
            {"TVL_GOOGLE_OAUTH_HOST", Fake().Host()},
            {"TVL_GOOGLE_API_HOST", Fake().Host()},
            {"TVL_REGISTRY_CA_FILE", Fake().CAFile()}};
  }
  std::string U(const std::string& path) const { return "/ufi/google-drive/" + id_ + path; }
  nlohmann::json List(const std::string& path) {
    return Call("POST", "/tvl/v2/fs/object/list", true,
                nlohmann::json{{"pufi", U(path)}, {"page", 1}, {"pageSize", 100}}.dump())
        .Json();
  }
  std::string id_;
};

TEST_F(GoogleProgramTest, TheStoredAccountIsAStorageOfTheSpace) {
  // The mounts come back in the background once the program runs.
  nlohmann::json list;
  // Asks every 100 ms for at most 60 seconds and stops at the first success. If the mount never
  // comes, the assertion after the loop shows the last reply.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    list = List("/docs");
    if (list["code"] == "A00200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(list["code"], "A00200") << list.dump() << core_.StderrTail();
  std::vector<std::string> names;
  for (auto& e : list["data"]["data"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
  EXPECT_EQ(list["data"]["data"][0]["ufi"], U("/docs/a.txt"));

  // Downloads, whole and a range.
  auto whole = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/a.txt"), true);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "hello google");
  web::ClientRequest req;
  req.url = core_.Url("/tvl/v2/fs/object?ufi=" + U("/docs/a.txt"));
  req.headers.Set("x-token", "tok");
  req.headers.Set("x-device-id", "dev1");
  // "hello google" has 12 bytes and byte 6 is the "g", so the open range returns the last six,
  // "google".
  req.headers.Set("Range", "bytes=6-");
  auto ranged = client_.Do(std::move(req));
  ASSERT_TRUE(ranged);
  EXPECT_EQ((*ranged)->Status(), 206);
  EXPECT_EQ((*ranged)->ReadAll().value_or(""), "google");
  auto detail = Call("GET", "/tvl/v2/fs/object/detail?ufi=" + U("/docs/a.txt"), true).Json();
  EXPECT_EQ(detail["data"]["size"], 12) << detail.dump();

  // Folders (twice the same is one), removal, and no chunked upload.
  for (int i = 0; i < 2; ++i) {
    // The second round asks for a folder that is already there and must succeed as well; the
    // listing below then shows "new" once.
    auto made = Call("POST", "/tvl/v2/fs/mkdir?ufi=" + U("/docs/new"), true).Json();
    EXPECT_EQ(made["code"], "A00200") << made.dump();
  }
  auto removed = Call("POST", "/tvl/v2/fs/remove?ufi=" + U("/docs/b.txt"), true).Json();
  EXPECT_EQ(removed["code"], "A00200") << removed.dump();
  names.clear();
  // Lists again through the API: b.txt is gone and the new folder is there, so both changes are
  // visible to the next listing.
  auto after = List("/docs");
  for (auto& e : after["data"]["data"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt", "d.txt", "new"})) << after.dump() << core_.StderrTail();
  // A snapshot of the account's files, compared after the refused upload to show that the refusal
  // left nothing behind, not even an empty up.bin.
  const std::string before = Files("nia").dump();
  // A well-formed start of a 3-byte file in one chunk.
  nlohmann::json start = {{"feid", "f1"},   {"ufi", U("/docs/up.bin")}, {"size", 3},
                          {"chunkSize", 3}, {"chunks", {{{"index", 0}, {"etag", "abc"}}}},
                          {"expireTime", 0}, {"mtime", 1700000000000}};
  auto chunked = Call("POST", "/tvl/v2/fs/chunk/sfs/start", true, start.dump()).Json();
  EXPECT_EQ(chunked["code"], "A00500") << chunked.dump();
  EXPECT_EQ(Files("nia").dump(), before);

  // Another space's account answers nobody else.
  auto visitor = Call("GET", "/tvl/v2/fs/object?ufi=" + U("/docs/a.txt"), false).Json();
  EXPECT_EQ(visitor["code"], "A00401");
}

}  // namespace
}  // namespace tvl::stratafs
