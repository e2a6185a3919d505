// The SFTP server of the "sftp" share type, spoken to by OpenSSH's own sftp (the
// password from sshpass) and by libssh's client, on a loopback port of its own, with the
// logins of the share type's table and the folders in a sandbox root.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/internal/application/fs-share/sftp.h"
#include "core/modules/tvlcore/internal/application/fs-share/sftp_handler.h"
#include "core/modules/tvlcore/internal/application/fs-share/sftp_server.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/sftp_client.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The first and third values reappear in the sandbox paths: the folders of ann lie below
// home/ann/main, those of bob below home/bob/main.
const UGN kAnn{"ann", "", "main"};
const UGN kBob{"bob", "", "main"};

// A file that cannot be opened reads as "", so comparing the result with non-empty text also
// proves that the file exists.
std::string FileText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders and replaces old content. The stream is a temporary, destroyed at the
// end of its statement, so the text is flushed and closed before the server or a client looks at
// the file.
void Write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A host key as the device keeps its TLS key: RSA in PKCS#1 PEM form.
void MakeHostKey(const stdfs::path& p) {
  // ASSERT_* returns from this helper alone, so a failed key generation does not stop SetUp;
  // googletest then skips the test body because a fatal failure was recorded.
  stdfs::create_directories(p.parent_path());
  // OpenSSL 3 writes PKCS#8 ("BEGIN PRIVATE KEY") unless given -traditional. The header check
  // below catches a tool that ignored the flag.
  auto r = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("openssl", {"genrsa", "-traditional", "-out", p.string(), "2048"}), 60s));
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_NE(FileText(p).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
}

// Leaves `check` unset: callers that expect logins must fill it in before Start. Port 0 lets the
// kernel pick a free port, which is then read back through Port().
SftpServerOptions Options(std::string key, int port) {
  SftpServerOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.host_key = std::move(key);
  o.login_grace = 20s;
  return o;
}

struct SftpRun {
  bool ok = false;
  std::string out;  // standard output and error together
};

// Gives each test a directory, key, store and running server of its own. SFTP::Instance() is
// shared by the whole process, so its login table has to be reloaded from this test's store before
// logins are tried.
class SftpServerTest : public ::testing::Test {
 protected:
  // The order matters: the sandbox root and the share environment are in place before the logins
  // are loaded, and the key file exists before the server starts.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char t[] = "/tmp/sftp-test.XXXXXX";
    dir_ = ::mkdtemp(t);
    root_ = dir_ / "root";
    scope_ = std::make_unique<sutils::ScopedRoot>(root_.string());
    ShareEnv env;
    // The fixture keeps its own reference to the store, so a test can change users later and
    // decide when a reload picks them up.
    env.store = store_;
    env_ = std::make_unique<ScopedShareEnv>(std::move(env));
    // This is where ann's share path ends up: /ufi/pool-raw/syspool/films for ann is
    // home/ann/main/syspool/films below the sandbox root.
    ann_ = root_ / "home/ann/main/syspool/films";
    stdfs::create_directories(ann_);
    stdfs::create_directories(root_ / "home/bob/main/syspool");
    MakeHostKey(key_ = dir_ / "key.pem");
    // The last value is the enabled flag. Ann's login gets a subfolder of the pool, which leaves
    // room for files beside it that must stay out of reach; bob's gets his pool folder itself.
    Put({"sftp", kAnn, "ann.001", "318274", "/ufi/pool-raw/syspool/films", nullptr, true});
    Put({"sftp", kBob, "bob.001", "774411", "/ufi/pool-raw/syspool", nullptr, true});
    // The login table is a snapshot taken by the reload, so it has to follow the Put calls.
    ASSERT_TRUE(SFTP::Instance().ReloadSrv());
    StartServer();
  }
  // googletest calls this even when SetUp failed, hence the null check. The server goes first,
  // because its callbacks use this fixture and the login table, and its sessions work below the
  // sandbox root.
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    env_.reset();
    scope_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    stdfs::remove_all(dir_, ec);
  }

  void Put(const Vuser& v) { ASSERT_TRUE(store_->Put(v)); }

  // Starts a server with the fixture's clock in place of real time, so that lock-out periods can
  // be skipped. Tests needing other options stop this server and put their own into server_, which
  // TearDown then stops.
  void StartServer() {
    SftpServerOptions o = Options(key_.string(), 0);
    // Logins() is fetched anew at each attempt, so a reload takes effect on the running server.
    o.check = [](const std::string& u, const std::string& p) { return SFTP::Instance().Logins().Check(u, p); };
    o.now_ms = [this] { return now_ms_.load(); };
    server_ = std::make_unique<SftpServer>(std::move(o));
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().msg;
    ASSERT_GT(server_->Port(), 0);
  }

  // OpenSSH's sftp with a batch of commands (a leading "-" lets a command fail).
  SftpRun Sftp(const std::string& user, const std::string& password, const std::vector<std::string>& batch,
               const stdfs::path& cwd = {}) {
    // The counter is raised before use, so a test's first run writes batch-1; the test of ".."
    // uploads that very file by name.
    stdfs::path file = dir_ / fmt::format("batch-{}", ++batches_);
    std::string text;
    // In batch mode sftp stops at the first failing command without a leading "-" and exits with
    // an error. An ok run therefore means that all unprefixed commands succeeded.
    for (const auto& l : batch) text += l + "\n";
    Write(file, text);
    // Relative local names in a batch resolve against the working directory, dir_ by default. That
    // is why downloads are looked for there.
    auto r = testing::RunOpenSshSftp(server_->Port(), user, password, file.string(),
                                     cwd.empty() ? dir_.string() : cwd.string());
    return {r.ok(), r.out + r.err};
  }

  stdfs::path dir_, root_, ann_, key_;
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::unique_ptr<sutils::ScopedRoot> scope_;
  std::unique_ptr<ScopedShareEnv> env_;
  std::unique_ptr<SftpServer> server_;
  // Milliseconds, moved by the tests alone. Atomic because the server reads it from its own
  // threads while the test thread advances it.
  std::atomic<int64_t> now_ms_{1'000'000};
  int batches_ = 0;
};

// A libssh client of the test's own: session, password login, and what it asks for.
class Client {
 public:
  // Keeps the machine's ssh configuration and known hosts out of the test; the host key is new for
  // each test, so a remembered one could never match.
  explicit Client(int port) : s_(ssh_new()) {
    bool no = false;
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    unsigned int p = static_cast<unsigned int>(port);
    // libssh takes the port through an unsigned int pointer and the timeout, in seconds, through a
    // long pointer. Other types here would be misread without a compile error.
    ssh_options_set(s_, SSH_OPTIONS_PORT, &p);
    long timeout = 20;
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  }
  // The SFTP session runs on a channel of the SSH session, so it has to be freed before that
  // session is disconnected and freed.
  ~Client() {
    if (sftp_) sftp_free(sftp_);
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  // The user is set before connecting, and the null name makes libssh use that option. False
  // covers a failed connection as well as a refused password, so a caller cannot tell them apart
  // from the result.
  bool Login(const char* user, const char* password) {
    ssh_options_set(s_, SSH_OPTIONS_USER, user);
    if (ssh_connect(s_) != SSH_OK) return false;
    return ssh_userauth_password(s_, nullptr, password) == SSH_AUTH_SUCCESS;
  }
  // The client keeps ownership of the returned session. sftp_ is stored before the init, so the
  // destructor also frees one whose init failed. Call this once per client: a second call would
  // overwrite the pointer to the first session.
  sftp_session Sftp() {
    sftp_ = sftp_new(s_);
    if (sftp_ == nullptr || sftp_init(sftp_) != SSH_OK) return nullptr;
    return sftp_;
  }
  ssh_session session() { return s_; }

 private:
  ssh_session s_;
  sftp_session sftp_ = nullptr;
};

// ---- Logins ----

TEST_F(SftpServerTest, ALoginSeesItsFolderAsRootAndDotDotStaysThere) {
  Write(ann_ / "a.txt", "films of ann");
  Write(root_ / "home/ann/main/syspool/secret.txt", "beside the folder");
  // The "cd" commands have no "-", so climbing above "/" has to succeed and stay at "/", not fail.
  // The two prefixed downloads may fail; the checks for local files below show that they brought
  // nothing.
  auto r = Sftp("ann.001", "318274",
                {"pwd", "cd ..", "cd ../../..", "pwd", "ls -1", "get a.txt got-a.txt", "-get ../secret.txt got-s.txt",
                 "-get /../../secret.txt got-s2.txt", "put " + (dir_ / "batch-1").string() + " ../../up.txt"});
  ASSERT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find("Remote working directory: /\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Remote working directory: /home"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a.txt"), std::string::npos);
  EXPECT_EQ(FileText(dir_ / "got-a.txt"), "films of ann");
  EXPECT_FALSE(stdfs::exists(dir_ / "got-s.txt"));
  EXPECT_FALSE(stdfs::exists(dir_ / "got-s2.txt"));
  // The upload above "/" landed in the folder itself.
  EXPECT_TRUE(stdfs::exists(ann_ / "up.txt"));
  EXPECT_FALSE(stdfs::exists(root_ / "home/ann/up.txt"));
}

TEST_F(SftpServerTest, LinksLeadingOutOfTheFolderAreNeitherReadNorWritten) {
  Write(root_ / "home/ann/main/syspool/outside.txt", "not for the login");
  Write(ann_ / "inside.txt", "inside");
  Write(dir_ / "new.txt", "written through a link");
  // Three ways out: an absolute link, a relative one, and a folder link whose target is the
  // parent. The fourth link, "in", stays inside the folder and has to keep working, which rules
  // out a server that simply refuses all links.
  stdfs::create_symlink(root_ / "home/ann/main/syspool/outside.txt", ann_ / "abs-out");
  stdfs::create_symlink("../outside.txt", ann_ / "rel-out");
  stdfs::create_directory_symlink("..", ann_ / "up");
  stdfs::create_symlink("inside.txt", ann_ / "in");
  // The leading "-" hides whether the escaping commands failed, so the proof is in the files: no
  // download appears and outside.txt keeps its text. The last two commands are unprefixed and must
  // succeed.
  auto r = Sftp("ann.001", "318274",
                {"-get abs-out got-1", "-get rel-out got-2", "-get up/outside.txt got-3", "-put new.txt rel-out",
                 "-put new.txt up/outside.txt", "get in got-in", "put new.txt in"});
  ASSERT_TRUE(r.ok) << r.out;
  for (const char* f : {"got-1", "got-2", "got-3"}) EXPECT_FALSE(stdfs::exists(dir_ / f)) << f;
  EXPECT_EQ(FileText(root_ / "home/ann/main/syspool/outside.txt"), "not for the login");
  EXPECT_EQ(FileText(dir_ / "got-in"), "inside");
  EXPECT_EQ(FileText(ann_ / "inside.txt"), "written through a link");
}

TEST_F(SftpServerTest, WrongPasswordsAndUnknownLoginsAreRefused) {
  // Near misses of 318274: last digit changed, one digit short, one digit too many. Then a right
  // password under an unknown name, and ann's password under bob's login.
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"ann.001", "318275"}, {"ann.001", "31827"}, {"ann.001", "3182744"}, {"nobody", "318274"},
               {"bob.001", "318274"}};
  for (const auto& c : cases) {
    auto r = Sftp(c.user, c.password, {"pwd"});
    EXPECT_FALSE(r.ok) << c.user << " " << c.password;
    // Without this, a login that was accepted and then failed on its command would look like a
    // refused one.
    EXPECT_EQ(r.out.find("Remote working directory"), std::string::npos) << r.out;
  }
  auto check = SFTP::Instance().Logins().Check("nobody", "318274");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().msg, "user not found: \"nobody\"");
  // The message for a wrong password has to name the login but must not repeat the password that
  // was tried.
  check = SFTP::Instance().Logins().Check("ann.001", "999999");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().msg.find("999999"), std::string::npos);
  EXPECT_NE(check.error().msg.find("\"ann.001\""), std::string::npos);
}

TEST_F(SftpServerTest, ReloadsChangeLoginsButNotOpenSessions) {
  // A session opened before the user is disabled keeps its folder.
  Write(ann_ / "kept.txt", "still here");
  // Held by pointer so that the session can be closed in the middle of the test, before the new
  // logins are tried.
  auto open = std::make_unique<Client>(server_->Port());
  ASSERT_TRUE(open->Login("ann.001", "318274"));
  sftp_session s = open->Sftp();
  ASSERT_NE(s, nullptr);
  // Disabled, then deleted: refused as unknown after each reload.
  Put({"sftp", kAnn, "ann.001", "318274", "/ufi/pool-raw/syspool/films", nullptr, false});
  ASSERT_TRUE(SFTP::Instance().ReloadSrv());
  // The request comes after the reload that dropped the login: sessions already open do not
  // consult the table again. The size of 10 is the length of "still here".
  sftp_attributes kept = sftp_stat(s, "/kept.txt");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size, 10u);
  sftp_attributes_free(kept);
  open.reset();
  EXPECT_FALSE(Sftp("ann.001", "318274", {"pwd"}).ok);
  EXPECT_EQ(SFTP::Instance().Logins().Check("ann.001", "318274").error().msg, "user not found: \"ann.001\"");
  ASSERT_TRUE(store_->Delete("ann.001"));
  ASSERT_TRUE(SFTP::Instance().ReloadSrv());
  EXPECT_EQ(SFTP::Instance().Logins().Check("ann.001", "318274").error().msg, "user not found: \"ann.001\"");
  // A user created after start-up logs in once the type is reloaded; a user of another
  // share type never does.
  Put({"sftp", kAnn, "ann.002", "555111", "/ufi/pool-raw/syspool/films", nullptr, true});
  Put({"ftp", kAnn, "ann.003", "555222", "/ufi/pool-raw/syspool/films", nullptr, true});
  // The user is in the store but not yet in the table, so the login fails here and works after the
  // reload.
  EXPECT_FALSE(Sftp("ann.002", "555111", {"pwd"}).ok);
  ASSERT_TRUE(SFTP::Instance().ReloadSrv());
  EXPECT_TRUE(Sftp("ann.002", "555111", {"pwd"}).ok);
  EXPECT_FALSE(Sftp("ann.003", "555222", {"pwd"}).ok);
}

TEST_F(SftpServerTest, OnlyTheSftpSubsystemIsServed) {
  Client c(server_->Port());
  ASSERT_TRUE(c.Login("ann.001", "318274")) << ssh_get_error(c.session());
  // All requests go to one open channel. Each must be refused without closing it, since the sftp
  // request at the end still needs that channel.
  struct Case {
    const char* what;
    std::function<int(ssh_channel)> ask;
  } cases[] = {
      {"shell", [](ssh_channel ch) { return ssh_channel_request_shell(ch); }},
      {"exec", [](ssh_channel ch) { return ssh_channel_request_exec(ch, "id"); }},
      {"pty", [](ssh_channel ch) { return ssh_channel_request_pty(ch); }},
      {"env", [](ssh_channel ch) { return ssh_channel_request_env(ch, "LANG", "C"); }},
      {"another subsystem", [](ssh_channel ch) { return ssh_channel_request_subsystem(ch, "netconf"); }},
  };
  ssh_channel ch = ssh_channel_new(c.session());
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(c.session());
  for (const auto& k : cases) EXPECT_NE(k.ask(ch), SSH_OK) << k.what;
  // Port forwarding, either way, and a second session channel.
  ssh_channel fwd = ssh_channel_new(c.session());
  // The target is the test server's own port, where something surely listens, so a failure means
  // that forwarding was refused and not that nobody answered.
  EXPECT_NE(ssh_channel_open_forward(fwd, "127.0.0.1", server_->Port(), "127.0.0.1", 5555), SSH_OK);
  ssh_channel_free(fwd);
  EXPECT_NE(ssh_channel_listen_forward(c.session(), "127.0.0.1", 0, nullptr), SSH_OK);
  ssh_channel second = ssh_channel_new(c.session());
  // The first channel is still open at this point, so this shows a limit of one session channel
  // per connection.
  EXPECT_NE(ssh_channel_open_session(second), SSH_OK);
  ssh_channel_free(second);
  // The sftp subsystem on the first channel still works.
  EXPECT_EQ(ssh_channel_request_subsystem(ch, "sftp"), SSH_OK);
  ssh_channel_free(ch);
}

TEST_F(SftpServerTest, AnIdleSessionOutlivesTheLoginGraceTime) {
  server_->Stop();
  SftpServerOptions o = Options(key_.string(), 0);
  o.check = [](const std::string& u, const std::string& p) { return SFTP::Instance().Logins().Check(u, p); };
  // Short enough for the test to outwait in real time: the sleep below is 2.5 s against a grace of
  // 1 s. The grace time may end connections that have not logged in, but not this session.
  o.login_grace = 1s;
  server_ = std::make_unique<SftpServer>(std::move(o));
  ASSERT_TRUE(server_->Start());
  Write(ann_ / "a.txt", "a");
  Client c(server_->Port());
  ASSERT_TRUE(c.Login("ann.001", "318274"));
  sftp_session s = c.Sftp();
  ASSERT_NE(s, nullptr);
  std::this_thread::sleep_for(2500ms);
  sftp_attributes a = sftp_stat(s, "/a.txt");
  ASSERT_NE(a, nullptr) << ssh_get_error(c.session());
  EXPECT_EQ(a->size, 1u);
  sftp_attributes_free(a);
}

TEST_F(SftpServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  server_->Stop();
  SftpServerOptions o = Options(key_.string(), 0);
  o.check = [](const std::string& u, const std::string& p) { return SFTP::Instance().Logins().Check(u, p); };
  o.max_connections = 1;
  server_ = std::make_unique<SftpServer>(std::move(o));
  ASSERT_TRUE(server_->Start());
  {
    // Both clients live in this block, so the first still holds the single place when the second
    // tries. Leaving the block disconnects them.
    Client first(server_->Port());
    ASSERT_TRUE(first.Login("ann.001", "318274"));
    Client second(server_->Port());
    EXPECT_FALSE(second.Login("ann.001", "318274"));
  }
  // Once the first has gone its thread is free again (it ends within moments).
  bool in = false;
  // The server notices the disconnect on its own thread, so a single attempt could come too early.
  // This tries again every 100 ms for up to 10 s and stops at the first success.
  for (auto end = std::chrono::steady_clock::now() + 10s; !in && std::chrono::steady_clock::now() < end;) {
    Client again(server_->Port());
    in = again.Login("ann.001", "318274");
    if (!in) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(in);
}

// ---- File operations ----

TEST_F(SftpServerTest, FileOperationsThroughOpenSSH) {
  Write(ann_ / "long.txt", std::string(5000, 'x'));
  Write(dir_ / "short.txt", "short");
  Write(ann_ / "full/inner.txt", "kept");
  Write(ann_ / "gone.txt", "bye");
  Write(ann_ / "one.txt", "one");
  Write(ann_ / "two.txt", "two");
  Write(ann_ / "three.txt", "three");
  stdfs::create_directories(ann_ / "empty");
  // The cases share one folder and run in order: the upload to made/ needs the mkdir before it,
  // and the chmod needs one.txt to have survived the refused rename. Each has its own sftp run, so
  // `ok` speaks for a single command.
  struct Case {
    std::string command;
    bool ok;
    std::function<void()> then;
  } cases[] = {
      {"put short.txt long.txt", true, [&] { EXPECT_EQ(FileText(ann_ / "long.txt"), "short"); }},
      {"mkdir made", true,
       [&] {
         ASSERT_TRUE(stdfs::is_directory(ann_ / "made"));
         // New folders get a fixed mode; the libssh test below asks for 0700 and also ends with
         // 0755.
         EXPECT_EQ(stdfs::status(ann_ / "made").permissions(), static_cast<stdfs::perms>(0755));
       }},
      {"put short.txt made/new.txt", true,
       [&] { EXPECT_EQ(stdfs::status(ann_ / "made/new.txt").permissions(), static_cast<stdfs::perms>(0664)); }},
      {"rmdir full", false, [&] { EXPECT_EQ(FileText(ann_ / "full/inner.txt"), "kept"); }},
      {"rmdir empty", true, [&] { EXPECT_FALSE(stdfs::exists(ann_ / "empty")); }},
      {"rm gone.txt", true, [&] { EXPECT_FALSE(stdfs::exists(ann_ / "gone.txt")); }},
      {"rename one.txt two.txt", false,
       [&] {
         // A rename onto an existing name is refused instead of replacing the target, so both
         // files must keep their own text.
         EXPECT_EQ(FileText(ann_ / "one.txt"), "one");
         EXPECT_EQ(FileText(ann_ / "two.txt"), "two");
       }},
      {"rename three.txt four.txt", true,
       [&] {
         EXPECT_FALSE(stdfs::exists(ann_ / "three.txt"));
         EXPECT_EQ(FileText(ann_ / "four.txt"), "three");
       }},
      {"chmod 600 one.txt", true,
       [&] { EXPECT_EQ(stdfs::status(ann_ / "one.txt").permissions(), static_cast<stdfs::perms>(0600)); }},
      {"get missing.txt", false, [] {}},
  };
  for (const auto& c : cases) {
    auto r = Sftp("ann.001", "318274", {c.command});
    EXPECT_EQ(r.ok, c.ok) << c.command << "\n" << r.out;
    c.then();
  }
}

TEST_F(SftpServerTest, ListingsLongerThanOneWindowCompleteAndInOrder) {
  std::vector<std::string> want;
  for (int i = 0; i < 345; ++i) {
    // Zero-padding makes name order equal to number order: f0009 comes before f0010.
    want.push_back(fmt::format("f{:04}", i));
    Write(ann_ / "many" / want.back(), "");
  }
  // -f turns off sorting in the client, so the order in the output is the one the server sent.
  auto r = Sftp("ann.001", "318274", {"ls -1 -f many"});
  ASSERT_TRUE(r.ok) << r.out;
  std::vector<std::string> got;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // In batch mode sftp echoes its commands behind the prompt; those lines are not names. The
    // others read like "many/f0000" and are cut down to what follows the last slash.
    if (line.starts_with("sftp>")) continue;
    auto slash = line.rfind('/');
    got.push_back(line.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  EXPECT_EQ(got, want) << r.out;
}

TEST_F(SftpServerTest, RequestsOnlyLibsshsClientMakes) {
  // Each character is its own offset in hex, so reads are easy to check: offset 10 gives "abcd"
  // and offset 3 gives "34". Offset 16 is the end of the file, where a read returns 0 bytes and no
  // error.
  Write(ann_ / "data.txt", "0123456789abcdef");
  Write(ann_ / "perm.txt", "123456789");
  ::chmod((ann_ / "perm.txt").c_str(), 0644);
  stdfs::create_directories(ann_ / "folder");
  stdfs::create_symlink("data.txt", ann_ / "link");
  Client c(server_->Port());
  ASSERT_TRUE(c.Login("ann.001", "318274"));
  sftp_session s = c.Sftp();
  ASSERT_NE(s, nullptr) << ssh_get_error(c.session());

  // Reads at offsets.
  sftp_file f = sftp_open(s, "/data.txt", O_RDONLY, 0);
  ASSERT_NE(f, nullptr);
  char buf[8] = {0};
  ASSERT_EQ(sftp_seek64(f, 10), 0);
  EXPECT_EQ(sftp_read(f, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  ASSERT_EQ(sftp_seek64(f, 3), 0);
  EXPECT_EQ(sftp_read(f, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "34");
  ASSERT_EQ(sftp_seek64(f, 16), 0);
  EXPECT_EQ(sftp_read(f, buf, 4), 0);
  sftp_close(f);

  // Setstat with size and permissions: only the size counts.
  sftp_attributes_struct a{};
  // The flags say which fields count. Size 3 cuts "123456789" to "123", while the mode sent along
  // with it is ignored and stays 0644. A chmod sent without a size does take effect, as the
  // OpenSSH test shows.
  a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS;
  a.size = 3;
  a.permissions = 0600;
  EXPECT_EQ(sftp_setstat(s, "/perm.txt", &a), 0) << ssh_get_error(c.session());
  EXPECT_EQ(FileText(ann_ / "perm.txt"), "123");
  EXPECT_EQ(stdfs::status(ann_ / "perm.txt").permissions(), static_cast<stdfs::perms>(0644));
  // Times.
  a.flags = SSH_FILEXFER_ATTR_ACMODTIME;
  // The size and mode of the earlier request are still in the struct, but the flags now name just
  // the times.
  a.atime = 1'600'000'000;
  a.mtime = 1'500'000'000;
  EXPECT_EQ(sftp_setstat(s, "/perm.txt", &a), 0);
  struct stat st {};
  ASSERT_EQ(::stat((ann_ / "perm.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'500'000'000);
  // Setstat on a folder fails as its opening for writing does.
  a.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
  a.permissions = 0700;
  EXPECT_NE(sftp_setstat(s, "/folder", &a), 0);
  // The folder was made by the test itself, so 0755 relies on the test running with a umask of
  // 022.
  EXPECT_EQ(stdfs::status(ann_ / "folder").permissions(), static_cast<stdfs::perms>(0755));

  // Mkdir makes the parents too.
  EXPECT_EQ(sftp_mkdir(s, "/deep/er/est", 0700), 0);
  EXPECT_TRUE(stdfs::is_directory(ann_ / "deep/er/est"));
  EXPECT_EQ(stdfs::status(ann_ / "deep/er/est").permissions(), static_cast<stdfs::perms>(0755));

  // Readlink: unsupported.
  EXPECT_EQ(sftp_readlink(s, "/link"), nullptr);
  // A null result could stand for any failure; the status code tells an unsupported request from a
  // missing link. It belongs to the latest request, so it is read before another is sent.
  EXPECT_EQ(sftp_get_error(s), SSH_FX_OP_UNSUPPORTED);

  // Stat of a file, the root and a path above it.
  sftp_attributes at = sftp_stat(s, "/data.txt");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->size, 16u);
  EXPECT_TRUE(S_ISREG(at->permissions));
  sftp_attributes_free(at);
  // ".." at the root stays at the root, so this path names the login's folder and not one above
  // it.
  at = sftp_stat(s, "/../..");
  ASSERT_NE(at, nullptr);
  EXPECT_TRUE(S_ISDIR(at->permissions));
  sftp_attributes_free(at);
}

// The handler below the protocol: the open flags, the methods it does not know.
TEST_F(SftpServerTest, OpenFlagsAndUnknownMethods) {
  // Takes a path as seen below the sandbox root, so "/f.txt" here is the file that the test writes
  // as ann_ / "f.txt".
  RootHandler h("/home/ann/main/syspool/films");
  struct Case {
    const char* name;
    bool write;  // Filewrite, else Fileread
    uint32_t pflags;
    bool ok;
    std::string content_after;
  } cases[] = {
      {"read without the read flag", false, kPFlagWrite, false, "content"},
      {"read", false, kPFlagRead, true, "content"},
      {"write without the write flag", true, kPFlagRead, false, "content"},
      {"write keeps the content", true, kPFlagWrite | kPFlagCreat, true, "content"},
      {"exclusive creation of an existing file", true, kPFlagWrite | kPFlagCreat | kPFlagExcl, false, "content"},
      {"truncation", true, kPFlagWrite | kPFlagTrunc, true, ""},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, because the truncation case empties it and the others expect
    // the full text.
    Write(ann_ / "f.txt", "content");
    SftpRequest r;
    r.method = c.write ? "Put" : "Get";
    r.path = "/f.txt";
    r.pflags = c.pflags;
    auto f = c.write ? h.Filewrite(r) : h.Fileread(r);
    EXPECT_EQ(f.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Two reasons for failure are told apart. A missing read or write flag gives the
      // invalid-request error; exclusive creation has the right flags and fails because the file
      // exists, which must give another error.
      const bool flag_missing = c.pflags != (kPFlagWrite | kPFlagCreat | kPFlagExcl);
      EXPECT_EQ(f.error().msg == kSftpErrInvalid, flag_missing) << c.name;
    }
    // Nothing is written before closing, so any change of the content comes from the open flags
    // alone.
    if (f) (void)(*f)->Close();
    EXPECT_EQ(FileText(ann_ / "f.txt"), c.content_after) << c.name;
  }
  SftpRequest r;
  r.path = "/f.txt";
  for (const char* m : {"Symlink", "Link", "PosixRename", ""}) {
    r.method = m;
    auto st = h.Filecmd(r);
    ASSERT_FALSE(st) << m;
    EXPECT_EQ(st.error().msg, kSftpErrUnsupported);
  }
  // This is the handler's side of the readlink that the libssh client sees refused as unsupported.
  for (const char* m : {"Readlink", "Fstat", ""}) {
    r.method = m;
    auto l = h.Filelist(r);
    ASSERT_FALSE(l) << m;
    EXPECT_EQ(l.error().msg, kSftpErrUnsupported);
  }
}

// ---- Attempt limits ----

TEST_F(SftpServerTest, RepeatedWrongPasswordsLockTheLoginOut) {
  // The address the real clients connect from as well, so direct calls to Login and sftp runs
  // count towards the same lock.
  const std::string src = "127.0.0.1";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(server_->Login("ann.001", "000000", src));
  // Locked: even the right password is refused, also through the real client.
  auto locked = server_->Login("ann.001", "318274", src);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().msg.find("318274"), std::string::npos);
  EXPECT_FALSE(Sftp("ann.001", "318274", {"pwd"}).ok);
  // Another login from the same address is not locked.
  EXPECT_TRUE(Sftp("bob.001", "774411", {"pwd"}).ok);
  // After the minute: the right password works and ends the round.
  now_ms_ += 60'000;
  EXPECT_TRUE(Sftp("ann.001", "318274", {"pwd"}).ok);
  // Without a right password between them, each further lock is five times longer,
  // never longer than a day; a right one afterwards works.
  int64_t lock = 60'000;
  // The success just above reset the count, so the first lock is 60 s again. In seconds the rounds
  // go 60, 300, 1500, 7500, 37500; the next would be 187500 and is cut to 86400, where the last
  // three rounds stay.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(server_->Login("ann.001", "000000", src));
    // Tests both sides of the limit: one millisecond early the right password is still refused,
    // and one later the lock is over. The refused attempt must not extend the lock, or the next
    // round's five failures would fall inside it.
    now_ms_ += lock - 1;
    EXPECT_FALSE(server_->Login("ann.001", "318274", src)) << "round " << round;
    now_ms_ += 1;
    lock = std::min<int64_t>(lock * 5, 86'400'000);
  }
  EXPECT_TRUE(Sftp("ann.001", "318274", {"pwd"}).ok);
}

// ---- Start failures ----

TEST_F(SftpServerTest, AMissingOrBadHostKeyOrATakenPortFailTheStart) {
  Write(dir_ / "bad.pem", "not a key");
  Write(dir_ / "locked.pem", FileText(key_));
  // In each case one thing is wrong: the key cases use port 0, which cannot be taken, and the port
  // case uses the good key with the port the fixture's server holds.
  struct Case {
    const char* what;
    std::string key;
    int port;
  } cases[] = {
      {"missing key", (dir_ / "none.pem").string(), 0},
      {"unparsable key", (dir_ / "bad.pem").string(), 0},
      {"taken port", key_.string(), server_->Port()},
  };
  for (const auto& c : cases) {
    // No `check` is set, as Start has to fail before a login could be tried.
    SftpServer s(Options(c.key, c.port));
    EXPECT_FALSE(s.Start()) << c.what;
  }
}

}  // namespace
}  // namespace tvl::core::fsshare
