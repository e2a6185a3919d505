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
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tvl::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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
      if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") || kv.starts_with("TVL_CORE_"))
        continue;
      env_s.push_back(kv);
    }
    env_s.push_back("TARVELLE_ROOT=" + root.string());
    env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  void SetUp() override {
    char t[] = "/tmp/corecmd.XXXXXX";
    root = ::mkdtemp(t);
  }
  void TearDown() override { fs::remove_all(root); }
  std::vector<std::string> Env(int http, int https) {
    return {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
            "TVL_CORE_HTTP_LISTEN=127.0.0.1:" + std::to_string(http),
            "TVL_CORE_HTTPS_LISTEN=127.0.0.1:" + std::to_string(https),
            "TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(admin)};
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
      {{"bogus"}, 1, "", "unknown command \"bogus\""},
      {{}, 1, "", "usage: tarvellecore"},
      {{"run", "--config", "/nonexistent.json"}, 1, "", "read configuration /nonexistent.json"},
      {{"run", "--port"}, 1, "", "run: unknown argument"},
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

}  // namespace
}  // namespace tvl::core
