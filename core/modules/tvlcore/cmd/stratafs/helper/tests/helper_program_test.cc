// The SMB helper routes through the real tarvellecore program as the run script starts
// it, in normal mode on a real PostgreSQL, against a real Samba server on a loopback
// address of its own: a user lists the server's shares, mounts one as a storage of the
// space, browses it through the file API, and finds it mounted again after a restart.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/sutils/cmd.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/testing/smb_server.h"

namespace tvl::stratafs::helper {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using stratafs::testing::Envelope;

class HelperProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = db::testing::SharedPg();
    ASSERT_NE(pg_, nullptr) << db::testing::SharedPgError();
    auto admin = db::PgPool::Open({.conninfo = pg_->BouncerConninfo()});
    ASSERT_TRUE(admin) << admin.error().msg;
    // The PostgreSQL server is shared, so the schemas are dropped and made anew; a storage saved
    // by an earlier run would otherwise show up in Mounted().
    for (const char* s : {"tarve_system", "tarve_group_common", "tarve_ann_main", "tarve_ann_private"}) {
      ASSERT_TRUE((*admin)->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
      ASSERT_TRUE((*admin)->Exec(std::string("CREATE SCHEMA \"") + s + "\""));
    }
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/sfs-helper.XXXXXX";
    root_ = ::mkdtemp(t);
    stdfs::create_directories(root_ / "home/ann/main/syspool");
    stdfs::create_directories(root_ / "userdata/tarvelle/.secret");
    // The temporary stream closes at the end of the statement, so the password is on disk before
    // the program starts.
    std::ofstream(root_ / "userdata/tarvelle/.secret/pg-password") << pg_->password;
    std::ofstream(root_ / "tarvelle-mode") << "3";
    // The device key, under which the stored mount keeps the share's password sealed.
    auto key = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("openssl", {"genrsa", "-traditional", "-out", (root_ / "userdata/tarvelle/.secret/key.pem").string(),
                                "2048"}),
        60s));
    ASSERT_TRUE(key.ok()) << key.err;
    stdfs::create_directories(root_ / "srv/docs");
    std::ofstream(root_ / "srv/docs/hello.txt") << "hello over smb";
    auto st = smb_.Start(root_.string(), {{"docs", (root_ / "srv/docs").string()}},
                         {{samba::testing::kUserA, "pw-a"}});
    ASSERT_TRUE(st) << st.error().msg;
    // The answers must be set before Start(), as the program may ask for them while it starts. The
    // user listed here is the one whose home directory was made above.
    os_.Set("/os/user/name/list", Envelope("A00200", nlohmann::json::array({"ann"})));
    os_.Set("/os/notify/publish/to/all", Envelope("A00200", nullptr));
    os_.Set("/os/user/token/validate",
            Envelope("A00200", {{"username", "ann"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    Start();
  }
  // The program stops before the Samba server it has mounted, and the tree both work in goes last.
  // The error_code form keeps a failed removal from throwing.
  void TearDown() override {
    core_.Stop();
    smb_.Stop();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  // Apart from SetUp so that a case can restart the program on the same directory and database.
  void Start() {
    core_.Start(root_, os_.Base(),
                {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg_->bouncer_port)}});
  }
  // A failed request gives null, and a body that is not JSON gives a discarded value instead of an
  // exception; Mounted() checks for an object for this reason.
  nlohmann::json Call(const std::string& method, const std::string& path) {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(path);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    auto r = client_.Do(std::move(req));
    if (!r) return nullptr;
    auto all = (*r)->ReadAll();
    return nlohmann::json::parse(all ? *all : "", nullptr, false);
  }
  std::string Account() { return "host=" + smb_.Addr() + "&user=" + samba::testing::kUserA + "&password=pw-a"; }
  // The uuids of the space's "smb-client" storages.
  std::vector<std::string> Mounted() {
    std::vector<std::string> out;
    auto j = Call("GET", "/tvl/v2/fs/helper/list?storageType=smb-client");
    if (j.is_object() && j["data"].is_array()) {
      for (const auto& s : j["data"]) out.push_back(s.value("uuid", ""));
    }
    return out;
  }
  // Returns the raw reply, as the case only searches it for a file name. A failed request gives an
  // empty string, in which that search finds nothing.
  std::string Listing(const std::string& uuid) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = core_.Url("/tvl/v2/fs/object/list");
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.headers.Set("Content-Type", "application/json");
    req.body = nlohmann::json{{"pufi", "/ufi/smb-client/" + uuid}, {"page", 1}, {"pageSize", 50}}.dump();
    auto r = client_.Do(std::move(req));
    if (!r) return "";
    return (*r)->ReadAll().value_or("");
  }

  db::testing::PgServer* pg_ = nullptr;
  stdfs::path root_;
  samba::testing::SMBServer smb_;
  stratafs::testing::OSStandIn os_;
  stratafs::testing::CoreProgram core_;
  web::Client client_;
};

TEST_F(HelperProgramTest, AListedShareIsMountedBrowsedAndBackAfterARestart) {
  auto shares = Call("GET", "/tvl/v2/fs/helper/samba/namespaces?" + Account());
  ASSERT_EQ(shares.value("code", ""), "A00200") << shares.dump() << core_.StderrTail();
  // The braces make a JSON array of one string, so the check also fails when the reply names a
  // further share.
  EXPECT_EQ(shares["data"], nlohmann::json({"docs"}));
  auto refused = Call("GET", "/tvl/v2/fs/helper/samba/namespaces?host=" + smb_.Addr() + "&user=backup&password=nope");
  EXPECT_EQ(refused.value("code", ""), "A00500") << refused.dump();

  auto mounted = Call("POST", "/tvl/v2/fs/helper/samba/assemble?" + Account() + "&namespace=docs");
  ASSERT_EQ(mounted.value("code", ""), "A00200") << mounted.dump() << core_.StderrTail();
  const std::string uuid = mounted["data"].value("uuid", "");
  ASSERT_FALSE(uuid.empty());
  EXPECT_EQ(mounted["data"].value("storageType", ""), "smb-client");
  // Exactly one storage may be listed, the one just answered.
  EXPECT_EQ(Mounted(), std::vector<std::string>{uuid});
  EXPECT_NE(Listing(uuid).find("hello.txt"), std::string::npos) << Listing(uuid);

  // The next start mounts it again from its stored configuration.
  core_.Stop();
  Start();
  std::vector<std::string> again;
  // The stored mount may come back some time after the program starts to answer, so the list is
  // asked for every 100 ms, for up to 60 s. An empty list and a failed call both lead to another
  // try.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    again = Mounted();
    if (!again.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  // The same uuid shows that the storage was restored and not added a second time.
  EXPECT_EQ(again, std::vector<std::string>{uuid}) << core_.StderrTail();
  // Being listed is not enough: reading the directory shows that the restored mount still reaches
  // the share with its stored account.
  EXPECT_NE(Listing(uuid).find("hello.txt"), std::string::npos) << Listing(uuid);
}

}  // namespace
}  // namespace tvl::stratafs::helper
