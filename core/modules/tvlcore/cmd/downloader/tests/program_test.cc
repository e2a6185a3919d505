// The download routes through the real tarvellecore program in normal mode on a real
// PostgreSQL, with the real download daemon started as the OS service starts it (the
// "aria2" unit of the systemctl stand-in, its secret in the root's configuration). The
// core and the daemon run in the virtual appliance's network namespace; the files come
// from a server of the local network's namespace at 192.168.77.1, since the routes
// refuse the appliance's own addresses. The OS service's answers (ann's token, her
// pools) come from the fixture's stand-in.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/files.h"
#include "common/sutils/testing/wait.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "os/internal/osservice/network/testing/netns.h"
#include "skiff/rpc/testing/aria2d.h"

namespace tvl::core::downloader {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using stratafs::testing::Envelope;
using sutils::testing::ReadAll;
using sutils::testing::WaitUntil;

// Torrent() and one of the refused bodies spell this address out again, so a change here must be
// made there too.
constexpr char kLanHost[] = "192.168.77.1";
constexpr char kApplianceAddr[] = "192.168.77.10";

// Both pointers are owned by the suite: set once in SetUpTestSuite, deleted in TearDownTestSuite
// and shared by the tests between. What a test changes on the file server, such as its delay,
// therefore lasts into the next test.
osservice::network::testing::VirtualNetwork* g_net = nullptr;
skiff::rpc::testing::FileServer* g_lan = nullptr;
// Empty means the network is ready. SetUpTestSuite only records its failure here, and SetUp turns
// it into a failed assertion for each test that would have used the network.
std::string g_setup_error;

// Moves the calling thread, and no other, into the named network namespace. Threads and processes
// it starts afterwards inherit the namespace, while sockets opened earlier stay where they were
// made.
bool Enter(const std::string& ns) {
  // Named namespaces appear as files under /run/netns; setns needs an open descriptor of such a
  // file.
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // CLONE_NEWNET makes the kernel refuse a descriptor of another namespace kind. The descriptor
  // can be closed right after, since membership does not depend on it.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// A bencoded multi-file torrent of three one-byte files "a", "b", "c" under `name`
// (each name its own info hash).
std::string Torrent(const std::string& name = "set") {
  // Bencoded strings carry their byte length, so an edit of a text must change its number: the
  // announce URL is 23 bytes, and the name "set2" becomes "4:name4:set2". The three bytes of
  // content fit in one piece of 16384, hence a single 20-byte hash. That hash is filler, so the
  // content could not be verified; the tests look only at metadata and file selection.
  return "d8:announce23:http://192.168.77.1:1/a7:comment4:test4:infod5:filesl"
         "d6:lengthi1e4:pathl1:aeed6:lengthi1e4:pathl1:beed6:lengthi1e4:pathl1:ceee"
         "4:name" + std::to_string(name.size()) + ":" + name + "12:piece lengthi16384e6:pieces20:" +
         std::string(20, 'p') + "ee";
}

// Builds the two-sided network once for the suite, and for each test a new root folder, empty
// schemas, OS answers and a daemon port. A test then calls StartCore, talks to the routes through
// Call and checks the results on disk and in the task table.
class DownloadProgramTest : public ::testing::Test {
 protected:
  // The test program moves into the appliance's namespace before anything of it
  // listens: the database, the OS stand-in, the core and the daemon all live there.
  static void SetUpTestSuite() {
    // Checked first because creating and entering network namespaces is a privileged operation.
    if (::geteuid() != 0) {
      g_setup_error = "needs root for the network namespaces";
      return;
    }
    // On failure nothing has been stored in g_net yet, so the teardown deletes a null pointer,
    // which does nothing.
    auto net = osservice::network::testing::VirtualNetwork::Start();
    if (!net) {
      g_setup_error = net.error().msg;
      return;
    }
    // From here the suite's teardown owns the network, even when a later step of the setup fails.
    g_net = net->release();
    (void)g_net->Ip({"addr", "add", std::string(kApplianceAddr) + "/24", "dev", "eth0"});
    (void)g_net->Ip({"link", "set", "eth0", "up"});
    // The local network's file server: its socket made inside that namespace.
    std::thread([] {
      // Runs in a thread of its own because Enter moves only its caller: the test's main thread
      // must not end up on the local network's side. The join makes g_lan visible before it is
      // read. If Enter fails, g_lan stays null and the next check reports it.
      if (Enter(g_net->name() + "-lan")) g_lan = new skiff::rpc::testing::FileServer(kLanHost);
    }).join();
    if (!g_lan || !g_lan->ok()) {
      g_setup_error = "no file server in the local network";
      return;
    }
    if (!Enter(g_net->name())) g_setup_error = "cannot enter the appliance's namespace";
  }
  // The file server first, then both namespaces and their root.
  static void TearDownTestSuite() {
    // Both pointers are set to null after their deletion, so nothing can reach a deleted object
    // through them.
    delete g_lan;
    g_lan = nullptr;
    delete g_net;
    g_net = nullptr;
  }

  void SetUp() override {
    // Asked before the setup error, so a machine without aria2c skips these tests even when it
    // also lacks root, instead of failing them.
    if (!skiff::rpc::testing::Aria2Installed()) GTEST_SKIP() << "aria2c is not installed (scripts/packages/sim.txt)";
    ASSERT_TRUE(g_setup_error.empty()) << g_setup_error;
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    // A pool of the test's own, used beside the core's connections to prepare the schemas and to
    // read the task rows.
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin) << admin.error().msg;
    admin_ = std::move(*admin);
    // The server is shared between tests, so the schemas are dropped with all they hold and made
    // anew. Row counts such as Rows() == 2 are absolute and would be wrong with rows left from an
    // earlier test.
    for (const char* s : {"tarve_system", "tarve_group_common", "tarve_ann_main", "tarve_ann_private"}) {
      ASSERT_TRUE(admin_->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
      ASSERT_TRUE(admin_->Exec(std::string("CREATE SCHEMA \"") + s + "\""));
    }
    char t[] = "/tmp/dl-prog.XXXXXX";
    // mkdtemp replaces the six X in the array itself, which is why t is a writable array and not a
    // pointer to a literal.
    root_ = ::mkdtemp(t);
    stdfs::create_directories(root_ / "home/ann/main/syspool/torrents");
    stdfs::create_directories(root_ / "home/ann/main/data1");
    stdfs::create_directories(root_ / "home/group/common/syspool");
    stdfs::create_directories(root_ / "userdata/tarvelle/.secret");
    // The stream is a temporary and closes at the end of the statement, so the password is on disk
    // before StartCore launches the program.
    std::ofstream(root_ / "userdata/tarvelle/.secret/pg-password") << pg->password;
    std::ofstream(root_ / "tarvelle-mode") << "3";
    // Call sends this same "tok" in its x-token header; the two must stay equal for requests to
    // count as ann's.
    os_.Set("/os/user/token/validate",
            Envelope("A00200", {{"username", "ann"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/name/list", Envelope("A00200", json::array({"ann"})));
    os_.Set("/os/notify/publish/to/all", Envelope("A00200", nullptr));
    os_.Set("/os/fs/group/space/perm", Envelope("A00200", 7));
    // Only syspool and data1 are listed. The tests use "other" as a pool outside this list and
    // expect it to be refused, so do not add it here.
    os_.Set("/os/disk/pool/list", Envelope("A00200", json::array({{{"poolName", "syspool"}, {"poolLabel", "System"}},
                                                                   {{"poolName", "data1"}, {"poolLabel", "Data"}}})));
    // Kept for StartCore, which hands the port to the core in its environment.
    pg_port_ = pg->bouncer_port;
  }
  void TearDown() override {
    // The core stops first, then the daemon it talks to, and the root goes last because Systemctl
    // still passes it to the unit. The result of the stop is ignored, since a test may have
    // stopped the daemon already or may not have started it.
    core_.Stop();
    (void)Systemctl("stop");
    std::error_code ec;
    // TearDown also runs after a skipped SetUp, when root_ is still empty. The error_code form
    // keeps a failed removal from throwing.
    if (!root_.empty()) stdfs::remove_all(root_, ec);
  }

  // The unit as the OS service drives it, in the core's root.
  Status Systemctl(const std::string& verb) {
    // Runs whichever systemctl the PATH finds first; the two variables added below tell it which
    // root and port to use.
    auto c = sutils::Cmd("systemctl", {verb, "aria2"});
    std::vector<std::string> env;
    // Copies the environment without the two variables set below. Otherwise a value exported by
    // the caller would appear twice, and which one wins would depend on the reader.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TARVELLE_ROOT=") && !std::string_view(*e).starts_with("ARIA2_RPC_PORT="))
        env.emplace_back(*e);
    env.push_back("TARVELLE_ROOT=" + root_.string());
    // The same port for start, restart and stop within one test, so the core finds the daemon
    // again after a restart.
    env.push_back("ARIA2_RPC_PORT=" + std::to_string(aria2_port_));
    c.env = env;
    // The limit turns a hanging unit into a failed status instead of a test run that does not end.
    return sutils::RunCmd(sutils::WithTimeout(std::move(c), std::chrono::seconds(30)));
  }
  // Returns void because ASSERT and FAIL need that. They leave only this function, so callers wrap
  // it in ASSERT_NO_FATAL_FAILURE to stop the test as well. With false, the daemon is left alone
  // and its connection is not waited for.
  void StartCore(bool with_daemon = true) {
    if (with_daemon) {
      // The daemon goes first, so that its configuration and port are there when the core looks
      // for them.
      auto s = Systemctl("start");
      ASSERT_TRUE(s) << s.error().msg;
    }
    core_.Start(root_, os_.Base(), {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg_port_)}});
    // Polls ten times a second for up to a minute. The success path returns from inside the loop;
    // falling out of it means the time is up.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
      // In a fresh test the schema holds no table, so the first one shows that the core has
      // reached the database. Connected is asked only after that, and only if a daemon was
      // started.
      if (Tables("tarve_system") > 0 && (!with_daemon || Connected())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the core did not come up with its downloads; its standard error ends:\n" << core_.StderrTail();
  }
  bool Connected() {
    // This route needs a working connection to the daemon: without one it answers "A00500", as the
    // last test checks. That makes it a cheap probe.
    auto g = Call("GET", "/tvl/download/global/stat");
    return g.json.value("code", "") == "A00200";
  }
  int64_t Tables(const std::string& schema) {
    auto r = admin_->Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ?", {schema});
    // A failed query gives -1, which StartCore's "> 0" reads as not ready yet.
    return r ? r->Int(0, 0) : -1;
  }
  int64_t Rows(const std::string& where = "") {
    // The condition is pasted in as SQL and must bring its own leading space, as in " WHERE status
    // = 4". Pass only text written in the test. A failed query gives -1, which matches none of the
    // literal counts the tests expect.
    auto r = admin_->Query("SELECT count(*) FROM tarve_system.tarve_download_task" + where);
    return r ? r->Int(0, 0) : -1;
  }

  // The HTTP status is kept apart from the "code" inside the JSON envelope; the assertions compare
  // the latter and use the body as their failure message.
  struct Got {
    int status = 0;
    std::string body;
    nlohmann::json json;
  };
  // Sends one request as ann. An empty ns leaves the namespace header out, which means her own
  // space; "common" selects the group's.
  Got Call(const std::string& method, const std::string& path, std::string body = "", const std::string& ns = "",
           const std::string& content_type = "application/json") {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(path);
    req.headers.Set("Accept-Language", "en-US");
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    if (!ns.empty()) req.headers.Set("x-namespace", ns);
    // Without a body no Content-Type is sent either, so the content_type argument then has no
    // effect.
    if (!body.empty()) {
      req.headers.Set("Content-Type", content_type);
      req.body = std::move(body);
    }
    auto r = client_.Do(std::move(req));
    if (!r) return {};
    auto all = (*r)->ReadAll();
    Got g{(*r)->Status(), all ? *all : "", nullptr};
    // The false turns parse errors into a discarded value instead of an exception.
    g.json = json::parse(g.body, nullptr, false);
    // value() throws on anything but an object, so an answer that is not one, or could not be
    // parsed, becomes {} and the assertions see an empty code.
    if (!g.json.is_object()) g.json = json::object();
    return g;
  }
  // A multipart form with the torrent and the text fields.
  static std::string Form(const std::string& torrent, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string b;
    // Each text field is a part of its own: a boundary line, its header, an empty line, then the
    // value.
    for (const auto& [k, v] : fields)
      b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    // The file part comes after the text fields. The two dashes behind the last boundary end the
    // form.
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"torrentFile\"; filename=\"a.torrent\"\r\n"
         "Content-Type: application/x-bittorrent\r\n\r\n" + torrent + "\r\n--XyZ--\r\n";
    return b;
  }
  // The boundary must be the same "XyZ" that Form writes; content holding "--XyZ" on a line of its
  // own would cut a part short.
  static constexpr char kForm[] = "multipart/form-data; boundary=XyZ";

  std::string Uri(const std::string& path) { return g_lan->URL(path); }
  // The ends of the core's log and of the daemon's, for failure messages.
  std::string Logs() {
    // Keeps the last 3000 characters: a text of 5000 starts at 2000, a shorter one at 0. The
    // comparison comes before the subtraction because the sizes are unsigned and would wrap.
    auto tail = [](std::string t) { return t.substr(t.size() > 3000 ? t.size() - 3000 : 0); };
    std::string daemon;
    // Searches the whole tree below run by file name, so the helper need not know in which folder
    // the unit keeps its log.
    for (const auto& e : stdfs::recursive_directory_iterator(root_ / "run", stdfs::directory_options::skip_permission_denied))
      if (e.path().filename() == "aria2.log") daemon = ReadAll(e.path());
    return "core:\n" + tail(ReadAll(root_ / "stdout.txt")) + "\ndaemon:\n" + tail(daemon);
  }
  std::string Start(const json& body, const std::string& ns = "") {
    auto r = Call("POST", "/tvl/download/uri", body.dump(), ns);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Callers that depend on the gid check it themselves.
    EXPECT_EQ(r.json.value("code", ""), "A00200") << r.body;
    return r.json.value("data", "");
  }
  // The entry of `gid` in a list route, or null.
  json InList(const std::string& route, const std::string& gid, const std::string& ns = "") {
    // The gid must be among the keys, because the match below needs it and the list routes drop
    // entries without one.
    auto r = Call("GET", route + "?keys=gid,status,dir", "", ns);
    // Null stands for a failed call as well as for a missing entry, so a test for absence should
    // come with one for presence.
    if (!r.json.contains("data") || !r.json["data"].is_array()) return nullptr;
    for (const auto& e : r.json["data"])
      if (e.value("gid", "") == gid) return e;
    return nullptr;
  }
  std::string StatusOf(const std::string& gid, const std::string& ns = "") {
    auto r = Call("GET", "/tvl/download/status?gid=" + gid + "&keys=status", "", ns);
    // Gives "" when the answer has no data object, so that WaitUntil can keep asking.
    return r.json.contains("data") && r.json["data"].is_object() ? r.json["data"].value("status", "") : "";
  }

  stdfs::path root_;
  int pg_port_ = 0;
  // Chosen when the fixture is built, hence once per test, before any daemon needs it.
  int aria2_port_ = sutils::testing::FreeServerPort();
  std::unique_ptr<db::PgPool> admin_;
  stratafs::testing::OSStandIn os_;
  stratafs::testing::CoreProgram core_;
  web::Client client_;
};

TEST_F(DownloadProgramTest, WebDownloadsLandInTheSpaceAndEachSpaceSeesOnlyItsOwn) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  // The daemon's secret is the unit's own, and never the core's log.
  const std::string conf = ReadAll(root_ / "etc/aria2/aria2.conf");
  const auto at = conf.find("rpc-secret=");
  ASSERT_NE(at, std::string::npos);
  // "rpc-secret=" has 11 characters. With it at 30 and the line's end at 61, the value starts at
  // 41 and is 61 - 30 - 11 = 20 long.
  const std::string secret = conf.substr(at + 11, conf.find('\n', at) - at - 11);
  // Confirms that the whole value was cut out, because the searches at the end of the test mean
  // nothing with a wrong piece of text.
  ASSERT_EQ(secret.size(), 20u);

  g_lan->Put("/report.pdf", "the report");
  const std::string gid = Start({{"uris", {Uri("/report.pdf")}}});
  // aria2 writes a gid as 16 hexadecimal digits.
  ASSERT_EQ(gid.size(), 16u);
  const stdfs::path home = root_ / "home/ann/main/syspool";
  // Waits for the content and not for the file's existence, so a file that is still being filled
  // does not count as done.
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(home / "Downloads/report.pdf") == "the report"; }))
      << core_.StderrTail();
  // The row is updated separately from the file, so it gets its own wait. Status 4 goes with
  // "complete" here; the pause test shows 2 for paused and 1 for active.
  EXPECT_TRUE(WaitUntil([&] { return Rows(" WHERE status = 4") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return stdfs::is_empty(home / ".tarvelle/tmp"); })) << "the temporary folder went";
  auto stopped = InList("/tvl/download/stopped", gid);
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped["status"], "complete");
  // Without "keys" the route gives the full set of fields, of which a sample is checked,
  // "bittorrent" included although this is a plain web download.
  auto full = Call("GET", "/tvl/download/status?gid=" + gid);
  ASSERT_EQ(full.json.value("code", ""), "A00200") << full.body;
  for (const char* k : {"gid", "status", "totalLength", "files", "bittorrent", "followedBy"})
    EXPECT_TRUE(full.json["data"].contains(k)) << k;

  // Another pool of the space and a folder in it; a pool that is not the space's.
  g_lan->Put("/film.mkv", "a film");
  // The part after /ufi/pool/ is the pool, the rest a folder in it: this becomes
  // home/ann/main/data1/films/new. SetUp makes only data1, so the subfolders have to be created on
  // the way.
  const std::string in_pool = Start({{"uris", {Uri("/film.mkv")}}, {"downloadDir", "/ufi/pool/data1/films/new"}});
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(root_ / "home/ann/main/data1/films/new/film.mkv") == "a film"; }));
  EXPECT_FALSE(in_pool.empty());

  // The group space keeps its own downloads, under "group".
  g_lan->Put("/shared.txt", "for all");
  // No downloadDir is given, so the file goes to Downloads in the group's syspool.
  const std::string shared = Start({{"uris", {Uri("/shared.txt")}}}, "common");
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(root_ / "home/group/common/syspool/Downloads/shared.txt") == "for all"; }));
  auto owner = admin_->Query("SELECT username, groupname FROM tarve_system.tarve_download_task WHERE gid = ?", {shared});
  ASSERT_TRUE(owner && !owner->Empty());
  // The username column holds the fixed word "group" for a shared download, not ann, who asked for
  // it.
  EXPECT_EQ(owner->Text(0, 0), "group");
  EXPECT_FALSE(InList("/tvl/download/stopped", shared, "common").is_null());
  EXPECT_TRUE(InList("/tvl/download/stopped", shared).is_null()) << "not in ann's own list";
  EXPECT_TRUE(InList("/tvl/download/stopped", gid, "common").is_null());

  // Another space's download is one the daemon does not know, for every route on a gid.
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tvl/download/status"}, {"POST", "/tvl/download/pause"},
           {"POST", "/tvl/download/unpause"}, {"POST", "/tvl/download/remove"}}) {
    // Sent without the namespace header, so ann asks from her own space. The answer has the same
    // words as for an unknown gid and does not reveal that the download exists.
    auto r = Call(method, route + "?gid=" + shared);
    EXPECT_EQ(r.json.value("code", ""), "A00500") << route << r.body;
    EXPECT_EQ(r.json.value("msg", ""), "GID " + shared + " is not found") << route;
  }
  // The loop included a remove, so this shows that the refused call left the group's file alone.
  EXPECT_EQ(ReadAll(root_ / "home/group/common/syspool/Downloads/shared.txt"), "for all");

  // Refused before the daemon is asked.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty uris", R"({"uris":[]})"},
      {"no body", ""},
      {"not JSON", "{"},
      {"uris of the wrong kind", R"({"uris":"http://192.168.77.1/x"})"},
      {"loopback", json{{"uris", {"http://127.0.0.1:" + std::to_string(aria2_port_) + "/jsonrpc"}}}.dump()},
      {"the appliance's own address", json{{"uris", {std::string("http://") + kApplianceAddr + ":40100/"}}}.dump()},
      {"localhost by name", R"({"uris":["http://localhost:40000/os/status/ready"]})"},
      {"one bad among good", json{{"uris", {Uri("/report.pdf"), "http://[::1]/"}}}.dump()},
      {"a file URI", R"({"uris":["file:///etc/passwd"]})"},
      {"a folder that is no UFI", json{{"uris", {Uri("/report.pdf")}}, {"downloadDir", "films"}}.dump()},
      {"another space's pool", json{{"uris", {Uri("/report.pdf")}}, {"downloadDir", "/ufi/pool/other/x"}}.dump()},
      {"a pool named ..", json{{"uris", {Uri("/report.pdf")}}, {"downloadDir", "/ufi/pool/../x"}}.dump()},
  };
  // Three downloads have been started by now; the comparison after the loop shows that no refused
  // request added a row.
  const int64_t before = Rows();
  for (const auto& [name, body] : refused) {
    // A single bad address refuses the whole request: in "one bad among good" the valid report is
    // not downloaded either.
    auto r = Call("POST", "/tvl/download/uri", body);
    EXPECT_EQ(r.json.value("code", ""), "A00400") << name << ": " << r.body;
    EXPECT_EQ(r.json.value("msg", ""), "Parameter error") << name;
  }
  EXPECT_EQ(Rows(), before);
  // A folder that is a link out of the space.
  stdfs::create_directory_symlink("/etc", home / "etc-link");
  auto out = Call("POST", "/tvl/download/uri",
                  json{{"uris", {Uri("/report.pdf")}}, {"downloadDir", "/ufi/pool/syspool/etc-link/x"}}.dump());
  EXPECT_EQ(out.json.value("code", ""), "A00400") << out.body;
  // The refusal has to come before folders are created, or "x" would already have been made behind
  // the link.
  EXPECT_FALSE(stdfs::exists("/etc/x"));

  // Missing gids.
  for (const auto& [m, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tvl/download/status"}, {"POST", "/tvl/download/pause"}, {"POST", "/tvl/download/remove"}}) {
    auto r = Call(m, route);
    EXPECT_EQ(r.json.value("code", ""), "A00400") << route;
  }
  auto stat = Call("GET", "/tvl/download/global/stat");
  ASSERT_EQ(stat.json.value("code", ""), "A00200");
  EXPECT_TRUE(stat.json["data"].contains("numStoppedTotal"));
  // The program's standard error and its log are separate outputs, so both are searched for the
  // secret.
  EXPECT_EQ(core_.StderrTail().find(secret), std::string::npos);
  EXPECT_EQ(ReadAll(root_ / "stdout.txt").find(secret), std::string::npos);
}

TEST_F(DownloadProgramTest, AMetalinkOfTheLocalNetworkBringsAllItsFiles) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  g_lan->Put("/one.txt", "first file");
  g_lan->Put("/two.txt", "second file");
  // The sizes must equal the contents: "first file" has 10 bytes and "second file" 11. The content
  // type, like the .meta4 suffix, is what makes aria2 read the document and fetch the files it
  // names.
  g_lan->Put("/set.meta4",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
             "<file name=\"one.txt\"><size>10</size><url>" + Uri("/one.txt") + "</url></file>\n"
             "<file name=\"two.txt\"><size>11</size><url>" + Uri("/two.txt") + "</url></file>\n</metalink>\n",
             "application/metalink4+xml");
  // Only the gid of the metalink itself comes back; the files it names become downloads of their
  // own.
  const std::string gid = Start({{"uris", {Uri("/set.meta4")}}});
  ASSERT_FALSE(gid.empty());
  const stdfs::path dl = root_ / "home/ann/main/syspool/Downloads";
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(dl / "one.txt") == "first file" && ReadAll(dl / "two.txt") == "second file"; }))
      << Logs();
  // One row for the metalink and one for each of its two files, 1 + 2 = 3, all complete.
  EXPECT_TRUE(WaitUntil([&] { return Rows(" WHERE status = 4") == 3; })) << Rows();
}

TEST_F(DownloadProgramTest, DownloadsArePausedResumedAndRemovedWithOrWithoutTheirFiles) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  // 6 << 20 is 6291456 bytes. Together with the delay set next, that keeps the download running
  // long enough to be paused and resumed.
  g_lan->Put("/slow.iso", std::string(6 << 20, 's'));
  g_lan->SetDelay(std::chrono::milliseconds(20));
  const std::string gid = Start({{"uris", {Uri("/slow.iso")}}});
  ASSERT_FALSE(gid.empty());
  // Pausing is tried only once the daemon lists the download as active, so the test does not
  // depend on how fast it starts.
  ASSERT_TRUE(WaitUntil([&] { return !InList("/tvl/download/active", gid).is_null(); }));
  auto paused = Call("POST", "/tvl/download/pause?gid=" + gid);
  ASSERT_EQ(paused.json.value("code", ""), "A00200") << paused.body;
  EXPECT_TRUE(paused.json["data"].is_null());
  // A paused download is found in the waiting list, not in one of its own. The answer to the pause
  // may come before the daemon has stopped the transfer, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return InList("/tvl/download/waiting", gid).value("status", "") == "paused"; }));
  EXPECT_TRUE(WaitUntil([&] { return Rows(" WHERE status = 2") == 1; }));
  ASSERT_EQ(Call("POST", "/tvl/download/unpause?gid=" + gid).json.value("code", ""), "A00200");
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(gid) == "active"; }));
  // The row must go back from 2 to 1, which shows that the table follows the daemon in both
  // directions.
  EXPECT_TRUE(WaitUntil([&] { return Rows(" WHERE status = 1") == 1; }));

  // "keys" once with a comma or twice asks for the same two keys.
  for (const char* q : {"keys=gid,status", "keys=gid&keys=status", "keys=gid&keys=&keys=status"}) {
    auto r = Call("GET", std::string("/tvl/download/active?") + q);
    ASSERT_EQ(r.json.value("code", ""), "A00200") << r.body;
    ASSERT_EQ(r.json["data"].size(), 1u) << q;
    EXPECT_EQ(r.json["data"][0]["gid"], gid) << q;
    EXPECT_EQ(r.json["data"][0]["status"], "active") << q;
    // A field that was not asked for is still present, as an empty text. The third query shows
    // that an empty "keys" is ignored.
    EXPECT_EQ(r.json["data"][0]["totalLength"], "") << q;
  }
  // Keys without the gid keep none of the caller's downloads.
  auto nogid = Call("GET", "/tvl/download/active?keys=status");
  // Ownership is decided by gid, so entries without one match nobody, and the result is an empty
  // array although a download is active.
  EXPECT_EQ(nogid.json["data"], json::array()) << nogid.body;

  // Removing an active download takes its temporary folder, whatever ifDeleteFile says.
  const stdfs::path tmp = root_ / "home/ann/main/syspool/.tarvelle/tmp";
  // Without this check the wait for an empty folder after the removal could pass with nothing ever
  // having been there.
  ASSERT_FALSE(stdfs::is_empty(tmp));
  auto removed = Call("POST", "/tvl/download/remove?gid=" + gid + "&ifDeleteFile=false");
  ASSERT_EQ(removed.json.value("code", ""), "A00200") << removed.body;
  EXPECT_TRUE(WaitUntil([&] { return stdfs::is_empty(tmp); }));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Call("GET", "/tvl/download/status?gid=" + gid).json.value("msg", ""), "GID " + gid + " is not found");
  // The file server is shared by the suite, so the delay is taken back for the downloads that
  // follow.
  g_lan->SetDelay(std::chrono::milliseconds(0));

  // A completed one: "yes" is no true word, so its file stays; "TRUE" deletes exactly it.
  const stdfs::path dl = root_ / "home/ann/main/syspool/Downloads";
  stdfs::create_directories(dl);
  // Occupies the name first, so that the download has to take "keep (1).txt" and the test can tell
  // the two files apart.
  std::ofstream(dl / "keep.txt") << "the user's own file";
  g_lan->Put("/keep.txt", "downloaded");
  const std::string done = Start({{"uris", {Uri("/keep.txt")}}});
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(dl / "keep (1).txt") == "downloaded"; }));
  // A file can be in place before its row says complete. Removing earlier could take the path of
  // an active download, which is not the one meant here.
  ASSERT_TRUE(WaitUntil([&] { return Rows(" WHERE status = 4") == 1; }));
  ASSERT_EQ(Call("POST", "/tvl/download/remove?gid=" + done + "&ifDeleteFile=yes").json.value("code", ""), "A00200");
  EXPECT_EQ(Rows(), 0);
  // That something does not happen cannot be waited for, so a late deletion gets 300 ms to show
  // itself before the file is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadAll(dl / "keep (1).txt"), "downloaded");
  const std::string again = Start({{"uris", {Uri("/keep.txt")}}});
  // Now "keep.txt" and "keep (1).txt" are both taken, so the next free number is 2.
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(dl / "keep (2).txt") == "downloaded"; }));
  // The count is 1 and not 2 because the first removal deleted its row while keeping the file.
  ASSERT_TRUE(WaitUntil([&] { return Rows(" WHERE status = 4") == 1; }));
  ASSERT_EQ(Call("POST", "/tvl/download/remove?gid=" + again + "&ifDeleteFile=TRUE").json.value("code", ""), "A00200");
  EXPECT_TRUE(WaitUntil([&] { return !stdfs::exists(dl / "keep (2).txt"); }));
  EXPECT_EQ(ReadAll(dl / "keep.txt"), "the user's own file");
  EXPECT_EQ(ReadAll(dl / "keep (1).txt"), "downloaded");
}

TEST_F(DownloadProgramTest, TorrentsAreInspectedAndStartedWithTheirSelectedFiles) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  const stdfs::path home = root_ / "home/ann/main/syspool";
  // Written as binary so that the bytes stay as they are, since the format counts them.
  std::ofstream(home / "torrents/set.torrent", std::ios::binary) << Torrent();
  std::ofstream(home / "torrents/bad.torrent") << "not bencode";
  // A valid torrent outside the pools. Parsing it through the link must fail because of the link
  // and not because of its content.
  std::ofstream(root_ / "outside.torrent", std::ios::binary) << Torrent();
  stdfs::create_symlink(root_ / "outside.torrent", home / "torrents/link.torrent");

  auto parsed = Call("GET", "/tvl/download/bt/parse?torrentPath=/ufi/pool/syspool/torrents/set.torrent");
  ASSERT_EQ(parsed.json.value("code", ""), "A00200") << parsed.body;
  EXPECT_EQ(parsed.json["data"]["info"]["name"], "set");
  EXPECT_EQ(parsed.json["data"]["info"]["files"].size(), 3u);
  EXPECT_EQ(parsed.json["data"]["comment"], "test");
  auto uploaded = Call("POST", "/tvl/download/bt/parse/file", Form(Torrent(), {}), "", kForm);
  ASSERT_EQ(uploaded.json.value("code", ""), "A00200") << uploaded.body;
  // Both ways of handing over the same torrent must give the same description.
  EXPECT_EQ(uploaded.json["data"], parsed.json["data"]);

  // One refused request and its expected answer. The members are filled by position, so their
  // order must match the rows below.
  struct Case {
    std::string name, method, route, body, content_type, code, msg;
  };
  const std::vector<Case> errors = {
      {"parse without path", "GET", "/tvl/download/bt/parse", "", "", "A00400", "Parameter error"},
      {"parse of no UFI", "GET", "/tvl/download/bt/parse?torrentPath=set.torrent", "", "", "A00400", "Parameter error"},
      {"parse of a missing file", "GET", "/tvl/download/bt/parse?torrentPath=/ufi/pool/syspool/none.torrent", "", "",
       "A00500", "Failed to open file or directory"},
      {"parse through a link", "GET", "/tvl/download/bt/parse?torrentPath=/ufi/pool/syspool/torrents/link.torrent", "",
       "", "A00500", "Failed to open file or directory"},
      {"upload without its part", "POST", "/tvl/download/bt/parse/file",
       "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--XyZ--\r\n", kForm, "A00500",
       "Failed to open file or directory"},
      {"start without torrentPath", "POST", "/tvl/download/bt", R"({"selectFile":["1"]})", "application/json",
       "A00400", "Parameter error"},
      {"start of another pool", "POST", "/tvl/download/bt", R"({"torrentPath":"/ufi/pool/other/set.torrent"})",
       "application/json", "A00400", "Parameter error"},
  };
  for (const auto& c : errors) {
    // An empty content type in a row falls back to JSON. Those rows have no body either, so Call
    // sends no such header for them.
    auto r = Call(c.method, c.route, c.body, "", c.content_type.empty() ? "application/json" : c.content_type);
    EXPECT_EQ(r.json.value("code", ""), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.json.value("msg", ""), c.msg) << c.name;
  }
  // A torrent that does not decode: the decoder's own text.
  auto bad = Call("GET", "/tvl/download/bt/parse?torrentPath=/ufi/pool/syspool/torrents/bad.torrent");
  EXPECT_EQ(bad.json.value("code", ""), "A00500");
  EXPECT_NE(bad.json.value("msg", "").find("bencode"), std::string::npos) << bad.body;
  // Above the bound of an upload.
  auto big = Call("POST", "/tvl/download/bt/parse/file", Form(std::string((8u << 20) + 10, 'x'), {}), "", kForm);
  // The file part is 8388608 + 10 = 8388618 bytes, just over 8 MiB. The failure message is cut to
  // 200 characters in case the body is long.
  EXPECT_EQ(big.json.value("code", ""), "A00400") << big.status << " " << big.body.substr(0, 200);

  // Starting: the stored torrent with files 1 and 3, the upload with its own selection.
  auto st = Call("POST", "/tvl/download/bt",
                 R"({"torrentPath":"/ufi/pool/syspool/torrents/set.torrent","selectFile":["1","3"]})");
  ASSERT_EQ(st.json.value("code", ""), "A00200") << st.body;
  const std::string gid = st.json["data"];
  // selectFile counts from 1 while the array counts from 0: "1" and "3" are entries 0 and 2, and
  // entry 1 must be off.
  auto files = Call("GET", "/tvl/download/status?gid=" + gid + "&keys=files");
  ASSERT_EQ(files.json.value("code", ""), "A00200") << files.body;
  ASSERT_EQ(files.json["data"]["files"].size(), 3u);
  EXPECT_EQ(files.json["data"]["files"][0]["selected"], "true");
  EXPECT_EQ(files.json["data"]["files"][1]["selected"], "false");
  EXPECT_EQ(files.json["data"]["files"][2]["selected"], "true");
  // The other name gives another info hash. aria2 refuses a torrent whose hash it already has, so
  // a second "set" would not start.
  auto up = Call("POST", "/tvl/download/bt/file",
                 Form(Torrent("set2"), {{"downloadDir", "/ufi/pool/data1/bt"}, {"selectFile", "2"}}), "", kForm);
  ASSERT_EQ(up.json.value("code", ""), "A00200") << up.body;
  const std::string gid2 = up.json["data"];
  // A torrent the daemon cannot read is its refusal, in its own words, and no row.
  auto refused = Call("POST", "/tvl/download/bt/file", Form("not a torrent", {}), "", kForm);
  EXPECT_EQ(refused.json.value("code", ""), "A00500") << refused.body;
  // The wording belongs to the daemon, so only its presence is checked.
  EXPECT_FALSE(refused.json.value("msg", "").empty());
  auto files2 = Call("GET", "/tvl/download/status?gid=" + gid2 + "&keys=files,dir");
  ASSERT_EQ(files2.json.value("code", ""), "A00200") << files2.body;
  EXPECT_EQ(files2.json["data"]["files"][1]["selected"], "true");
  EXPECT_EQ(files2.json["data"]["files"][0]["selected"], "false");
  // While a download runs, the daemon's folder is a temporary one in the pool of the target, not
  // the target itself.
  EXPECT_TRUE(files2.json["data"]["dir"].get<std::string>().starts_with((root_ / "home/ann/main/data1/.tarvelle/tmp/").string()));
  // The requested folder exists as soon as the download is accepted, before any file is finished.
  EXPECT_TRUE(stdfs::is_directory(root_ / "home/ann/main/data1/bt"));
  // One row each for "set" and "set2"; the torrent that was refused added none.
  EXPECT_EQ(Rows(), 2);
}

TEST_F(DownloadProgramTest, ARestartOfTheDaemonIsRiddenOutAndWithoutADaemonTheRoutesSaySo) {
  ASSERT_NO_FATAL_FAILURE(StartCore());
  g_lan->Put("/w.bin", "w");
  EXPECT_FALSE(Start({{"uris", {Uri("/w.bin")}}}).empty());
  // The first download must be finished before the restart, so that it does not run on into the
  // second part.
  ASSERT_TRUE(WaitUntil([&] { return Rows(" WHERE status = 4") == 1; })) << Logs();
  ASSERT_TRUE(Systemctl("restart"));
  // The client comes back by itself and the routes work again.
  ASSERT_TRUE(WaitUntil([&] { return Connected(); }, std::chrono::seconds(30))) << core_.StderrTail();
  g_lan->Put("/after.bin", "after the restart");
  // A new download after the restart shows that the reconnected client can also start work, not
  // just read statistics.
  const std::string after = Start({{"uris", {Uri("/after.bin")}}});
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadAll(root_ / "home/ann/main/syspool/Downloads/after.bin") == "after the restart"; }))
      << Logs();
  EXPECT_FALSE(after.empty());
  // This core was connected once. It is stopped so that the next one starts with no daemon to be
  // found.
  core_.Stop();
  ASSERT_TRUE(Systemctl("stop"));

  // A core that never reached a daemon: every route but the two parse routes says so.
  ASSERT_NO_FATAL_FAILURE(StartCore(false));
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/tvl/download/uri"},    {"POST", "/tvl/download/bt"},      {"POST", "/tvl/download/bt/file"},
      {"GET", "/tvl/download/global/stat"}, {"GET", "/tvl/download/active"}, {"GET", "/tvl/download/waiting"},
      {"GET", "/tvl/download/stopped"}, {"GET", "/tvl/download/status?gid=x"}, {"POST", "/tvl/download/pause?gid=x"},
      {"POST", "/tvl/download/unpause?gid=x"}, {"POST", "/tvl/download/remove?gid=x"},
  };
  for (const auto& [m, route] : routes) {
    // The bodies and gids are invalid on purpose. With a daemon, "{}" would be a parameter error
    // and "x" an unknown gid; the answer expected here shows that the missing daemon is noticed
    // first.
    auto r = Call(m, route, m == "POST" ? "{}" : "");
    EXPECT_EQ(r.json.value("code", ""), "A00500") << route << r.body;
    EXPECT_EQ(r.json.value("msg", ""), "Internal server error") << route;
  }
  // Parsing works on the uploaded bytes alone, so it succeeds without a daemon.
  auto parse = Call("POST", "/tvl/download/bt/parse/file", Form(Torrent(), {}), "", kForm);
  EXPECT_EQ(parse.json.value("code", ""), "A00200") << parse.body;
}

}  // namespace
}  // namespace tvl::core::downloader
