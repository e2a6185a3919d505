// The SMB helper routes against a real Samba server on a loopback address of its own:
// the share list with right, wrong and empty credentials, hosts that refuse or never
// answer, and a share mounted as a storage of the caller's space.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/helper/helper.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/samba.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/share-fs/samba/testing/smb_server.h"

namespace tvl::stratafs::helper {
namespace {

namespace stdfs = std::filesystem;
using samba::testing::kUserA;
using samba::testing::kUserB;
using samba::testing::SilentServer;
using samba::testing::SMBServer;
using web::testing::RouteServer;

// The fixture runs the two Samba routes in process, and each test that needs shares starts its own
// server with them under the sandbox root. Requests go through Call, always as alice in the space
// main, and the tests judge the envelope's code, msg and data, since a refused request also
// answers HTTP 200. The mount registry and the Samba limits are shared by the whole process, so
// SetUp sets them before the routes exist and TearDown resets them. A mount made by a request is
// checked through the registry and through its file on disk.
class HelperTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
    // A loaded machine's smbd may take seconds to answer a logon: the listings get a
    // probe limit that only a host that never answers reaches.
    samba::SetLimits({std::chrono::milliseconds(15000), std::chrono::milliseconds(10000), std::chrono::milliseconds(60000)});
    // The base SetUp has to run first, as the directories hang below root_. The directory xipc is
    // in lower case, while its share is named XIPC.
    for (const char* s : {"docs", "photos", "xipc"}) {
      stdfs::create_directories(root_ + "/srv/" + s);
      std::ofstream(root_ + "/srv/" + s + "/hello.txt") << "hello from " << s;
    }
    // The handlers sit below this prefix, but Call passes only the part after it, such as
    // /samba/namespaces.
    srv_.emplace("/tvl/v2/fs/helper", [](web::RouteGroup& g) {
      g.GET("/samba/namespaces", GetSambaNamespace);
      g.POST("/samba/assemble", AssembleSamba);
    });
  }
  // The order matters: the routes go first so that no request can add a mount, and the mounts are
  // destroyed while the Samba server still runs. The storage events are then waited for before the
  // registry is emptied, and the sandbox goes last.
  void TearDown() override {
    srv_.reset();
    for (const auto& v : vfs::AllMounts()) (void)vfs::Destroy(v);
    EXPECT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    samba::SetLimits({});
    server_.Stop();
    SandboxRootTest::TearDown();
  }
  // Every server knows the same two accounts whatever its shares. The tests search replies and
  // stored files for pw-a, so no share name or path may contain it.
  void StartServer(std::vector<SMBServer::Share> shares) {
    auto st = server_.Start(root_, std::move(shares), {{kUserA, "pw-a"}, {kUserB, "pw-b"}});
    ASSERT_TRUE(st) << st.error().msg;
  }
  void StartServer() {
    StartServer({{"docs", root_ + "/srv/docs"}, {"photos", root_ + "/srv/photos"}, {"XIPC", root_ + "/srv/xipc"}});
  }
  // The query is appended as it stands, so values must already be fit for a URL. POST parameters
  // travel there too, with no body. An empty lang sends no Accept-Language header at all.
  RouteServer::Reply Call(const std::string& method, const std::string& route, const std::string& query,
                          const std::string& lang = "") {
    web::ClientRequest req;
    req.method = method;
    req.url = route + "?" + query;
    req.headers.Set("x-username", "alice");
    req.headers.Set("x-group-name", "alice");
    req.headers.Set("x-namespace", "main");
    if (!lang.empty()) req.headers.Set("Accept-Language", lang);
    return srv_->Send(std::move(req));
  }
  RouteServer::Reply List(const std::string& query, const std::string& lang = "") {
    return Call("GET", "/samba/namespaces", query, lang);
  }

  SMBServer server_;
  stratafs::testing::OSStandIn os_;
  // Optional, so that SetUp can build it after the settings and TearDown can drop it before the
  // mounts.
  std::optional<RouteServer> srv_;
};

TEST_F(HelperTest, TheShareListFollowsTheAccount) {
  StartServer();
  const std::string host = "host=" + server_.Addr();
  // data is compared only for A00200 and msg_part only for the other codes.
  struct Case {
    std::string what, query, code;
    nlohmann::json data;
    std::string msg_part;
  } cases[] = {
      // IPC$ and every name that merely holds the letters IPC are left out.
      {"right account", host + "&user=" + kUserA + "&password=pw-a", "A00200", {"docs", "photos"}, ""},
      {"the other account", host + "&user=" + kUserB + "&password=pw-b", "A00200", {"docs", "photos"}, ""},
      {"wrong password", host + "&user=" + kUserA + "&password=nope", "A00500", nullptr, "smb logon failed"},
      // The empty password is tried as it is, and refused by the server.
      {"empty password", host + "&user=" + kUserA + "&password=", "A00500", nullptr, "smb logon failed"},
      {"unknown account", host + "&user=nobody&password=pw-a", "A00500", nullptr, "smb logon failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = List(c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), c.code) << r.body;
    if (c.code == "A00200") {
      // Arrays compare element by element, so the order counts as well: docs, then photos, without
      // XIPC.
      EXPECT_EQ(r.json["data"], c.data) << r.body;
    } else {
      EXPECT_NE(r.msg().find(c.msg_part), std::string::npos) << r.body;
      // Of the failing cases, the unknown account is the one that sends pw-a, so there this shows
      // that the reply does not echo the request's password.
      EXPECT_EQ(r.body.find("pw-a"), std::string::npos);
    }
  }
}

TEST_F(HelperTest, AServerWhoseSharesAllNameIPCListsNothing) {
  // IPC$ and a share whose name holds the letters.
  StartServer({{"XIPC", root_ + "/srv/xipc"}});
  auto r = List("host=" + server_.Addr() + "&user=" + kUserA + "&password=pw-a");
  EXPECT_EQ(r.code(), "A00200") << r.body;
  // With every name filtered out the call still succeeds, and data is null rather than an empty
  // array.
  EXPECT_TRUE(r.json["data"].is_null()) << r.body;
}

TEST_F(HelperTest, MissingParametersAreRefusedInTheCallersLanguage) {
  struct Case {
    std::string what, method, route, query;
  } cases[] = {
      {"list without host", "GET", "/samba/namespaces", "user=a&password=b"},
      {"assemble without host", "POST", "/samba/assemble", "user=a&password=b&namespace=docs"},
      {"assemble without user", "POST", "/samba/assemble", "host=127.0.0.9&password=b&namespace=docs"},
      {"assemble without password", "POST", "/samba/assemble", "host=127.0.0.9&user=a&namespace=docs"},
  };
  // Four cases in two languages make eight requests. No server is started here: A00400, unlike the
  // A00500 of a failed connection, shows that the parameters were what was refused.
  for (const auto& lang : {"zh-CN", "en-US"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + " " + lang);
      auto r = Call(c.method, c.route, c.query, lang);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.code(), "A00400");
      EXPECT_EQ(r.msg(), core::i18n::Tr(lang, "error.common.param_err"));
    }
  }
  EXPECT_TRUE(vfs::AllMounts().empty());
}

TEST_F(HelperTest, HostsThatRefuseOrNeverAnswerEndWithinTheProbeLimit) {
  // Without a bound of its own a host that never answers held the request for the
  // system's connect time-out (minutes); the probe limit here is 2 s.
  samba::SetLimits({std::chrono::milliseconds(2000), std::chrono::milliseconds(10000), std::chrono::milliseconds(60000)});
  // Well above the 2 s probe limit, to allow for a slow machine, yet far below a system time-out
  // of minutes. The 15 s probe limit from SetUp would already use up this bound.
  const auto bound = std::chrono::seconds(15);
  const std::string refusing = SMBServer::FreeAddress();
  ASSERT_FALSE(refusing.empty());
  auto t0 = std::chrono::steady_clock::now();
  auto r = List("host=" + refusing + "&user=" + std::string(kUserA) + "&password=pw-a");
  EXPECT_EQ(r.code(), "A00500") << r.body;
  // The query gives no port, and the message names the 445 that was tried.
  EXPECT_NE(r.msg().find("connect " + refusing + ":445"), std::string::npos) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);

  const std::string silent_addr = SMBServer::FreeAddress();
  ASSERT_FALSE(silent_addr.empty());
  SilentServer silent(silent_addr);
  // Without a listener the address could refuse at once, like the first host, and the limit would
  // go untested.
  ASSERT_TRUE(silent.ok());
  // The clock starts again, so each host has the full 15 s to itself.
  t0 = std::chrono::steady_clock::now();
  r = List("host=" + silent_addr + "&user=" + std::string(kUserA) + "&password=pw-a");
  EXPECT_EQ(r.code(), "A00500") << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
}

TEST_F(HelperTest, AnAssembledShareIsAStorageOfTheCallersSpace) {
  StartServer();
  auto r = Call("POST", "/samba/assemble",
                "host=" + server_.Addr() + "&user=" + kUserA + "&password=pw-a&namespace=docs");
  ASSERT_EQ(r.code(), "A00200") << r.body;
  const auto& d = r.json["data"];
  // The id follows from host, user and share, so the test can work it out without reading it from
  // the reply.
  const std::string uuid = samba::SambaUUID(server_.Addr(), kUserA, "docs");
  EXPECT_EQ(d["storageType"], "smb-client");
  EXPECT_EQ(d["uuid"], uuid);
  EXPECT_EQ(d["name"], "SAMBA");
  EXPECT_EQ(d["total"], 0);
  EXPECT_EQ(d["used"], 0);
  EXPECT_TRUE(d["ext"].is_null());
  EXPECT_EQ(r.body.find("pw-a"), std::string::npos);

  // The same triple that Call puts in the headers; the mount must be found under it.
  const osentity::UserGroupNamespace alice{"alice", "alice", "main"};
  auto mounts = vfs::ListFS(alice, "smb-client");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]->Configs().UUID, uuid);
  // Listing the root shows that the mount really reaches the share, beyond being registered.
  auto entries = mounts[0]->ReadDir("/");
  ASSERT_TRUE(entries) << entries.error().msg;
  // Saved for the next start, the password sealed.
  std::ifstream in(root_ + "/tarvelle/mnt/system/fs/alice-main/smb-client/" + uuid);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  // This also guards the next check: a missing file would read as an empty string, in which no
  // password is ever found.
  EXPECT_NE(stored.find(server_.Addr()), std::string::npos) << stored;
  EXPECT_EQ(stored.find("pw-a"), std::string::npos) << stored;

  // A wrong password mounts nothing more.
  r = Call("POST", "/samba/assemble", "host=" + server_.Addr() + "&user=" + kUserB + "&password=nope&namespace=docs");
  EXPECT_EQ(r.code(), "A00500") << r.body;
  // The failed logon used the other account, and the one mount left is the one made above.
  EXPECT_EQ(vfs::ListFS(alice, "smb-client").size(), 1u);
}

}  // namespace
}  // namespace tvl::stratafs::helper
