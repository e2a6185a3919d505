// The real tarvellecore program, started in its own sandbox root on free ports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/natsasync/async.h"
#include "common/natsasync/conn.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/ports.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/stand_ins.h"
#include "common/web/server.h"
#include "common/web/testing/route_listing.h"

extern char** environ;

namespace tvl::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FreePort() { return sutils::testing::FreeServerPort(); }

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One HTTP/1.1 exchange with "Connection: close"; "" when nothing answers.
std::string Http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty())
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct Program {
  fs::path root;
  pid_t pid = -1;
  bool exited = false;
  int status = -1;

  Program(const fs::path& r, std::vector<std::string> env_extra, std::vector<std::string> args) : root(r) {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    std::string bin = std::string(build ? build : ".") + "/bin/tarvellecore";
    std::vector<std::string> argv_s{bin}, env_s;
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") || kv.starts_with("TVL_CORE_") ||
          kv.starts_with("NATS_PORT=") || kv.starts_with("TVL_CORE_ERROR_DSN="))
        continue;
      env_s.push_back(kv);
    }
    env_s.push_back("TARVELLE_ROOT=" + root.string());
    env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
    sutils::testing::AddStandInEndpoints(env_s, root.string());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status once the program ends by itself within `limit`, else -1.
  int WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited && std::chrono::steady_clock::now() < deadline) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return exited ? status : -1;
  }
  std::string Out() { return Read(root / "stdout.txt"); }
  std::string Err() { return Read(root / "stderr.txt"); }
};

struct CoreFixture : ::testing::Test {
  fs::path root;
  int admin = FreePort();
  int relay = FreePort();
  void SetUp() override {
    char t[] = "/tmp/corecmd.XXXXXX";
    root = ::mkdtemp(t);
  }
  void TearDown() override {
    sutils::testing::EndProcessesOfRoot(root.string());  // its stand-ins among them
    fs::remove_all(root);
  }
  // `os_port`: where the OS service listens (0: a port nothing listens on, so the
  // program never reaches an OS service that happens to run on this machine).
  // `nats_port`: the message bus (0: a port nothing listens on, for the same reason).
  std::vector<std::string> Env(int http, int https, int os_port = 0, int nats_port = 0) {
    return {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
            "NATS_PORT=" + std::to_string(nats_port ? nats_port : FreePort()),
            "TVL_CORE_HTTP_LISTEN=127.0.0.1:" + std::to_string(http),
            "TVL_CORE_HTTPS_LISTEN=127.0.0.1:" + std::to_string(https),
            "TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(admin),
            "TVL_CORE_RELAY_LISTEN=127.0.0.1:" + std::to_string(relay),
            "TVL_CORE_SFTP_LISTEN=127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort()),
            "TVL_CORE_OS_URL=http://127.0.0.1:" + std::to_string(os_port ? os_port : FreePort())};
  }
};

TEST_F(CoreFixture, StartsWithoutABusServesAndStopsOnSigterm) {
  int http = FreePort(), https = FreePort();
  Program p(root, Env(http, https), {"run"});
  ASSERT_GT(p.pid, 0);
  std::string reply;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    reply = Http(http, "HEAD", "/tvl/status/ready");
    if (!reply.empty() || p.WaitExit(0ms) >= 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply << "\nstdout: " << p.Out() << "\nstderr: " << p.Err();
  EXPECT_TRUE(p.Out().starts_with("Failed to connect to bus: ")) << p.Out();
  std::string other = Http(http, "GET", "/tvl/no/such/route");
  auto body = other.substr(other.find("\r\n\r\n") + 4);
  EXPECT_EQ(nlohmann::json::parse(body, nullptr, false)["code"], "A00404") << other;

  // The generated configuration and the request key, both private to the service.
  fs::path cfg = root / "tarvelle/app/tvlserver/tvlserver.json";
  fs::path key = root / "userdata/tarvelle/.secret/tvl-aes-key";
  for (const auto& f : {cfg, key}) {
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  auto j = nlohmann::json::parse(Read(cfg));
  EXPECT_EQ(j["servers"]["srv0"]["listen"][0]["address"], "127.0.0.1:" + std::to_string(http));
  EXPECT_EQ(j["servers"]["srv0"]["routes"][0]["handle"][0]["routes"][0]["handle"][0]["EncodingAESKey"],
            Read(key));

  // A load through the admin endpoint adds a route; the core route still answers.
  std::string cfg_reply = Http(admin, "GET", "/config/");
  EXPECT_EQ(nlohmann::json::parse(cfg_reply.substr(cfg_reply.find("\r\n\r\n") + 4), nullptr, false), j) << cfg_reply;
  auto& routes = j["servers"]["srv0"]["routes"][0]["handle"][0]["routes"];
  routes.insert(routes.begin(), nlohmann::json{{"group", "extra"},
                                                {"match", {{{"path", {"/extra"}}}}},
                                                {"handle", {{{"handler", "static_response"}, {"body", "extra"}}}}});
  std::string posted = Http(admin, "POST", "/load", j.dump());
  EXPECT_TRUE(posted.starts_with("HTTP/1.1 200")) << posted;
  std::string extra = Http(http, "GET", "/extra");
  EXPECT_EQ(extra.substr(extra.find("\r\n\r\n") + 4), "extra") << extra;
  EXPECT_TRUE(Http(http, "HEAD", "/tvl/status/ready").starts_with("HTTP/1.1 200"));

  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Err();
}

// curl over TLS to the program's HTTPS listener: "<version> <status>\n<body>".
std::string CurlTls(int port, const std::string& flag, const std::string& path) {
  auto r = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("curl", {"-sS", "-k", flag, "--max-time", "10", "-w", "%{http_version} %{http_code}\n",
                           "https://127.0.0.1:" + std::to_string(port) + path}),
      std::chrono::seconds(20)));
  if (!r.ok()) return "failed: " + r.err;
  auto nl = r.out.rfind('\n', r.out.size() - 2);
  std::string tail = nl == std::string::npos ? r.out : r.out.substr(nl + 1);
  std::string body = nl == std::string::npos ? "" : r.out.substr(0, nl + 1);
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  return tail + "\n" + body;
}

// The HTTPS listener with the device certificate: HTTP/2 chosen through ALPN for a
// client that offers it, HTTP/1.1 for one that does not; the core's replies alike.
TEST_F(CoreFixture, HttpsListenerSpeaksHttp2AndHttp11) {
  fs::path secret = root / "userdata/tarvelle/.secret";
  fs::create_directories(secret);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tarvelle -days 1 -keyout " +
                    (secret / "key.pem").string() + " -out " + (secret / "tvl.cert").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  int http = FreePort(), https = FreePort();
  Program p(root, Env(http, https), {"run"});
  ASSERT_GT(p.pid, 0);
  bool up = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (Http(http, "HEAD", "/tvl/status/ready").starts_with("HTTP/1.1 200")) {
      up = true;
      break;
    }
    if (p.WaitExit(0ms) >= 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "stdout: " << p.Out() << "\nstderr: " << p.Err();
  // want_code: the reply's "code", or "" for the ready probe's empty 200.
  struct Case {
    std::string flag, path, want_version, want_code;
  } cases[] = {
      {"--http2", "/tvl/status/ready", "2", ""},
      {"--http1.1", "/tvl/status/ready", "1.1", ""},
      {"--http2", "/tvl/no/such/route", "2", "A00404"},
      {"--http1.1", "/tvl/no/such/route", "1.1", "A00404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.path);
    std::string r = CurlTls(https, c.flag, c.path);
    auto nl = r.find('\n');
    ASSERT_NE(nl, std::string::npos) << r;
    std::string head = r.substr(0, nl), body = r.substr(nl + 1);
    EXPECT_EQ(head.substr(0, head.find(' ')), c.want_version) << r;
    if (c.want_code.empty()) {
      EXPECT_EQ(head, c.want_version + " 200") << r;
      EXPECT_EQ(body, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(body, nullptr, false)["code"], c.want_code) << r;
    }
  }
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Err();
}

// In normal mode the program opens its database pool through PgBouncer with the
// device's password file, and makes the system tables and those of every user's
// spaces; an OS service that does not answer the user list at first is asked again.
TEST_F(CoreFixture, NormalModeOpensThePoolForEveryUsersSpaces) {
  auto* pg = db::testing::SharedPg();
  ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
  auto admin_pool = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  ASSERT_TRUE(admin_pool) << admin_pool.error().msg;
  auto& adm = **admin_pool;
  // The OS service makes the schemas; the core makes its tables in them.
  for (const char* schema : {"tarve_system", "tarve_group_common", "tarve_carol_main", "tarve_carol_private"}) {
    ASSERT_TRUE(adm.Exec(std::string("DROP SCHEMA IF EXISTS \"") + schema + "\" CASCADE"));
    ASSERT_TRUE(adm.Exec(std::string("CREATE SCHEMA \"") + schema + "\""));
  }
  // The OS service's user list: unavailable at the first ask, then one user. Notices
  // to everybody are kept.
  std::atomic<int> asked{0};
  std::mutex mu;
  std::vector<nlohmann::json> notices;
  auto app = std::make_shared<web::App>();
  app->GET("/os/user/name/list", [&](web::Context& c) {
    if (asked.fetch_add(1) == 0) return c.JSON(503, {{"code", "A00503"}, {"msg", "starting"}});
    c.JSON(200, {{"code", "A00200"}, {"msg", ""}, {"data", {"carol"}}});
  });
  // The group spaces, listed as the administrator.
  app->GET("/os/user/search/user", [&](web::Context& c) {
    c.JSON(200, {{"code", "A00200"}, {"msg", ""}, {"data", {{"username", "carol"}, {"admin", true}}}});
  });
  app->GET("/os/fs/group/space/list", [&](web::Context& c) {
    c.JSON(200, {{"code", "A00200"}, {"msg", ""}, {"data", {{{"namespace", "common"}, {"poolName", "syspool"}}}}});
  });
  app->POST("/os/notify/publish/to/all", [&](web::Context& c) {
    auto body = c.ReadJSON();
    {
      std::lock_guard lk(mu);
      notices.push_back(body ? *body : nlohmann::json("unreadable"));
    }
    c.JSON(200, {{"code", "A00200"}, {"msg", ""}, {"data", nullptr}});
  });
  web::Server os(app);
  auto os_port = os.Listen("127.0.0.1", FreePort());
  ASSERT_TRUE(os_port) << os_port.error().msg;
  os.Start();

  fs::create_directories(root / "userdata/tarvelle/.secret");
  std::ofstream(root / "tarvelle-mode") << "3";
  std::ofstream(root / "userdata/tarvelle/.secret/pg-password") << pg->password;
  auto env = Env(FreePort(), FreePort(), *os_port);
  env.push_back("PGBOUNCER_HOST=127.0.0.1");
  env.push_back("PGBOUNCER_PORT=" + std::to_string(pg->bouncer_port));
  Program p(root, env, {"run"});
  ASSERT_GT(p.pid, 0);
  auto tables = [&](const std::string& schema) -> int64_t {
    auto r = adm.Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = ?", {schema});
    return r ? r->Int(0, 0) : -1;
  };
  bool made = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (tables("tarve_carol_private") > 0 && tables("tarve_carol_main") > 0 && tables("tarve_group_common") > 0 &&
        tables("tarve_system") > 0) {
      made = true;
      break;
    }
    if (p.WaitExit(0ms) >= 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(made) << "stdout: " << p.Out() << "\nstderr: " << p.Err();
  EXPECT_GE(asked.load(), 2);
  // The start was announced to everybody once, as a stored system notice whose
  // content is the title's text followed by the local time of the start.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard lk(mu);
      if (!notices.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(notices.size(), 1u);
    const auto& n = notices[0];
    EXPECT_EQ(n["eventName"], "server_notice") << n;
    EXPECT_EQ(n["persist"], true) << n;
    const auto& d = n["payload"];
    EXPECT_EQ(d["source"], "system") << n;
    EXPECT_EQ(d["type"], "normal") << n;
    EXPECT_EQ(d["sendTime"], 0) << n;
    for (const char* empty : {"id", "status", "bizFunc", "bizArgs"}) EXPECT_EQ(d[empty], "") << empty << " " << n;
    std::string title = d.value("title", ""), content = d.value("content", "");
    EXPECT_FALSE(title.empty() || title.starts_with("message.")) << n;
    ASSERT_GT(content.size(), title.size() + 19) << n;
    EXPECT_TRUE(content.starts_with(title)) << n;
    std::string when = content.substr(content.size() - 19);  // YYYY-MM-DD hh:mm:ss
    EXPECT_TRUE(when[4] == '-' && when[7] == '-' && when[10] == ' ' && when[13] == ':' && when[16] == ':') << when;
  }
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Err();
  os.Shutdown(std::chrono::seconds(1));
}

TEST_F(CoreFixture, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_out, want_err;
  };
  int taken_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(taken_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(taken_fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(taken_fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  const std::vector<Case> cases = {
      {{"version"}, 0, "tarvellecore ", ""},
      {{"bogus"}, 2, "", "unknown command \"bogus\""},
      {{}, 1, "", "usage: tarvellecore"},
      {{"run", "--config", "/nonexistent.json"}, 1, "", "read configuration /nonexistent.json"},
      {{"run", "--port"}, 2, "", "run: unknown argument"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    Program p(root, Env(FreePort(), FreePort()), c.args);
    EXPECT_EQ(p.WaitExit(20s), c.want_status) << c.args.size();
    EXPECT_NE(p.Out().find(c.want_out), std::string::npos) << p.Out();
    EXPECT_NE(p.Err().find(c.want_err), std::string::npos) << p.Err();
  }
  // A listen address already in use ends the run with a failure.
  fs::remove_all(root);
  fs::create_directories(root);
  Program p(root, Env(taken, FreePort()), {"run"});
  EXPECT_EQ(p.WaitExit(20s), 1);
  EXPECT_NE(p.Out().find("监听失败"), std::string::npos) << p.Out();
  ::close(taken_fd);
}

TEST_F(CoreFixture, OAuthPageAndTokenRoutesNeedNoLogin) {
  int http = FreePort(), https = FreePort();
  Program p(root, Env(http, https), {"run"});
  ASSERT_GT(p.pid, 0);
  std::string page;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    page = Http(http, "GET", "/tvl/auth?client_id=notes&response_type=code&state=%3Cs%3E");
    if (!page.empty() || p.WaitExit(0ms) >= 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page << "\nstderr: " << p.Err();
  EXPECT_NE(page.find("<title>Login</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("value=\"&lt;s&gt;\""), std::string::npos);
  // No database pool in this root: the provider is not built and both endpoints refuse.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/tvl/oauth/token?grant_type=client_credentials"}, {"POST", "/tvl/oauth/authorize"}}) {
    std::string r = Http(http, method, path);
    EXPECT_EQ(nlohmann::json::parse(r.substr(r.find("\r\n\r\n") + 4), nullptr, false)["code"], "A00500") << r;
  }
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Err();
}

// "--print-routes" lists the core module's table without starting anything; every line
// leads to the row or registration in the source, and the started program answers a
// sample of every group through the route listed: a route behind a login check refuses
// a call without a token ("A00401"), where a path that is not listed is not found.
TEST_F(CoreFixture, PrintedRoutesAreTheOnesTheProgramAnswers) {
  Program list(root, Env(FreePort(), FreePort()), {"--print-routes"});
  ASSERT_EQ(list.WaitExit(30s), 0) << list.Err();
  auto routes = web::testing::ParseRouteListing(list.Out());
  ASSERT_GT(routes.size(), 300u);
  bool fan_list = false;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_FALSE(r.file.starts_with("common/web/")) << "the registration's own line, not the web layer's";
    EXPECT_GE(web::testing::SourceLines(r.file), r.line) << r.file;
    EXPECT_GT(r.line, 0u);
    if (r.method == "GET" && r.path == "/tvl/fan/list") {
      fan_list = true;
      EXPECT_EQ(r.handler, "forward GET /os/fan/list");
      ASSERT_FALSE(r.checks.empty());
      EXPECT_TRUE(r.checks[0].starts_with("Login")) << r.checks[0];
    }
  }
  EXPECT_TRUE(fan_list);

  // The sample: in each group ("/tvl/<name>", "/tvl/v2/<name>") the first route whose
  // first check is a login check.
  std::map<std::string, web::RouteInfo> sample;
  for (const auto& r : routes) {
    if (r.checks.empty() || !r.checks[0].starts_with("Login") || r.method == "*" || r.method == "OPTIONS") continue;
    std::vector<std::string> segs;
    std::istringstream ps(r.path);
    for (std::string seg; std::getline(ps, seg, '/');) {
      if (!seg.empty()) segs.push_back(seg);
    }
    if (segs.size() < 2) continue;
    std::string group = "/" + segs[0] + "/" + segs[1];
    if (segs[1] == "v2" && segs.size() > 2) group += "/" + segs[2];
    sample.emplace(group, r);
  }
  ASSERT_GT(sample.size(), 10u);

  int http = FreePort(), https = FreePort();
  Program p(root, Env(http, https), {"run"});
  ASSERT_GT(p.pid, 0);
  std::string ready;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    ready = Http(http, "HEAD", "/tvl/status/ready");
    if (!ready.empty() || p.WaitExit(0ms) >= 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 200")) << ready << "\nstderr: " << p.Err();
  auto code = [&](const std::string& method, const std::string& target) {
    std::string r = Http(http, method, target);
    auto j = nlohmann::json::parse(r.substr(r.find("\r\n\r\n") + 4), nullptr, false);
    return j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : r;
  };
  for (const auto& [group, r] : sample) {
    EXPECT_EQ(code(r.method, web::testing::TargetOf(r.path)), "A00401")
        << group << ": " << r.method << " " << r.path << " (" << r.file << ":" << r.line << ")";
  }
  EXPECT_EQ(code("GET", "/tvl/fan/not/listed"), "A00404");
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Err();
}

// The message bus is away when the program starts: it serves at once, says so in one
// line, and joins the bus when it comes. A device the OS service mounted while the
// core was away waits on the bus for the core's durable consumer and becomes a
// storage of everybody then (announced through the OS service's notices).
TEST_F(CoreFixture, JoinsALateBusAndHandlesTheEventsThatWaited) {
  natsasync::testing::NatsServer nats;  // port chosen, not started
  std::mutex mu;
  std::vector<nlohmann::json> notices;
  auto app = std::make_shared<web::App>();
  app->POST("/os/notify/publish/to/all", [&](web::Context& c) {
    auto body = c.ReadJSON();
    {
      std::lock_guard lk(mu);
      notices.push_back(body ? *body : nlohmann::json("unreadable"));
    }
    c.JSON(200, {{"code", "A00200"}, {"msg", ""}, {"data", nullptr}});
  });
  web::Server os(app);
  auto os_port = os.Listen("127.0.0.1", FreePort());
  ASSERT_TRUE(os_port) << os_port.error().msg;
  os.Start();
  fs::create_directories(root / "media/usb-stick");
  std::ofstream(root / "tarvelle-mode") << "2";

  int http = FreePort();
  Program p(root, Env(http, FreePort(), *os_port, nats.port()), {"run"});
  ASSERT_GT(p.pid, 0);
  bool up = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (Http(http, "HEAD", "/tvl/status/ready").starts_with("HTTP/1.1 200")) {
      up = true;
      break;
    }
    if (p.WaitExit(0ms) >= 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "stdout: " << p.Out() << "\nstderr: " << p.Err();

  // The OS service mounts a stick while the core has no bus.
  ASSERT_TRUE(nats.Start());
  auto conn = natsasync::Connect(nats.url(), 5s);
  ASSERT_TRUE(conn) << conn.error().msg;
  auto bus = natsasync::AsyncHandler::Create(conn->get());
  ASSERT_TRUE(bus);
  (*bus)->CreateOrUpdateStream();
  ASSERT_TRUE((*bus)->PublishAsyncEventRaw(natsasync::kCoreConsumer, natsasync::kEventBlockDeviceMount,
                                           R"({"name":"sdx1","tran":"usb","mountpoint":"/media/usb-stick"})"));
  auto announced = [&] {
    std::lock_guard lk(mu);
    for (const auto& n : notices) {
      if (n.value("eventName", "") == "server_ext_storage_event" && n["payload"].value("uuid", "") == "usb-stick")
        return true;
    }
    return false;
  };
  bool seen = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if ((seen = announced())) break;
    if (p.WaitExit(0ms) >= 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << "stdout: " << p.Out();
  std::string out = p.Out();
  size_t first = out.find("getNats err: ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("getNats err: ", first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("message bus connected after"), std::string::npos) << out;
  // Unplugged: the storage goes again.
  ASSERT_TRUE((*bus)->PublishAsyncEventRaw(natsasync::kCoreConsumer, natsasync::kEventBlockDeviceUmount,
                                           R"({"name":"sdx","tran":"usb"})"));
  auto gone = [&] {
    std::lock_guard lk(mu);
    for (const auto& n : notices) {
      if (n.value("eventName", "") == "server_ext_storage_event" && n["payload"].value("event", 0) == 2) return true;
    }
    return false;
  };
  seen = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if ((seen = gone())) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << "stdout: " << p.Out();
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0) << p.Err();
  os.Shutdown(std::chrono::seconds(1));
}

// Error reporting on: a command that ends well is followed by a bounded flush (the
// core sends no events of its own, so the tracker hears nothing); a bad DSN changes
// nothing of the start.
TEST_F(CoreFixture, ErrorReportingSettingSendsNothingOfItsOwn) {
  std::atomic<int> posts{0};
  auto app = std::make_shared<web::App>();
  app->POST("/api/5/store/", [&](web::Context& c) {
    ++posts;
    c.JSON(200, {{"id", "x"}});
  });
  web::Server tracker(app);
  auto port = tracker.Listen("127.0.0.1", FreePort());
  ASSERT_TRUE(port);
  tracker.Start();
  for (std::string dsn : {"http://k@127.0.0.1:" + std::to_string(*port) + "/5", std::string("not a dsn")}) {
    SCOPED_TRACE(dsn);
    auto env = Env(FreePort(), FreePort());
    env.push_back("TVL_CORE_ERROR_DSN=" + dsn);
    Program v(root, env, {"version"});
    EXPECT_EQ(v.WaitExit(20s), 0) << v.Err();
    EXPECT_NE(v.Out().find("tarvellecore "), std::string::npos) << v.Out();
  }
  EXPECT_EQ(posts.load(), 0);
  tracker.Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace tvl::core
