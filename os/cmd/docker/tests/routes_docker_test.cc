// The "/os/docker" routes over HTTP on 127.0.0.1 with the real container handler: the
// real containerd (started through the systemctl stand-in under a temporary root),
// the nerdctl stand-in, and the local stand-in of the makers' registry for the
// featured catalogue.
#include "os/cmd/docker/routes_docker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/curlhttp/shared.h"
#include "common/osentity/registry.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/image_ref.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/testing/online_pool.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::dockerroutes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using osservice::OpContext;
using osservice::docker::ContainerdDeps;
using osservice::docker::ContainerdHandler;
using cmd::testutil::Request;
using cmd::testutil::WaitUntil;

// ---- helpers without the runtime

TEST(DockerRouteValues, ProjectIdAndCleanInTheirTextualForms) {
  // The whole text must be digits, so a sign, a space or a trailing letter refuses it. The upper
  // edge is traced on both sides: 18446744073709551615 is 2^64 - 1 and fits, one more no longer
  // fits in 64 bits and gives nullopt instead of wrapping round to 0.
  struct IdCase {
    std::string text;
    std::optional<uint64_t> want;
  } ids[] = {{"1", 1},
             {"42", 42},
             {"18446744073709551615", UINT64_MAX},
             {"0", std::nullopt},
             {"", std::nullopt},
             {"abc", std::nullopt},
             {"-1", std::nullopt},
             {"+1", std::nullopt},
             {" 1", std::nullopt},
             {"1x", std::nullopt},
             {"18446744073709551616", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(ParseProjectId(c.text), c.want) << "'" << c.text << "'";

  // Nullopt is kept apart from false, so a caller can tell a wrong text from a clear "no". "tRUE"
  // is refused because the accepted spellings form a fixed set, not a comparison that ignores
  // case.
  struct BoolCase {
    std::string text;
    std::optional<bool> want;
  } bools[] = {{"1", true},      {"t", true},   {"T", true},     {"true", true},  {"TRUE", true},
               {"True", true},   {"0", false},  {"f", false},    {"F", false},    {"false", false},
               {"FALSE", false}, {"False", false}, {"", std::nullopt}, {"yes", std::nullopt},
               {"tRUE", std::nullopt}, {"2", std::nullopt}};
  for (const auto& c : bools) EXPECT_EQ(ParseBool(c.text), c.want) << "'" << c.text << "'";
}

TEST(DockerRouteValues, FileReferencesStayInsideTheSpace) {
  // The triple holds user, group and namespace in that order. With an empty group the home folder
  // is the user's, "/home/alice/main"; with a group it is the group's, "/home/team/space_0a1", and
  // the user's name does not appear in the path.
  const osentity::UserGroupNamespace alice{"alice", "", "main"};
  const osentity::UserGroupNamespace team{"alice", "team", "space_0a1"};
  // Rooted cleaning drops each ".." that would climb above the root: "a/../../b" is read as
  // "/a/../../b", becomes "/b" and ends as "/home/alice/main/syspool/b". A reference that starts
  // like a UFI but climbs out of its storage id still lands below alice's own folder, not in bob's
  // home.
  struct Case {
    osentity::UserGroupNamespace ugn;
    std::string ref, want;
  } cases[] = {
      {alice, "/ufi/pool/syspool/photos/2024", "/home/alice/main/syspool/photos/2024"},
      {alice, "/ufi/pool/pool-0a1/media", "/home/alice/main/pool-0a1/media"},
      {alice, "appdata/db", "/home/alice/main/syspool/appdata/db"},
      {alice, "/appdata", "/home/alice/main/syspool/appdata"},
      {alice, "../../../../etc", "/home/alice/main/syspool/etc"},
      {alice, "a/../../b", "/home/alice/main/syspool/b"},
      {alice, "/ufi/pool/../../bob/main/x", "/home/alice/main/syspool/bob/main/x"},
      {alice, "/ufi/pool/syspool/../../../../etc/shadow", "/home/alice/main/syspool/etc/shadow"},
      {alice, "", "/home/alice/main/syspool"},
      {team, "/ufi/pool/syspool/shared", "/home/team/space_0a1/syspool/shared"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpacePathOf(c.ugn, c.ref), c.want) << c.ref;
}

TEST(DockerRouteValues, FeaturedStatusFromTheCallersContainers) {
  // Sets just the two fields the status depends on; everything else in the container stays at its
  // default.
  auto ctr = [](json custom, std::string status) {
    osentity::ContainerInfo c;
    c.CustomData = std::move(custom);
    c.Status = std::move(status);
    return c;
  };
  const std::vector<osentity::ContainerInfo> containers = {
      ctr({{"projectName", "all-up"}}, "Up"),
      ctr({{"projectName", "all-up"}}, "Up"),
      ctr({{"projectName", "mixed"}}, "Up"),
      ctr({{"projectName", "mixed"}}, "Exited"),
      ctr({{"projectName", "paused"}}, "Paused"),
      ctr({{"projectName", "case"}}, "up"),      // not exactly "Up"
      ctr({{"projectName", 7}}, "Up"),           // not a text: not grouped
      ctr({{"projectName", ""}}, "Up"),          // empty: not grouped
      ctr({{"other", "none"}}, "Up"),            // no key: not grouped
      ctr(nullptr, "Up"),                        // no custom data
      ctr(json::array({"projectName"}), "Up"),  // not an object
  };
  // An entry needs a group to rise above 0 and a group made up entirely of "Up" containers to
  // reach 2. "mixed" has one "Up" and one "Exited", so 1; "paused" has a group with nothing up,
  // also 1. "7" stays 0 because the number 7 in the custom data is not turned into text.
  struct Case {
    std::string project;
    int64_t want;
  } cases[] = {{"all-up", 2}, {"mixed", 1}, {"paused", 1}, {"case", 1}, {"absent", 0}, {"7", 0}, {"", 0},
               {"none", 0}};
  std::vector<osentity::FeaturedImageInfo> entries;
  for (const auto& c : cases) {
    osentity::FeaturedImageInfo e;
    e.ProjectName = c.project;
    e.Status = 9;  // whatever the registry said is replaced
    entries.push_back(e);
  }
  FillFeaturedStatus(entries, containers);
  // The entries were filled in the order of the cases and are changed in place, so the same index
  // pairs a result with its expectation.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(entries[i].Status, cases[i].want) << "'" << cases[i].project << "'";
  }
}

// ---- the routes over the real runtime

using OnlinePool = osservice::fakes::OnlinePool;

// One appliance root for the whole program: containerd, the busybox archive, the
// registry stand-in.
class Appliance {
 public:
  // Each step needs the ones before it, and a constructor has no result to return, so a failing
  // step simply leaves and "ready" stays false. SetUp asserts that flag, which makes each test
  // fail with a message instead of running against half an appliance.
  Appliance() {
    // mkdtemp writes the final name over the X characters, so it needs a modifiable string of its
    // own and not a literal.
    std::string t = (fs::temp_directory_path() / "tvl-dockerroutes-XXXXXX").string();
    root = mkdtemp(t.data());
    scoped_ = std::make_unique<sutils::ScopedRoot>(root);
    cmd::InitCatalogues();
    if (!sutils::RunCmd(sutils::Cmd("simctl", {"init"}))) return;
    if (!sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"start", "--system", "containerd"}), 20s))) return;
    archive = root + "/busybox.tar";
    const std::string mkimage = std::string(getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/mkimage";
    if (!sutils::RunCmd(sutils::Cmd(mkimage, {archive, "docker.io/library/busybox:latest"}))) return;
    sqlite = std::make_shared<osservice::Sqlite3Handler>();
    if (!sqlite->Init()) return;
    registry = kup::testing::LocalRegistry::Start();
    if (!registry) return;
    ready = true;
  }
  ~Appliance() {
    registry.reset();
    if (sqlite) (void)sqlite->Destroy();
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("simctl", {"stop-all"}), 60s));
    scoped_.reset();
    // With an error code remove_all reports a failure instead of throwing; an exception that left
    // this destructor would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string root, archive;
  // True only when the constructor ran to its end; the members below may be null otherwise.
  bool ready = false;
  // Shared by the handlers of the whole suite, so stored projects and settings outlive a single
  // test unless that test removes them.
  std::shared_ptr<osservice::Sqlite3Handler> sqlite;
  std::unique_ptr<kup::testing::LocalRegistry> registry;

 private:
  // Held by pointer because it can be made only once the folder has its name, and because the
  // destructor has to end it before it deletes that folder.
  std::unique_ptr<sutils::ScopedRoot> scoped_;
};

// The first process of a container gets no default action for TERM, so without the trap a stop
// would have to wait for the forced kill. The shell runs the trap only between commands, and the
// short sleep keeps that delay to about 0.1 seconds.
const std::vector<std::string> kTicker = {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.1; done"};

// One appliance serves the whole suite, while the handler, the route server and the registry
// settings are made anew for each test. Requests go through the routes with Call; the checks
// mostly ask the handler h_ directly, so a route's answer is compared with the state of the
// runtime and not with another route.
class DockerRoutesTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so containerd starts once and not per test. The tests therefore share
  // its state, and TearDown has to empty the namespaces they used.
  static void SetUpTestSuite() { app_ = new Appliance(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(app_->ready) << "the test appliance did not come up under " << app_->root;
    // The ordinary handler sits on a pool that is online; CheckEnabled must hold before the routes
    // can answer with anything but the not-ready error.
    h_ = MakeHandler(true);
    ASSERT_TRUE(h_->CheckEnabled());
    current_ = h_;

    // The variable points the featured route at the local registry until TearDown resets url_.
    url_ = std::make_unique<kup::testing::ScopedEnv>(std::string(osentity::kRegistryURLEnv), app_->registry->BaseURL());
    curlhttp::ClientConfig c = curlhttp::DefaultClientConfig();
    // The local registry serves HTTPS, so the client must be given the authority file that vouches
    // for its certificate.
    c.ca_file = app_->registry->CAFile();
    c.connect_timeout = 5s;
    c.timeout = 20s;
    curlhttp::SetClientsForTesting(c, c);
    // The registry outlives a test, so its mode, its request log and its catalogue file are put
    // back to empty here. Tests count requests and read the first one, which an entry from an
    // earlier test would upset.
    app_->registry->SetMode(json::object());
    app_->registry->ClearRequests();
    fs::remove(app_->registry->DataDir() + "/featured.json");

    server_.emplace("/os" + std::string(kGroupDocker), [this](web::RouteGroup& g) {
      // The function is called for each request and reads current_ under the lock, so Use can swap
      // the handler while the server keeps running. It returns its own shared pointer, which keeps
      // a replaced handler alive until the request that took it is done.
      RegisterDockerRoutesWith(g, {.docker = [this]() -> std::shared_ptr<osservice::DockerService> {
                                 std::lock_guard l(mu_);
                                 return current_;
                               }});
    });
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // The server stops first, so no request can reach the handler while the namespaces are emptied
    // and the pointers dropped.
    server_.reset();
    url_.reset();
    // Every namespace this test used is emptied for the next one.
    if (h_) {
      // Uses h_, not current_, since a test may have left a handler that is not ready in current_.
      // "default" is on the list because it is the namespace behind a caller's "common". A test
      // that uses a further namespace must add it here, or its containers stay for the next test.
      for (const char* ns : {"alice-main", "alice-private", "bob-main", "default"}) (void)h_->RemoveNamespace(ns);
    }
    {
      std::lock_guard l(mu_);
      // Both pointers must go: as long as current_ holds the handler, resetting h_ alone would not
      // end it.
      current_.reset();
    }
    h_.reset();
  }

  // With false the storage pool is offline and the handler answers its operations with the
  // not-ready error. The handler is only returned; a test must pass it to Use before the routes
  // see it.
  std::shared_ptr<ContainerdHandler> MakeHandler(bool online) {
    ContainerdDeps d;
    d.storage = std::make_shared<OnlinePool>(online);
    d.sqlite = app_->sqlite;
    auto h = std::make_shared<ContainerdHandler>(std::move(d));
    EXPECT_TRUE(h->Init());
    return h;
  }
  // Changes what the routes see and leaves h_ alone, so the helpers that check state and TearDown
  // keep working on the ready handler.
  void Use(std::shared_ptr<osservice::DockerService> s) {
    std::lock_guard l(mu_);
    current_ = std::move(s);
  }

  // Each header line ends in CRLF, as the request is put together from raw text. An empty user
  // still sends the header, with an empty value, which is a different case from leaving it out.
  static std::string Who(const std::string& user, const std::string& ns, const std::string& lang = "en-US") {
    return "x-username: " + user + "\r\nx-namespace: " + ns + "\r\nAccept-Language: " + lang + "\r\n";
  }
  // Checks here, for every call, that the status is 200, since errors travel in the envelope.
  // Parsing does not throw: a bad body fails the check and gives an empty object, on which
  // r["code"] reads as null, so the test goes on to report its own expectations. A key that is
  // missing reads as null too.
  json Call(const std::string& method, const std::string& target, const std::string& headers = Who("alice", "main"),
            const std::string& body = "") {
    auto r = Request(port_, method, "/os/docker" + target, headers, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.head;
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << target << " " << r.body;
    return j.is_object() ? j : json::object();
  }

  // Images belong to one runtime namespace, so each space a test creates containers in needs its
  // own load. Without it a creation would answer that it is pulling and make no container.
  OpContext Loaded(const std::string& ns) {
    OpContext ctx = osservice::GetNamespaceContext(ns);
    EXPECT_TRUE(h_->LoadImage(ctx, app_->archive));
    return ctx;
  }
  // Names no tag, so the image is taken as "latest", the tag of the loaded archive. The defaults
  // give a null custom data and an empty list of mounts.
  json CreateBody(const std::string& name, json custom = nullptr, json mounts = json::array()) {
    return {{"containerParams",
             {{"name", name}, {"imageName", "busybox"}, {"commands", kTicker}, {"mounts", std::move(mounts)}}},
            {"customData", std::move(custom)}};
  }
  // Creates a container through the route; its id.
  std::string Create(const json& body, const std::string& headers = Who("alice", "main")) {
    // An answer without a textual id gives an empty string, so a caller that needs the container
    // asserts that the id is not empty.
    auto r = Call("POST", "/container/create", headers, body.dump());
    EXPECT_EQ(r["code"], "A00200") << r.dump();
    return r["data"].is_string() ? r["data"].get<std::string>() : std::string();
  }
  // Any failure to read the container counts as "gone", so the word is meaningful only for an id
  // that is known to have existed.
  std::string StatusOf(const OpContext& ctx, const std::string& id) {
    auto i = h_->GetContainerInfo(ctx, id, false);
    return i ? i->Status : std::string("gone");
  }
  // "all" takes in containers that were never started, which a count after a mere creation relies
  // on. A listing that fails counts as 0.
  size_t Containers(const std::string& ns) {
    auto l = h_->GetContainerList(osservice::GetNamespaceContext(ns), "all", "", false);
    return l ? l->size() : 0;
  }
  size_t Images(const std::string& ns) {
    auto l = h_->GetImageList(osservice::GetNamespaceContext(ns), {});
    return l ? l->size() : 0;
  }

  // A plain pointer, so that the appliance ends in TearDownTestSuite and not at some point during
  // the destruction of static objects.
  static Appliance* app_;
  std::shared_ptr<ContainerdHandler> h_;
  // Guards current_, which the test's thread replaces while the server reads it for its requests.
  std::mutex mu_;
  std::shared_ptr<osservice::DockerService> current_;
  std::unique_ptr<kup::testing::ScopedEnv> url_;
  // Optional because the server may start only after the handler and the client settings are in
  // place, and must end before them.
  std::optional<web::testing::RouteServer> server_;
  int port_ = 0;
};
Appliance* DockerRoutesTest::app_ = nullptr;

TEST_F(DockerRoutesTest, EveryRouteChecksItsParameters) {
  const std::string alice = Who("alice", "main");
  // Has a name and a folder but no "configContent", so it must be refused. The checks at the end
  // of the test look for exactly this folder.
  const std::string project = R"({"projectName":"p","ufi":"/ufi/pool/syspool/p"})";
  // Each row has one thing wrong. The numbers probe the edges of ParseProjectId through the
  // routes: 0, a sign, a fraction, a hexadecimal form, and 18446744073709551616, one past the
  // largest id. The identity rows have valid parameters otherwise, so the refusal can come only
  // from a user or namespace that would lead to a wrong folder or namespace name.
  struct Case {
    std::string method, target, headers, body;
  } cases[] = {
      // project ids
      {"POST", "/compose/start", alice, ""},
      {"POST", "/compose/start?projectId=0", alice, ""},
      {"POST", "/compose/start?projectId=abc", alice, ""},
      {"POST", "/compose/stop?projectId=-1", alice, ""},
      {"POST", "/compose/restart?projectId=1.5", alice, ""},
      {"POST", "/compose/recreate?projectId=18446744073709551616", alice, ""},
      {"POST", "/compose/cancel?projectId=", alice, ""},
      {"POST", "/compose/delete?clean=true", alice, ""},
      {"GET", "/compose/container/list", alice, ""},
      {"GET", "/compose/container/list?projectId=0x1", alice, ""},
      // bodies that do not decode or lack what is required
      {"POST", "/compose/create", alice, ""},
      {"POST", "/compose/create", alice, "not json"},
      {"POST", "/compose/create", alice, project},
      {"POST", "/compose/create", alice, R"({"ufi":"/ufi/pool/syspool/p","configContent":"services: {}"})"},
      {"POST", "/container/create", alice, ""},
      {"POST", "/container/create", alice, "{}"},
      {"POST", "/container/create", alice, "[1,2]"},
      {"POST", "/container/create", alice, R"({"containerParams":{"imageName":""}})"},
      {"POST", "/container/create", alice, R"({"containerParams":{"imageName":5}})"},
      {"POST", "/container/create", alice, R"({"containerParams":{"imageName":"busybox")"},
      {"POST", "/network/create", alice, "{}"},
      {"POST", "/network/create", alice, "{"},
      {"POST", "/registry/set", alice, R"({"host":""})"},
      {"POST", "/registry/set", alice, R"({"host":"docker.io","mirrors":"x"})"},
      // required query values
      {"POST", "/container/operate?containerId=abc", alice, ""},
      {"POST", "/container/operate?command=start", alice, ""},
      {"POST", "/container/operate?command=start&containerId=", alice, ""},
      {"GET", "/image", alice, ""},
      {"GET", "/image?tagName=latest", alice, ""},
      {"POST", "/image/pull", alice, ""},
      {"POST", "/image/pull/cancel?tagName=1", alice, ""},
      {"POST", "/image/load", alice, ""},
      {"POST", "/image/remove?imageName=busybox", alice, ""},
      {"POST", "/image/remove?tagName=latest", alice, ""},
      {"POST", "/network/remove", alice, ""},
      {"POST", "/registry/delete?host=", alice, ""},
      // required header, and identities that cannot name a namespace or a folder
      {"POST", "/namespace/remove", "Accept-Language: en-US\r\n", ""},
      {"POST", "/namespace/remove", Who("../x", "main"), ""},
      {"GET", "/container/list", Who("a/b", "main"), ""},
      {"GET", "/image/list", Who("", "private"), ""},
      {"POST", "/image/load?ufi=/ufi/pool/syspool/busybox.tar", Who("alice", "../x"), ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r["code"], "A00400") << c.method << " " << c.target << " " << c.body << " " << r.dump();
    EXPECT_EQ(r["msg"], "Parameter error") << c.target;
    EXPECT_TRUE(r["data"].is_null()) << c.target;
  }
  // The request's language.
  EXPECT_EQ(Call("POST", "/compose/start", Who("alice", "main", "zh-CN"))["msg"], "参数错误");
  // A refused project writes nothing.
  EXPECT_FALSE(fs::exists(sutils::RootPath("/home/alice/main/syspool/p")));
  // The refusal must come before anything is stored, so neither a folder nor a project record may
  // remain.
  EXPECT_TRUE(h_->ComposeList(osservice::GetNamespaceContext("alice-main")).empty());
}

TEST_F(DockerRoutesTest, CreationThatMustPullAnswersPullingAndCreatesNothingWhenThePullFails) {
  // An image on a registry that refuses connections: the pull fails at once.
  const int closed = sutils::testing::FreeServerPort();
  const std::string image = "127.0.0.1:" + std::to_string(closed) + "/nothing";
  json body = CreateBody("late");
  body["containerParams"]["imageName"] = image;
  // The answer says that the pull has begun, not how it ended, so it is the same in both rounds
  // whether or not the first pull has failed by then.
  for (auto [lang, text] : {std::pair{"en-US", "Pulling image"}, std::pair{"zh-CN", "正在拉取镜像"}}) {
    auto r = Call("POST", "/container/create", Who("alice", "main", lang), body.dump());
    EXPECT_EQ(r["code"], "A00102") << r.dump();
    EXPECT_EQ(r["msg"], text);
    EXPECT_TRUE(r["data"].is_null());
  }
  // The handler keeps running pulls under the runtime namespace, a hyphen and the full image
  // reference, so the key has to be built in the same way.
  const std::string key = "alice-main-" + osservice::docker::generateImageRef(image, "latest");
  // The container would be created after the pull, in the background. Counting before the pull has
  // ended would find 0 even if a container were still to come.
  EXPECT_TRUE(WaitUntil([&] { return !h_->Pulling(key); }, 60s));
  EXPECT_EQ(Containers("alice-main"), 0u);

  // A present image creates at once, with "latest" for an empty tag.
  Loaded("alice-main");
  json ok = CreateBody("now");
  ok["containerParams"]["tagName"] = "";
  const std::string id = Create(ok);
  ASSERT_EQ(id.size(), 64u) << id;
  EXPECT_EQ(StatusOf(osservice::GetNamespaceContext("alice-main"), id), "Created");
  // The handler's own errors keep their code and translated text.
  auto dup = Call("POST", "/container/create", Who("alice", "main"), ok.dump());
  // The same body sent twice asks for a name that is already taken. The parameters are well
  // formed, so the handler refuses and not the route: A00500, not A00400.
  EXPECT_EQ(dup["code"], "A00500");
  EXPECT_NE(dup["msg"], "");
}

TEST_F(DockerRoutesTest, OperateTakesExactlyItsCommandWords) {
  const OpContext ctx = Loaded("alice-main");
  const std::string id = Create(CreateBody("worker"));
  ASSERT_FALSE(id.empty());
  // The steps run on one container and each starts from the status the last one left, so their
  // order matters. A refused word must leave that status as it was. "remove%20" decodes to
  // "remove" with a space behind it, which shows that words are not trimmed. The last "remove"
  // meets a container that is "Up" since "restart", so it need not be stopped first.
  struct Step {
    std::string command, code, status;
  } steps[] = {
      {"start", "A00200", "Up"},         {"Start", "A00400", "Up"},     {"pause", "A00200", "Paused"},
      {"PAUSE", "A00400", "Paused"},     {"resume", "A00200", "Up"},    {"unpause", "A00400", "Up"},
      {"stop", "A00200", "Exited"},      {"Stop", "A00400", "Exited"},  {"restart", "A00200", "Up"},
      {"kill", "A00400", "Up"},          {"remove%20", "A00400", "Up"},   {"remove", "A00200", "gone"},
  };
  for (const auto& s : steps) {
    auto r = Call("POST", "/container/operate?command=" + s.command + "&containerId=" + id);
    EXPECT_EQ(r["code"], s.code) << s.command << " " << r.dump();
    EXPECT_EQ(StatusOf(ctx, id), s.status) << "after " << s.command;
  }
  // "delete" removes like "remove"; "force-remove" takes a running container.
  for (const std::string word : {"delete", "force-remove"}) {
    const std::string other = Create(CreateBody("w-" + word));
    // Started first so that both words are tried on a running container, the harder case for a
    // removal.
    ASSERT_TRUE(h_->StartContainer(ctx, other));
    EXPECT_EQ(Call("POST", "/container/operate?command=" + word + "&containerId=" + other)["code"], "A00200");
    EXPECT_EQ(StatusOf(ctx, other), "gone") << word;
  }
  // A container of another space is not reached.
  Loaded("bob-main");
  const std::string bobs = Create(CreateBody("bobs"), Who("bob", "main"));
  ASSERT_FALSE(bobs.empty());
  // The id is valid but is looked up in the namespace of alice's space, where it does not exist.
  // The parameters pass and the handler's error comes back; the status "Created" below shows that
  // bob's container was not started.
  auto r = Call("POST", "/container/operate?command=start&containerId=" + bobs);
  EXPECT_EQ(r["code"], "A00500") << r.dump();
  EXPECT_EQ(StatusOf(osservice::GetNamespaceContext("bob-main"), bobs), "Created");
}

TEST_F(DockerRoutesTest, MountSourcesBecomeFoldersOfTheCallersSpace) {
  Loaded("alice-main");
  const std::string space = sutils::RootPath("/home/alice/main");
  // Made before the request, with a mode that differs from both modes expected of new folders, so
  // any change to an existing folder would show.
  fs::create_directories(space + "/syspool/keep");
  ::chmod((space + "/syspool/keep").c_str(), 0750);
  json mounts = json::array({
      {{"source", "/ufi/pool/syspool/photos/2024"}, {"destination", "/a"}},
      {{"source", "appdata/db"}, {"destination", "/b"}},
      {{"source", "../../../../etc"}, {"destination", "/c"}},
      {{"source", "/ufi/pool/../../../bob/main/x"}, {"destination", "/d"}},
      {{"source", "keep"}, {"destination", "/e"}},
  });
  // The process mask can be read only by setting it, so it is set to 022 and put back at once. The
  // value is kept to compare with after the request.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::string id = Create(CreateBody("mounts", nullptr, mounts));
  ASSERT_FALSE(id.empty());
  auto info = h_->GetContainerInfo(osservice::GetNamespaceContext("alice-main"), id, false);
  ASSERT_TRUE(info && info->Mounts);
  std::map<std::string, std::string> got;
  // Keyed by the path inside the container, so the order in which the runtime lists the mounts
  // does not matter.
  for (const auto& m : *info->Mounts) got[m.Destination] = m.Source;
  const std::map<std::string, std::string> want = {
      {"/a", space + "/syspool/photos/2024"}, {"/b", space + "/syspool/appdata/db"}, {"/c", space + "/syspool/etc"},
      {"/d", space + "/syspool/bob/main/x"},          {"/e", space + "/syspool/keep"},
  };
  EXPECT_EQ(got, want);
  // Made folders are open to any uid inside the container; the user's own keeps its mode.
  for (const auto& [dest, src] : want) {
    struct stat st{};
    ASSERT_EQ(::stat(src.c_str(), &st), 0) << src;
    // 07777 keeps the permission bits and drops the file type. Under a mask of 022 a folder
    // created with 0777 would end as 0755 (0777 without 022), so reaching 0777 takes more than the
    // mode given at creation.
    EXPECT_EQ(st.st_mode & 07777, dest == "/e" ? 0750u : 0777u) << src;
  }
  // The folders made on the way to a mount folder are ordinary ones.
  for (const char* made : {"/syspool/photos", "/syspool/appdata", "/syspool/bob", "/syspool/bob/main"}) {
    struct stat st{};
    ASSERT_EQ(::stat((space + made).c_str(), &st), 0) << made;
    // The expected 0755 is 0777 with the usual mask of 022 applied. Only the last folder of a
    // mount source is opened up, not those above it.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  EXPECT_EQ(::umask(mask), mask) << "the process mask is unchanged";
  EXPECT_FALSE(fs::exists(sutils::RootPath("/etc/photos")));

  // A link inside the space that leads out of it is no mount source.
  fs::create_directories(sutils::RootPath("/outside"));
  // "escape/sub" holds no "..", so cleaning the text finds nothing to remove; only looking at the
  // real folders shows that the path leaves the space. The check must come before the folder is
  // made, hence the test that "/outside/sub" does not exist.
  fs::create_symlink(sutils::RootPath("/outside"), space + "/syspool/escape");
  auto r = Call("POST", "/container/create", Who("alice", "main"),
                CreateBody("escape", nullptr, json::array({{{"source", "escape/sub"}, {"destination", "/x"}}})).dump());
  EXPECT_EQ(r["code"], "A00500") << r.dump();
  EXPECT_EQ(r["msg"], "Mount path is invalid");
  EXPECT_FALSE(fs::exists(sutils::RootPath("/outside/sub")));
  EXPECT_EQ(Containers("alice-main"), 1u);
}

TEST_F(DockerRoutesTest, PullCancelAnswersTheErrorTextUntranslated) {
  // With "zh-CN" a translated message would be Chinese, so the English text and the bare key
  // "error.docker.service_not_ready" both show that this route passes the error on as it is.
  struct Case {
    bool ready;
    std::string lang, msg;
  } cases[] = {
      {true, "zh-CN", "the image not pulling"},
      {false, "zh-CN", "error.docker.service_not_ready"},
      {false, "en-US", "error.docker.service_not_ready"},
  };
  for (const auto& c : cases) {
    // The two branches yield pointers to different types; the cast gives the expression the common
    // base that Use takes.
    auto h = c.ready ? std::static_pointer_cast<osservice::DockerService>(h_) : MakeHandler(false);
    Use(h);
    auto r = Call("POST", "/image/pull/cancel?imageName=busybox", Who("alice", "main", c.lang));
    EXPECT_EQ(r["code"], "A00500");
    EXPECT_EQ(r["msg"], c.msg);
    EXPECT_TRUE(r["data"].is_null());
  }
  // Other routes translate the same error; a pull never reports one (it runs behind).
  Use(MakeHandler(false));
  auto r = Call("GET", "/image?imageName=busybox", Who("alice", "main", "zh-CN"));
  EXPECT_EQ(r["code"], "A00500");
  EXPECT_EQ(r["msg"], "Docker服务未就绪");
  EXPECT_EQ(Call("POST", "/image/pull?imageName=busybox", Who("alice", "main", "zh-CN"))["code"], "A00200");
}

TEST_F(DockerRoutesTest, ImagesLoadFromTheSpaceAndPullOnlyWhatIsMissing) {
  const std::string dir = sutils::RootPath("/home/alice/main/syspool/images");
  fs::create_directories(dir);
  // The route opens only files of the caller's space, so the archive is copied to the place that
  // the UFI in the next request resolves to: "/home/alice/main/syspool/images/busybox.tar".
  fs::copy_file(app_->archive, dir + "/busybox.tar");
  EXPECT_EQ(Call("POST", "/image/load?ufi=/ufi/pool/syspool/images/busybox.tar")["code"], "A00200");
  auto list = Call("GET", "/image/list");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["imageName"], "busybox");
  auto one = Call("GET", "/image?imageName=busybox");
  EXPECT_EQ(one["code"], "A00200");
  EXPECT_EQ(one["data"]["tagName"], "latest");
  EXPECT_EQ(Call("GET", "/image?imageName=nothing")["msg"], "Image does not exist");
  // Present: nothing pulls. Missing: answered at once, the pull runs behind.
  EXPECT_EQ(Call("POST", "/image/pull?imageName=busybox")["code"], "A00200");
  // The image is present, so no pull may be registered under its key right after the answer.
  EXPECT_FALSE(h_->Pulling("alice-main-" + osservice::docker::generateImageRef("busybox", "latest")));
  // The space of another user sees none of it.
  EXPECT_EQ(Call("GET", "/image/list", Who("bob", "main"))["data"], json::array());
  EXPECT_EQ(Call("POST", "/image/remove?imageName=busybox&tagName=latest")["code"], "A00200");
  EXPECT_EQ(Images("alice-main"), 0u);
}

TEST_F(DockerRoutesTest, FeaturedEntriesCarryTheStatusOfTheCallersContainers) {
  const OpContext alice = Loaded("alice-main");
  const OpContext bob = Loaded("bob-main");
  // Makes a container whose custom data names its project, the key the status is grouped by. Left
  // unstarted it stays "Created", which is not "Up" and so takes the group down to 1.
  auto started = [&](const OpContext& ctx, const std::string& headers, const std::string& name, const std::string& p,
                     bool start) {
    const std::string id = Create(CreateBody(name, {{"projectName", p}}), headers);
    if (start) {
      EXPECT_TRUE(h_->StartContainer(ctx, id));
    }
  };
  started(alice, Who("alice", "main"), "up1", "alpha", true);
  started(alice, Who("alice", "main"), "up2", "alpha", true);
  started(alice, Who("alice", "main"), "mixed1", "beta", true);
  started(alice, Who("alice", "main"), "mixed2", "beta", false);
  started(bob, Who("bob", "main"), "bobs", "gamma", true);  // another space's container
  json entries = json::array();
  for (const char* p : {"alpha", "beta", "gamma"}) {
    // The ids count from 1, as the size is read before the entry is added. The "Status" of 5 must
    // not survive: the route puts its own value in its place.
    entries.push_back({{"id", entries.size() + 1}, {"projectName", p}, {"projectType", "docker"}, {"name", p},
                       {"meta", {{"developer", "dev"}, {"downloads", 3}}}, {"Status", 5}});
  }
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the request that reads it.
  std::ofstream(app_->registry->DataDir() + "/featured.json") << entries.dump();

  auto r = Call("GET", "/image/featured/list?page=1&pageSize=10", Who("alice", "main", "de-DE"));
  ASSERT_EQ(r["code"], "A00200") << r.dump();
  EXPECT_EQ(r["data"]["total"], 3);
  EXPECT_EQ(r["data"]["page"], 1);
  EXPECT_EQ(r["data"]["pageSize"], 10);
  std::map<std::string, int> status;
  for (const auto& e : r["data"]["data"]) status[e["projectName"]] = e["Status"];
  // "alpha" has two started containers, so 2; "beta" has one of two started, so 1. "gamma" exists
  // only in bob's space and gives 0 for alice.
  EXPECT_EQ(status, (std::map<std::string, int>{{"alpha", 2}, {"beta", 1}, {"gamma", 0}}));
  EXPECT_EQ(r["data"]["data"][0]["meta"]["developer"], "dev");

  // What the registry was asked.
  auto reqs = app_->registry->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/tvl/docker/images/selected");
  // The caller named no project type, so "all" is filled in before the request goes on to the
  // registry.
  EXPECT_EQ(reqs[0]["query"], "projectType=all&page=1&pageSize=10");
  EXPECT_EQ(reqs[0]["headers"]["accept-language"], "de-DE");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  // The caller's name does not go out to the registry. The header must be there and empty: if it
  // were missing it would read as null, which does not equal an empty text.
  EXPECT_EQ(reqs[0]["headers"]["x-username"], "");

  // Paging defaults and a page of its own.
  app_->registry->ClearRequests();
  auto page2 = Call("GET", "/image/featured/list?projectType=docker&page=0&pageSize=2", Who("alice", "main"));
  (void)page2;
  // A page of 0 is raised to 1, while the given page size of 2 is kept.
  EXPECT_EQ(app_->registry->Requests().at(0)["query"], "projectType=docker&page=1&pageSize=2");
  // A type holding query syntax stays one value.
  app_->registry->ClearRequests();
  (void)Call("GET", "/image/featured/list?projectType=a%26pageSize%3D9999", Who("alice", "main"));
  // The value arrives decoded as "a&pageSize=9999" and has to be encoded again on its way out.
  // Otherwise the registry would see a second page size of 9999 beside the default of 10.
  EXPECT_EQ(app_->registry->Requests().at(0)["query"], "projectType=a%26pageSize%3D9999&page=1&pageSize=10");

  // The registry's own failure answers with its message, untranslated.
  app_->registry->SetMode({{"forward", {{"code", "A00503"}, {"msg", "catalogue closed"}}}});
  auto closed = Call("GET", "/image/featured/list", Who("alice", "main", "zh-CN"));
  EXPECT_EQ(closed["code"], "A00500");
  EXPECT_EQ(closed["msg"], "catalogue closed");
  EXPECT_TRUE(closed["data"].is_null());
  // An unreachable registry answers with the forwarder's text.
  kup::testing::ScopedEnv gone(std::string(osentity::kRegistryURLEnv),
                               "https://127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort()));
  // The variable set just above hides the one from SetUp until the end of the test, when the
  // earlier address returns before TearDown runs.
  auto down = Call("GET", "/image/featured/list");
  EXPECT_EQ(down["code"], "A00500");
  EXPECT_TRUE(down["msg"].get<std::string>().starts_with("Forward Registry Err:")) << down.dump();
}

TEST_F(DockerRoutesTest, NamespaceRemovalTakesTheUsersTwoPersonalNamespacesOnly) {
  // Pairs a runtime namespace with the caller that works in it. The caller's "common" maps to
  // "default", the namespace of the group, which is why removing alice's own namespaces must leave
  // it alone.
  for (const auto& [ns, who] : std::vector<std::pair<std::string, std::string>>{
           {"alice-main", Who("alice", "main")},
           {"alice-private", Who("alice", "private")},
           {"default", Who("alice", "common")},
           {"bob-main", Who("bob", "main")}}) {
    Loaded(ns);
    ASSERT_FALSE(Create(CreateBody("c"), who).empty()) << ns;
    ASSERT_EQ(Containers(ns), 1u) << ns;
  }
  // No namespace header is sent: the user's name alone decides which two namespaces go. The counts
  // below are taken right after the answer, without waiting, and cover images as well as
  // containers.
  auto r = Call("POST", "/namespace/remove", "x-username: alice\r\n");
  EXPECT_EQ(r["code"], "A00200") << r.dump();
  EXPECT_EQ(Containers("alice-main"), 0u);
  EXPECT_EQ(Images("alice-main"), 0u);
  EXPECT_EQ(Containers("alice-private"), 0u);
  EXPECT_EQ(Images("alice-private"), 0u);
  EXPECT_EQ(Containers("default"), 1u) << "the group's namespace stays";
  EXPECT_EQ(Images("default"), 1u);
  EXPECT_EQ(Containers("bob-main"), 1u);
  // While the runtime is not ready the removal answers its error.
  Use(MakeHandler(false));
  EXPECT_EQ(Call("POST", "/namespace/remove", "x-username: alice\r\nAccept-Language: en-US\r\n")["msg"],
            "Docker service is not ready");
}

TEST_F(DockerRoutesTest, ComposeDeleteCleansTheFolderOnlyWhenAsked) {
  Loaded("alice-main");
  const std::string yaml = "services:\n  app:\n    image: busybox:latest\n    command: [\"sh\", \"-c\", \"sleep 600\"]\n";
  // An absent, false or unreadable "clean" keeps the folder. "maybe" is no parameter error here,
  // unlike a bad project id: the deletion goes ahead and only the user's files are spared.
  struct Case {
    std::string name, clean;
    bool folder_kept;
  } cases[] = {{"keep-a", "", true}, {"keep-b", "&clean=f", true}, {"keep-c", "&clean=maybe", true},
               {"gone-a", "&clean=TRUE", false}, {"gone-b", "&clean=1", false}};
  for (const auto& c : cases) {
    json body = {{"projectName", c.name}, {"ufi", "/ufi/pool/syspool/projects/" + c.name}, {"configContent", yaml}};
    auto made = Call("POST", "/compose/create", Who("alice", "main"), body.dump());
    ASSERT_EQ(made["code"], "A00200") << made.dump();
    ASSERT_TRUE(made["data"].is_number_unsigned()) << made.dump();
    // Creation answers with the project's id while the deployment is still running. Without this
    // wait the container list could be read before the container exists.
    h_->WaitDeployments();
    const std::string folder = sutils::RootPath("/home/alice/main/syspool/projects/" + c.name);
    ASSERT_TRUE(fs::exists(folder));
    const std::string id = std::to_string(made["data"].get<uint64_t>());
    auto ctrs = Call("GET", "/compose/container/list?projectId=" + id);
    ASSERT_EQ(ctrs["data"].size(), 1u) << ctrs.dump();
    EXPECT_EQ(ctrs["data"][0]["composeProject"], c.name);
    // A project of another space gives an empty list and not an error.
    EXPECT_EQ(Call("GET", "/compose/container/list?projectId=" + id, Who("bob", "main"))["data"], json::array())
        << "another space's project";
    auto r = Call("POST", "/compose/delete?projectId=" + id + c.clean);
    EXPECT_EQ(r["code"], "A00200") << c.name << r.dump();
    EXPECT_EQ(fs::exists(folder), c.folder_kept) << c.name;
  }
  auto list = Call("GET", "/compose/list");
  // With no projects left the data is null, whereas an empty container list is an empty array; a
  // client has to accept both forms.
  EXPECT_TRUE(list["data"].is_null()) << list.dump();
  EXPECT_EQ(Call("POST", "/compose/start?projectId=999")["msg"], "Project does not exist");
}

TEST_F(DockerRoutesTest, NetworksAndRegistryHostsAreGlobal) {
  // Created by alice and listed by bob. Networks belong to no runtime namespace, so TearDown does
  // not clear them and the test has to remove what it made; the same holds for the registry host
  // below.
  auto made = Call("POST", "/network/create", Who("alice", "main"), R"({"name":"lan1","subnet":"10.77.0.0/24"})");
  EXPECT_EQ(made["code"], "A00200") << made.dump();
  auto list = Call("GET", "/network/list", Who("bob", "main"));
  std::vector<std::string> names;
  // A network without a name adds an empty text instead of throwing.
  for (const auto& n : list["data"]) names.push_back(n.value("name", ""));
  EXPECT_NE(std::find(names.begin(), names.end(), "lan1"), names.end()) << list.dump();
  EXPECT_EQ(names.back(), "host");
  EXPECT_EQ(Call("POST", "/network/remove?name=lan1")["code"], "A00200");

  // No configured hosts read as null, not as an empty array, before the first entry and again
  // after the last one is deleted.
  EXPECT_EQ(Call("GET", "/registry/list")["data"], nullptr);
  auto set = Call("POST", "/registry/set", Who("alice", "main"),
                  R"({"host":"registry.example","server":"https://registry.example","mirrors":[{"url":"https://m.example"}]})");
  EXPECT_EQ(set["code"], "A00200") << set.dump();
  auto regs = Call("GET", "/registry/list", Who("bob", "main"));
  ASSERT_EQ(regs["data"].size(), 1u) << regs.dump();
  EXPECT_EQ(regs["data"][0]["host"], "registry.example");
  EXPECT_EQ(Call("POST", "/registry/delete?host=registry.example")["code"], "A00200");
  EXPECT_EQ(Call("GET", "/registry/list")["data"], nullptr);
}

}  // namespace
}  // namespace tvl::dockerroutes
