/*
 * Provides what the tests run on: a temporary root and environment overrides that undo themselves,
 * a registry run as a child process, an OS service inside the test process, RSA helpers and a
 * small WebSocket client on a plain socket. Tests and the registry process exchange data through
 * files in its data directory: mode.json steers its answers and requests.jsonl lists what it
 * received. LocalRegistry::Start creates the certificates first, because the client setup
 * functions at the end hand its CA file to the HTTP clients.
 */
#include "common/sutils/testing/wait.h"
#include "tarveapt/testing/kup_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "common/curlhttp/shared.h"
#include "common/sutils/cmd.h"
#include "common/web/context.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvelle/registry.h"
#include "common/sutils/testing/ports.h"

// POSIX leaves this declaration to the program; Start passes it to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace tvl::kup::testing {

namespace fs = std::filesystem;

std::string MakeTempDir(const std::string& tag) {
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("kup-" + tag + "-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns true only if this call made the directory, so two processes that
    // draw the same number never share one.
    if (fs::create_directory(p, ec)) return p.string();
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return sutils::testing::WaitUntil(cond, limit);
}

// ---- TempRoot / ScopedEnv -----------------------------------------------------

TempRoot::TempRoot() : dir_(MakeTempDir("root")), scoped_root_(dir_) {}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempRoot::~TempRoot() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TempRoot::Write(const std::string& appliance_path, const std::string& text, int mode) const {
  // relative_path drops the leading slash. Without it, joining with an absolute path would discard
  // dir_, and "/oem/x" would be written to the real /oem/x.
  fs::path p = fs::path(dir_) / fs::path(appliance_path).relative_path();
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is complete before
  // the permissions change, even to a mode without write access.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, fs::perms(mode));
}

// A missing file reads as an empty string, the same as an empty file.
std::string TempRoot::Read(const std::string& appliance_path) const {
  std::ifstream f(fs::path(dir_) / fs::path(appliance_path).relative_path(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // had_ tells a variable set to "" from one not set at all, and the value is copied because
  // setenv may invalidate the pointer from getenv.
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    saved_ = v;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

// Nested overrides of one name must end in reverse order, as scopes do: the inner one puts back
// the outer value, then the outer one the original.
ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), saved_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// ---- LocalRegistry --------------------------------------------------------------

namespace {
// Without the variable the tools are looked up from the current directory, so the tests must then
// run at the top of the source tree.
std::string SourceDir() {
  const char* s = std::getenv("TARVELLE_SOURCE_DIR");
  return s ? s : ".";
}
std::string RegistryTool(const std::string& name) { return SourceDir() + "/platform/sim/registry/" + name; }
}  // namespace

std::unique_ptr<LocalRegistry> LocalRegistry::Start() {
  std::unique_ptr<LocalRegistry> r(new LocalRegistry);
  r->dir_ = MakeTempDir("registry");
  fs::create_directories(r->DataDir());
  auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(RegistryTool("mkcerts"), {r->dir_ + "/certs"}),
                                               std::chrono::seconds(60)));
  EXPECT_TRUE(st.has_value()) << "mkcerts: " << (st ? "" : st.error().Text());
  // With port 0 the system picks a free port; the process reports it in this file, and the file's
  // appearance is also the sign that it is up.
  std::string port_file = r->dir_ + "/port";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   RegistryTool("registry.py"),
                                   "--dir",
                                   r->DataDir(),
                                   "--cert",
                                   r->dir_ + "/certs/server.pem",
                                   "--key",
                                   r->dir_ + "/certs/server.key",
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--port-file",
                                   port_file};
  // argv points into the strings of args, so args must not change until the spawn is done;
  // posix_spawn needs the closing null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child keeps only descriptors 0 to 2; otherwise it could hold sockets or pipes of the test
  // process open for as long as it lives.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number. The object is still returned, without a process, and its
  // destructor removes the directory.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start the registry";
    return r;
  }
  r->pid_ = pid;
  bool up = WaitFor([&] { return fs::exists(port_file); }, std::chrono::seconds(20));
  EXPECT_TRUE(up) << "the registry did not start";
  if (up) {
    std::ifstream f(port_file);
    f >> r->port_;
  }
  return r;
}

LocalRegistry::~LocalRegistry() {
  // kill with 0 or -1 would signal a whole process group or every process it may reach, hence the
  // check.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // waitpid with WNOHANG polls and also reaps the child. After 5 s SIGKILL follows with a
    // blocking wait, so the process is gone before its directory is removed.
    bool gone = WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void LocalRegistry::Pack(const nlohmann::json& description) const {
  std::string desc = dir_ + "/desc.json";
  std::ofstream(desc, std::ios::trunc) << description.dump();
  auto out = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd(RegistryTool("pack"), {DataDir(), desc}), std::chrono::seconds(120)));
  // ASSERT returns only from Pack; the caller continues, with the failure recorded.
  ASSERT_TRUE(out.ok()) << out.err;
}

// Packs without a running registry. ASSERT needs a void function, so a failure is noted with
// EXPECT and gives an empty object; on success the tool's standard output is parsed as JSON.
nlohmann::json PackInto(const std::string& data_dir, const nlohmann::json& description) {
  fs::create_directories(data_dir);
  std::string desc = data_dir + "/desc.json";
  std::ofstream(desc, std::ios::trunc) << description.dump();
  auto out = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd(RegistryTool("pack"), {data_dir, desc}), std::chrono::seconds(120)));
  EXPECT_TRUE(out.ok()) << out.err;
  if (!out.ok()) return nlohmann::json::object();
  return nlohmann::json::parse(out.out);
}

void LocalRegistry::SetMode(const nlohmann::json& mode) const {
  std::string tmp = DataDir() + "/mode.json.tmp";
  std::ofstream(tmp, std::ios::trunc) << mode.dump();
  // A rename within one directory is atomic, so the registry reads either the old mode or the new
  // one, never half a file.
  fs::rename(tmp, DataDir() + "/mode.json");
}

std::vector<nlohmann::json> LocalRegistry::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(DataDir() + "/requests.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    // With exceptions off, a line that is not valid JSON becomes a discarded value instead of
    // ending the test, and it still counts as a request.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

void LocalRegistry::ClearRequests() const {
  std::error_code ec;
  // A log that does not exist yet is no error; Requests then returns an empty list.
  fs::remove(DataDir() + "/requests.jsonl", ec);
}

// ---- FakeOsService --------------------------------------------------------------

FakeOsService::FakeOsService() : app_(std::make_shared<web::App>()) {
  app_->POST("/os/notify/publish/to/all", [this](web::Context& c) {
    auto j = c.ReadJSON();
    std::string code;
    {
      // Handlers run on several threads while the test reads, so the list and the code share one
      // lock, which is released before the answer is sent. A body that is not JSON is recorded as
      // a marker string and so stays visible to the test.
      std::lock_guard l(mu_);
      notices_.push_back(j ? *j : nlohmann::json("<bad json>"));
      code = notice_code_;
    }
    // The HTTP status stays 200 even for a failure; the result is in the code field.
    c.JSON(200, {{"code", code}, {"data", nullptr}, {"msg", code == "A00200" ? "ok" : "error"}});
  });
  app_->HEAD("/os/status/ready", [this](web::Context& c) {
    // Delay and status are atomics, so a test may change them while the server runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(ready_delay_ms_.load()));
    c.Empty(ready_status_.load());
  });
  web::ServerOptions opts;
  opts.io_threads = 2;
  opts.handler_threads = 4;
  server_ = std::make_unique<web::Server>(app_, opts);
  auto p = server_->Listen("127.0.0.1", 0);
  EXPECT_TRUE(p.has_value());
  port_ = p ? *p : 0;
  server_->Start();
}

// The handlers capture this, so the server has to stop before the members they use are destroyed.
FakeOsService::~FakeOsService() { server_->Shutdown(std::chrono::milliseconds(2000)); }

std::vector<nlohmann::json> FakeOsService::Notices() const {
  std::lock_guard l(mu_);
  return notices_;
}

void FakeOsService::SetNoticeCode(std::string code) {
  std::lock_guard l(mu_);
  notice_code_ = std::move(code);
}

int FreePort() {
  return sutils::testing::FreeServerPort();
}

// ---- Identity store ---------------------------------------------------------------

std::string MakeRsaKeyPem(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(unsigned(bits));
  BIO* bio = BIO_new(BIO_s_mem());
  // "RSA PRIVATE KEY": the PKCS#1 form.
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own memory, so it is copied into pem before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Encrypts the text in pieces and joins the blocks, each as long as the key's modulus. A caller
// that sets piece must keep it at or below that length minus 11.
std::string EncryptEntry(const std::string& key_pem, const std::string& plaintext, size_t piece) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  size_t k = size_t(EVP_PKEY_get_size(key));
  // PKCS#1 v1.5 padding takes at least 11 bytes: a 2048-bit key has k = 256 and pieces of 245, so
  // 500 bytes split into 245, 245 and 10 and give 3 blocks, 768 bytes.
  if (piece == 0) piece = k - 11;
  std::string out;
  // The second condition lets an empty plaintext through once, so that it too gives a block; the
  // break below then ends the loop.
  for (size_t off = 0; off < plaintext.size() || (off == 0 && plaintext.empty()); off += piece) {
    std::string_view part = std::string_view(plaintext).substr(off, piece);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::string block(k, '\0');
    // On input the capacity of block, on return the number of bytes written.
    size_t len = k;
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(block.data()), &len,
                     reinterpret_cast<const unsigned char*>(part.data()), part.size());
    EVP_PKEY_CTX_free(ctx);
    out.append(block.data(), len);
    if (plaintext.empty()) break;
  }
  EVP_PKEY_free(key);
  return out;
}

// ---- WsClient -----------------------------------------------------------------------

namespace {
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}
bool RecvExact(int fd, char* buf, size_t n, bool* eof) {
  while (n > 0) {
    ssize_t k = recv(fd, buf, n, 0);
    // Only a close or a hard error sets eof. A receive timeout shows up as EAGAIN and returns
    // false with the flag untouched, which is how WaitClosed tells the two apart.
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) *eof = true;
    if (k <= 0) return false;
    buf += k;
    n -= size_t(k);
  }
  return true;
}
}  // namespace

WsClient::WsClient(int port, const std::string& path, const std::string& extra_headers) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each send and receive to 5 s, so a silent server fails the test instead of hanging it.
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  std::string req = "GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                    extra_headers + "\r\n";
  if (!SendAll(fd_, req)) return;
  std::string head;
  // The head is read byte by byte, because a larger read could swallow the start of the first
  // frame, which Read expects to find in the socket.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) head.push_back(c);
  // In "HTTP/1.1 101" the code starts at offset 9. Without a complete status line status_ keeps
  // its initial value.
  if (head.size() > 12 && head.starts_with("HTTP/")) status_ = std::atoi(head.c_str() + 9);
}

WsClient::~WsClient() { Close(); }

void WsClient::Close() {
  // Resetting fd_ makes a second Close harmless, such as the destructor's after an explicit one.
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Returns the next text or binary payload; other frames are read and dropped. ok is what tells an
// empty message from a failure, as both return "".
std::string WsClient::Read(bool* ok) {
  if (ok) *ok = false;
  for (;;) {
    unsigned char h[2];
    if (fd_ < 0 || !RecvExact(fd_, reinterpret_cast<char*>(h), 2, &closed_)) return "";
    int opcode = h[0] & 0x0f;
    uint64_t len = h[1] & 0x7f;
    // The length field holds up to 125 itself; 126 announces two more bytes and 127 eight, high
    // byte first. A payload of 300 bytes arrives as 126, 0x01, 0x2c: 256 + 44.
    if (len == 126) {
      unsigned char e[2];
      if (!RecvExact(fd_, reinterpret_cast<char*>(e), 2, &closed_)) return "";
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!RecvExact(fd_, reinterpret_cast<char*>(e), 8, &closed_)) return "";
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    std::string payload(len, '\0');
    // The payload is consumed before the opcode is looked at, so the next pass starts at a frame
    // header even after a dropped frame.
    if (len > 0 && !RecvExact(fd_, payload.data(), len, &closed_)) return "";
    if (opcode == 8) {
      closed_ = true;
      return "";
    }
    if (opcode == 1 || opcode == 2) {
      if (ok) *ok = true;
      return payload;
    }
  }
}

bool WsClient::WaitClosed(std::chrono::milliseconds limit) {
  // 1500 ms becomes 1 s and 500000 us. The limit applies to each receive, so arriving frames start
  // it again; a limit of 0 means no timeout to the socket. It stays in force for later reads.
  timeval tv{long(limit.count() / 1000), long((limit.count() % 1000) * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    bool ok = false;
    Read(&ok);
    // Messages still under way are skipped; a failed read then means either closed, which gives
    // true, or timed out.
    if (!ok) return closed_;
  }
}

// Makes both clients trust the registry's CA and cuts the waits: nine download attempts have eight
// pauses, 80 ms here instead of 16 s.
void UseLocalRegistryClients(const LocalRegistry& reg) {
  tarvehttp::ClientConfig api = tarvehttp::DefaultApiConfig();
  api.ca_file = reg.CAFile();
  api.retry_wait = std::chrono::milliseconds(10);
  tarvehttp::ClientConfig dl = tarvehttp::DefaultDownloadConfig();
  dl.ca_file = reg.CAFile();
  dl.retry_wait = std::chrono::milliseconds(10);
  tarvehttp::SetClientsForTesting(api, dl);
  tarvelle::SetRetryPausesForTesting({std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
}

// Does the same for the shared curlhttp clients, one configuration serving as both, and also
// resets the registry's mode and log, which UseLocalRegistryClients leaves to its caller.
void UseLocalRegistryOnSharedClients(const LocalRegistry& reg) {
  auto c = curlhttp::DefaultClientConfig();
  c.ca_file = reg.CAFile();
  c.connect_timeout = std::chrono::seconds(5);
  c.timeout = std::chrono::seconds(20);
  curlhttp::SetClientsForTesting(c, c);
  reg.SetMode(nlohmann::json::object());
  reg.ClearRequests();
}

}  // namespace tvl::kup::testing
