// The tarveapt program itself: its command line (arguments, outputs, exit status)
// and its service, run as `make run` runs it, in a sandbox root against the local
// registry.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/stand_ins.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "common/web/testing/route_listing.h"
#include "tarveapt/testing/kup_testing.h"

// Runs the built tarveapt binary as a child process and judges it from outside, by its output,
// exit status, files and HTTP answers. Each test gets its own temporary root, passed in
// TARVELLE_ROOT, so commands within one test see each other's files and tests do not. One-shot
// commands run to their end with captured output, while the service is spawned directly, polled
// until it answers and then stopped with a signal. The update tests also share one local registry
// for the whole suite and reset its mode before each test.
extern char** environ;

namespace tvl::kup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Needs TARVELLE_BUILD_DIR in the environment of the tests.
std::string Binary() { return std::string(std::getenv("TARVELLE_BUILD_DIR")) + "/bin/tarveapt"; }

struct RunResult {
  std::string out, err;
  int status = -1;
};

// The environment of the program: this process's, with the root and `extra`.
std::vector<std::string> Env(const std::string& root, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // An inherited root is dropped, not just followed by a second entry: with the name listed
    // twice it would be unclear which one the program reads.
    if (!kv.starts_with("TARVELLE_ROOT=")) env.push_back(kv);
  }
  env.push_back("TARVELLE_ROOT=" + root);
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// Recovers the number from the error text, as the result carries no numeric status: "exit status
// 3" is cut 12 characters after the match, the length of the searched words, and gives 3. A
// failure whose text has no such words gives -1, which no test here expects.
int ExitStatus(const sutils::CmdOutput& r) {
  if (r.ok()) return 0;
  const std::string& t = r.status.error().Text();
  auto pos = t.find("exit status ");
  return pos == std::string::npos ? -1 : std::stoi(t.substr(pos + 12));
}

class CliTest : public ::testing::Test {
 protected:
  // The appliance's data folder exists (the language watcher watches it).
  CliTest() { fs::create_directories(root_.Path() + "/userdata/tarvelle"); }
  // Runs one command to its end in this test's root, with a limit of 60 seconds so that a hanging
  // program fails the test and does not block the run.
  RunResult Tarveapt(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    auto c = sutils::Cmd(Binary(), std::move(args));
    c.env = Env(root_.Path(), extra);
    auto r = sutils::RunCmdWithRes(sutils::WithTimeout(std::move(c), std::chrono::seconds(60)));
    return RunResult{r.out, r.err, ExitStatus(r)};
  }
  // Built before the constructor's body, which already uses its path. gtest makes a new fixture
  // for each test, so no test sees files left by another.
  testing::TempRoot root_;
};

TEST_F(CliTest, CommandTable) {
  // The short names must behave like the long ones: "i" like "install", "es" like "edit-sources"
  // and "rst" like "restart". No command, an unknown command and a command without its arguments
  // all print help on standard output, yet end with status 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // "" = anything
    std::string err_has;
  } cases[] = {
      {{}, 1, "Tarvelle软件包管理器", ""},
      {{"frobnicate"}, 1, "Tarvelle软件包管理器", ""},
      {{"--version"}, 0, "Tarvelle Apt version 0.1.1.0001", ""},
      {{"install"}, 1, "Install packages", ""},
      {{"i"}, 1, "Install packages", ""},
      {{"reinstall"}, 1, "Reinstall packages", ""},
      {{"update"}, 1, "Update packages", ""},
      {{"install", "/nonexistent.zip", "/nonexistent.json"}, 1, "", "error: 差分包不存在"},
      {{"edit-sources"}, 1, "", "error: implement me"},
      {{"es"}, 1, "", "error: implement me"},
      {{"restart"}, 0, "", ""},
      {{"rst"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto r = Tarveapt(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out_has.empty()) { EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out; }
    if (!c.err_has.empty()) { EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err; }
    // Status 1 without an expected error text marks a help row, such as "install" alone; there
    // standard error must be completely empty.
    if (c.err_has.empty() && c.status == 1) { EXPECT_EQ(r.err, "") << "the help alone, no text of its own"; }
  }
}

TEST_F(CliTest, InstallRefusesMissingOrBadInformation) {
  std::string dir = testing::MakeTempDir("cli-install");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // command runs. The package has to exist, as a missing one is refused with a message of its own.
  std::ofstream(dir + "/pkg.zip") << "zip";
  std::ofstream(dir + "/bad.json") << "{not json";
  // A folder in place of the information file exists but has no content to read, which must give a
  // third message, apart from missing and malformed.
  fs::create_directories(dir + "/info-dir");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"install", dir + "/pkg.zip"}, "error: 安装信息不存在\n"},
      {{"install", dir + "/pkg.zip", dir + "/missing.json"}, "error: 安装信息不存在\n"},
      {{"install", dir + "/pkg.zip", dir + "/bad.json"}, "error: 安装信息格式错误\n"},
      {{"install", dir + "/pkg.zip", dir + "/info-dir"}, "error: 安装信息内容错误\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Tarveapt(c.args);
    EXPECT_EQ(r.status, 1);
    // Compared as a whole, so any further line on standard error fails the test too.
    EXPECT_EQ(r.err, c.err);
  }
  fs::remove_all(dir);
}

// update and reinstall against the local registry.
class CliRegistryTest : public CliTest {
 protected:
  // The registry and the module folder are made once for the suite. release() hands the registry
  // over to the static pointer, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    reg_ = testing::LocalRegistry::Start().release();
    mods_ = new std::string(testing::MakeTempDir("cli-mods"));
    fs::create_directories(*mods_ + "/app");
    // The packed module's install script is a single "true", so it has nothing to fail on.
    std::ofstream(*mods_ + "/app/install.sh") << "true\n";
  }
  static void TearDownTestSuite() {
    delete reg_;
    fs::remove_all(*mods_);
    delete mods_;
  }
  // The registry outlives the single test, so a mode left behind, such as failing downloads, would
  // reach the next one without this reset.
  void SetUp() override { reg_->SetMode(json::object()); }
  // Offers one package that takes `module` from version `src` to 2.0.0, build 0002. It contains a
  // single module of the same name, filled from the shared folder.
  void Release(const std::string& module, const std::string& src) {
    reg_->Pack({{"releases",
                 {{{"moduleName", module},
                   {"srcModuleVersion", src},
                   {"latestVersion", "2.0.0"},
                   {"latestBuild", "0002"},
                   {"package", module + "-2.0.0.zip"},
                   {"modules",
                    {{{"id", 21},
                      {"name", module},
                      {"dir", *mods_ + "/app"},
                      {"version", "2.0.0"},
                      {"latestVersionBuild", "0002"},
                      {"restartLevel", 1}}}}}}}});
  }
  std::vector<std::string> RegistryEnv() {
    // The addresses are read at each call, so this works only after SetUpTestSuite has started the
    // registry.
    return {"REGISTRY_URL_ENV=" + reg_->BaseURL(), "KUP_CA_FILE=" + reg_->CAFile(),
            "KUP_OS_ADDR=127.0.0.1:" + std::to_string(testing::FreePort())};
  }
  static inline testing::LocalRegistry* reg_ = nullptr;
  static inline std::string* mods_ = nullptr;
};

TEST_F(CliRegistryTest, UpdateWaitsForTheBuildAndInstalls) {
  // No version file: the registry is asked with an empty source version.
  Release("photos", "");
  reg_->SetMode({{"api", {{"notReadyTimes", 2}}}});
  // Only the requests of the command below should be searched further down.
  reg_->ClearRequests();
  auto r = Tarveapt({"update", "-w", "photos"}, RegistryEnv());
  // Two "not ready" answers must not fail the command: with -w it asks again until the build is
  // there.
  EXPECT_EQ(r.status, 0) << r.err;
  // The download's progress line comes first.
  EXPECT_TRUE(r.out.ends_with("安装成功\n")) << r.out;
  size_t retries = 0;
  for (size_t p = r.err.find("升级包构建中,正在重试\n"); p != std::string::npos;
       p = r.err.find("升级包构建中,正在重试\n", p + 1))
    ++retries;
  // One line for each "not ready" answer, so two answers give exactly two lines before the install
  // goes on.
  EXPECT_EQ(retries, 2u) << r.err;
  bool asked_empty = false;
  for (const auto& q : reg_->Requests()) {
    std::string query = q.value("query", "");
    if (q.value("path", "").ends_with("/diff/latest") && query.find("moduleName=photos") != std::string::npos) {
      // The empty value can stand in the middle of the query, followed by "&", or at its end; both
      // forms count.
      asked_empty = asked_empty || query.find("srcModuleVersion=&") != std::string::npos ||
                    query.ends_with("srcModuleVersion=");
    }
  }
  EXPECT_TRUE(asked_empty);
  // The stored version is the release's version and build joined by a dot: 2.0.0 and 0002.
  EXPECT_EQ(root_.Read("/tarvelle/app/kup/photos/version"), "2.0.0.0002");

  // A module the registry has nothing newer for: nothing to do.
  r = Tarveapt({"update", "no-release"}, RegistryEnv());
  // Having nothing to install is a success, not an error.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "无需升级\n");
}

TEST_F(CliRegistryTest, BeingBuiltAndFailures) {
  Release("notes", "0.0.0");
  reg_->SetMode({{"api", {{"notReadyTimes", 100}}}});
  auto r = Tarveapt({"reinstall", "notes"}, RegistryEnv());
  EXPECT_EQ(r.status, 0);
  // Without -w the command reports the running build once and ends with status 0. The exact
  // comparison also rules out any retry line.
  EXPECT_EQ(r.err, "升级包构建中,请稍后重试\n");
  // The registry refuses: the command fails with status 1.
  reg_->SetMode({{"api", {{"code", "A00500"}, {"msg", "registry says no"}}}});
  r = Tarveapt({"reinstall", "notes"}, RegistryEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  // A failed install ends with status 1 (the package cannot be fetched).
  reg_->SetMode({{"download", {{"status", 404}, {"times", 1000}}}});
  r = Tarveapt({"reinstall", "notes"}, RegistryEnv());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
}

TEST_F(CliTest, RecoveryTwiceKeepsTheFirstId) {
  fs::create_directories(root_.Path() + "/tarvelle/app/frp");
  // The simulated relay client is put where the sandbox root expects the real one. copy_file
  // carries the permissions over as well, so an executable source stays executable.
  fs::copy_file(std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/frpc",
                root_.Path() + "/tarvelle/app/frp/frpc");
  auto r = Tarveapt({"recovery", "support-42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "开启支援模式: support-42\n");
  EXPECT_EQ(root_.Read("/tarvelle/app/frp/support.mode"), "support-42");
  // The relay client outlives the command (started under nohup).
  json start;
  // The command may return before the client it started has written its log, so the file is read
  // again until a start event shows up.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::ifstream in(root_.Path() + "/sim/frpc.log");
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions: a line that is only half written yields a discarded value and
      // is skipped until the next round.
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["event"] == "start") start = j;
    }
    return !start.is_null();
  }));
  pid_t pid = start["pid"];
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the relay client ended with the command";
  auto again = Tarveapt({"recovery", "other"});
  EXPECT_EQ(again.status, 0);
  // The second call succeeds but prints nothing, and the id on disk stays the first one.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(root_.Read("/tarvelle/app/frp/support.mode"), "support-42");
  ::kill(pid, SIGTERM);
}

// The service as `make run` starts it: `tarveapt server` on 127.0.0.1.
class ServerProgram : public ::testing::Test {
 protected:
  ServerProgram() { fs::create_directories(root_.Path() + "/userdata/tarvelle"); }
  // Spawns the service directly because it keeps running: the test needs its pid to signal it and
  // to collect its exit status. The registry address points to port 1, where nothing is expected
  // to answer.
  void Start(int port) {
    std::vector<std::string> env = Env(root_.Path(), {"KUP_LISTEN=127.0.0.1:" + std::to_string(port),
                                                      "KUP_OS_ADDR=127.0.0.1:" + std::to_string(testing::FreePort()),
                                                      "REGISTRY_URL_ENV=https://127.0.0.1:1"});
    sutils::testing::AddStandInEndpoints(env, root_.Path());
    std::vector<std::string> argv_s{Binary(), "server"};
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The pointers below refer to the strings of this copy, so it must be complete before they are
    // taken and must not change until the spawn returns.
    env_ = env;
    for (auto& s : env_) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, 0 on success, and does not report through
    // errno.
    ASSERT_EQ(posix_spawn(&pid_, argv_s[0].c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  void TearDown() override {
    // Both conditions matter. kill with -1, the value before a successful start, would signal
    // every process the user may reach, and a pid already collected by WaitExit may belong to
    // another process.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The root's stand-ins (its local registry) end with it.
    sutils::testing::EndProcessesOfRoot(root_.Path());
  }
  // The exit status within `limit`, or -1.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG returns at once while the child still runs, which lets the loop keep its own
      // deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal becomes 128 plus its number, so an unhandled SIGTERM would read 143.
        // An expected 0 after SIGTERM thus proves that the service ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // The HTTP status of the answer; 0 when none came.
  int Status(int port, const std::string& method, const std::string& path) {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto r = client_.Do(std::move(req));
    return r ? (*r)->Status() : 0;
  }
  // Gives null both when no answer came and when the body is not JSON, so polling for a value that
  // is not null waits for a real answer.
  json Call(int port, const std::string& method, const std::string& path) {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto r = client_.Do(std::move(req));
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j ? *j : json();
  }

  testing::TempRoot root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool exited_ = false;
  web::Client client_;
};

TEST_F(ServerProgram, RoutesAnswerInTheRequestLanguageAndSigtermEndsIt) {
  // The serial number of this root; the requests with SN-2 below must be refused because they
  // differ from it.
  root_.Write("/oem/tarvelle-sn", "SN-1");
  root_.Write("/tarvelle-mode", "3");
  int port = testing::FreePort();
  Start(port);
  // The spawn returns long before the listener is open, so the test asks repeatedly, for up to 30
  // seconds.
  ASSERT_TRUE(testing::WaitFor([&] { return !Call(port, "GET", "/tarvelle/support/mode").is_null(); },
                               std::chrono::seconds(30)));
  // The outcome is read from the code in the JSON body; the HTTP status is not looked at in this
  // table.
  struct Case {
    const char* method;
    std::string path;
    std::string code;
    std::string msg;  // "" = any
  } cases[] = {
      {"GET", "/tarvelle/support/mode", "A00200", "ok"},
      {"POST", "/tarvelle/support/mode/enable?sn=SN-2&lang=en-US", "A00500", "The serial number does not match"},
      {"POST", "/tarvelle/support/mode/enable?sn=SN-2&lang=de-DE", "A00500", ""},
      {"POST", "/tarvelle/hard/reset?sn=x&lang=zh-CN", "A00500", ""},
      {"POST", "/tarvelle/manual/exec/update?lang=en-US", "A00500", "The update package is not ready"},
      {"GET", "/tarvelle/installing", "A00200", ""},
      {"GET", "/kup/system/tarvelle/work/mode", "A00200", "ok"},
      {"POST", "/app/update/check?appName=../etc", "A00500", ""},
  };
  std::string de_msg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto j = Call(port, c.method, c.path);
    EXPECT_EQ(j["code"], c.code) << j.dump();
    if (!c.msg.empty()) { EXPECT_EQ(j["msg"], c.msg); }
    if (c.path.find("de-DE") != std::string::npos) de_msg = j["msg"];
  }
  EXPECT_FALSE(de_msg.empty());
  // The German text is not fixed here: it only has to exist and differ from the English one for
  // the same refusal, which shows that the language parameter had an effect.
  EXPECT_NE(de_msg, "The serial number does not match");
  EXPECT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(std::chrono::seconds(15)), 0);
}

// "tarveapt --print-routes" lists the service's table without starting it, every line
// leading to its registration; the started service answers a sample of every group
// (the first GET of each, by the path's first segment) through its route, where a path
// that is not listed gets the empty not-found answer. The shutdown route is never
// asked: it powers the machine off.
TEST_F(ServerProgram, PrintedRoutesAreTheOnesTheServiceAnswers) {
  auto c = sutils::Cmd(Binary(), {"--print-routes"});
  c.env = Env(root_.Path(), {});
  auto listed = sutils::RunCmdWithRes(sutils::WithTimeout(std::move(c), std::chrono::seconds(60)));
  ASSERT_TRUE(listed.ok()) << listed.err;
  auto routes = web::testing::ParseRouteListing(listed.out);
  // A listing that is empty or nearly so would let the loop below pass without checking anything.
  ASSERT_GT(routes.size(), 10u) << listed.out;
  std::map<std::string, web::RouteInfo> sample;
  bool support_mode = false;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_TRUE(r.file.starts_with("tarveapt/")) << "the registration's own line: " << r.file;
    // The listed line number must lie within the named source file, so the file needs at least
    // that many lines.
    EXPECT_GE(web::testing::SourceLines(r.file), r.line) << r.file;
    EXPECT_GT(r.line, 0u);
    support_mode = support_mode || (r.method == "GET" && r.path == "/tarvelle/support/mode");
    if (r.method != "GET" || r.path == "/kup/system/shutdown") continue;
    // The key is the path up to its second slash: "/tarvelle/support/mode" gives "/tarvelle".
    // emplace leaves an existing key alone, so the first GET of each group stays.
    sample.emplace(r.path.substr(0, r.path.find('/', 1)), r);
  }
  EXPECT_TRUE(support_mode);
  ASSERT_GE(sample.size(), 2u);

  root_.Write("/tarvelle-mode", "3");
  int port = testing::FreePort();
  Start(port);
  ASSERT_TRUE(testing::WaitFor([&] { return Status(port, "GET", "/tarvelle/support/mode") == 200; },
                               std::chrono::seconds(30)));
  for (const auto& [group, r] : sample) {
    SCOPED_TRACE(group + ": " + r.method + " " + r.path + " (" + r.file + ":" + std::to_string(r.line) + ")");
    const int status = Status(port, r.method, web::testing::TargetOf(r.path));
    EXPECT_GT(status, 0);
    // Any other status will do, an error included, since it shows that a route took the request.
    // The unlisted path below is the counterpart that must give 404.
    EXPECT_NE(status, 404);
  }
  EXPECT_EQ(Status(port, "GET", "/tarvelle/not/listed"), 404);
  EXPECT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(std::chrono::seconds(15)), 0);
}

TEST_F(ServerProgram, AListenerThatCannotOpenEndsTheService) {
  // Hold the port with a listener of the test.
  web::ServerOptions opts;
  auto holder = std::make_unique<web::Server>(std::make_shared<web::App>(), opts);
  // Port 0 lets the system choose a free port, and Listen returns the one it got.
  auto p = holder->Listen("127.0.0.1", 0);
  ASSERT_TRUE(p.has_value());
  holder->Start();
  Start(*p);
  // Status 1 means that the service gave up by itself; an end by a signal would read above 128.
  EXPECT_EQ(WaitExit(std::chrono::seconds(30)), 1);
  // The holder must keep the port until the service has ended, or a late attempt to listen could
  // succeed.
  holder->Shutdown(std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace tvl::kup
