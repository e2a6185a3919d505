// The shared REST client against the cloud-drive providers' stand-in over HTTPS:
// bearer tokens, records filled only from 2xx JSON, bounded bodies, pulled and ranged
// downloads, streamed uploads, and failures reported as what they are.
#include "core/internal/tarvehttp/rest.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/testing/capture.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"

namespace tvl::core::tarvehttp {
namespace {

using testing::CloudFake;

struct UserInfo {
  std::string id, name;
};
// Found by the JSON library through argument lookup. at() throws when a key is missing or the
// value is no object, which is what makes an answer of another shape undecodable.
void from_json(const nlohmann::json& j, UserInfo& u) {
  j.at("id").get_to(u.id);
  j.at("name").get_to(u.name);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Takes bits 24 to 31 of the product: byte 0 is 0x00, byte 1 is 0x9E. The data is the same on
  // every run yet varied enough that a lost or shifted block shows up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 24);
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Binds with port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. Nothing listens there afterwards, so a connection attempt is refused.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The established TCP connections of this process to `port`.
int ConnectionsTo(int port) {
  // Inodes of the sockets this process holds. The kernel's TCP table covers the whole network
  // namespace, so its rows must be matched against this set.
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code keeps a descriptor that cannot be read from throwing; its target is then
    // empty and fails the prefix test.
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // "socket:[12345]" has 14 characters: skipping 8 and keeping 14 - 9 = 5 leaves "12345".
    if (target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // Columns are split at blanks and the inode is the tenth, so the ones before it must be read
    // even though most go unused.
    f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Addresses are written as hex "address:port": "0100007F:1F90" gives 0x1F90 = 8080.
    int rport = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    // State "01" is ESTABLISHED. Matching the remote port picks the client end of a connection,
    // not the server's end.
    if (rport == port && state == "01" && ours.contains(inode)) ++n;
  }
  return n;
}

// A plain TCP listener that takes connections and closes each at once without an
// answer, counting them: a peer that gives no answer at all.
class Hangup {
 public:
  Hangup() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket is listening and the port is known.
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the connection is closed, so a client that has seen the hangup finds
        // itself already in the count.
        ++accepted_;
        // The request is read first because closing a socket with unread data makes the kernel
        // send a reset instead of an orderly end.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);  // the request, then nothing back
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread blocked in accept, which then fails and ends the loop. Without
  // it the join could wait forever.
  ~Hangup() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread th_;
};

// Shares one fake server among the tests of the suite, since starting it once is enough. Mode and
// recorded requests live in that server, so SetUp clears both before each test; otherwise the
// rules of one test would answer in the next.
class Rest : public ::testing::Test {
 protected:
  // The suite takes over the raw pointer here and deletes it in TearDownTestSuite.
  static void SetUpTestSuite() { fake_ = CloudFake::Start().release(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->SetMode(nlohmann::json::object());
    fake_->ClearRequests();
  }
  // The client as the settings make it, trusting the stand-in's CA through the setting,
  // with short limits so that failures come quickly.
  static RestConfig Config(std::chrono::milliseconds stall = std::chrono::seconds(10)) {
    ::setenv("TVL_REGISTRY_CA_FILE", fake_->CAFile().c_str(), 1);
    // The settings are read while the variable is set. It is removed right after, so it does not
    // linger in the environment of the process.
    RestConfig c = RestConfigFromSettings();
    ::unsetenv("TVL_REGISTRY_CA_FILE");
    c.whole.retry_wait = c.stream.retry_wait = std::chrono::milliseconds(20);
    c.whole.timeout = std::chrono::seconds(20);
    // The stall limit belongs to the streaming settings alone; whole requests get a limit on their
    // total time above.
    c.stream.stall = stall;
    return c;
  }
  static std::string URL(const std::string& path) { return fake_->BaseURL() + path; }
  // The recorded requests whose path begins with `prefix` (the control calls left out).
  static std::vector<nlohmann::json> Seen(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (auto& r : fake_->Requests()) {
      // A record without a path reads as "" and so matches no real prefix.
      if (r.value("path", "").starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  static CloudFake* fake_;
};
CloudFake* Rest::fake_ = nullptr;

TEST_F(Rest, BearerRequestsFillTheRecordOnlyFromA2xxJSONAnswer) {
  auto acc = fake_->Account("alipan", "nick");
  const std::string token = acc["access_token"];
  RestClient rest(Config());
  struct Case {
    std::string name;
    nlohmann::json mode;
    std::string bearer;
    int status;
    bool decoded;
  } cases[] = {
      {"a valid token", nlohmann::json::object(), token, 200, true},
      {"no token: 401 with a JSON error body", nlohmann::json::object(), "", 401, false},
      {"a 5xx with a JSON body", {{"rules", {{{"path", "/oauth/users"}, {"status", 503}, {"body", {{"id", "x"}, {"name", "y"}}}}}}},
       token, 503, false},
      {"a 2xx of another shape", {{"rules", {{{"path", "/oauth/users"}, {"status", 200}, {"body", {1, 2}}}}}}, token, 200,
       false},
      {"a 2xx that is no JSON", {{"rules", {{{"path", "/oauth/users"}, {"status", 200}, {"body", "plain"}}}}}, token, 200,
       false},
  };
  // The 503 case carries a body that would fit UserInfo, which shows that the status decides
  // before the shape does. The last two cases have a good status but a body that does not fit.
  for (const auto& c : cases) {
    fake_->SetMode(c.mode);
    fake_->ClearRequests();
    // Preset values reveal any write to the record when the answer is not decoded.
    UserInfo u{"unset", "unset"};
    auto r = rest.Do({.method = "GET", .url = URL("/oauth/users/info"), .bearer = c.bearer}, u);
    // Error statuses and undecodable bodies still give a result; only the decoded flag tells them
    // apart.
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->decoded, c.decoded) << c.name;
    EXPECT_EQ(u.name, c.decoded ? "nick" : "unset") << c.name;
    auto seen = fake_->Requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    // An absent header reads as "", so the case without a token expects that.
    EXPECT_EQ(seen[0]["headers"].value("authorization", ""), c.bearer.empty() ? "" : "Bearer " + c.bearer) << c.name;
  }
}

TEST_F(Rest, JSONBodiesGoAsJSONAndAnswersAreBounded) {
  RestClient rest(Config());
  auto r = rest.Do({.method = "POST", .url = URL("/x/echo"), .json = nlohmann::json{{"drive_id", "d1"}, {"limit", ""}}});
  ASSERT_TRUE(r);
  auto seen = fake_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The empty "limit" must arrive too: empty values are not dropped from the body.
  EXPECT_EQ(seen[0]["json"], (nlohmann::json{{"drive_id", "d1"}, {"limit", ""}}));
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");

  // An answer larger than the limit is refused, not read on.
  fake_->Account("google", "big");
  auto drive = fake_->Control("GET", "/_sim/account?provider=google&name=big")["drive"].get<std::string>();
  // 9 MiB is 9437184 bytes, just above the limit of 8388608 (8 MiB) named in the error below.
  WriteFile(drive + "/big.bin", Pattern(9u << 20));
  auto link = fake_->Link("google", "big", "/big.bin", "GET");
  auto big = rest.Do({.url = link});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().msg.find("larger than 8388608 bytes"), std::string::npos) << big.error().msg;
}

TEST_F(Rest, ARangedDownloadIsPulledInSmallReadsAndACloseEndsIt) {
  fake_->Account("baidu", "dl");
  auto drive = fake_->Control("GET", "/_sim/account?provider=baidu&name=dl")["drive"].get<std::string>();
  const std::string data = Pattern(6u << 20);
  WriteFile(drive + "/f.bin", data);
  auto link = fake_->Link("baidu", "dl", "/f.bin", "GET");
  RestClient rest(Config());

  // Both ends of the range are inclusive: 1000 to 3146727 covers 3146727 - 1000 + 1 = 3145728
  // bytes, exactly 3 MiB of the 6 MiB file.
  auto b = rest.Open({.url = link, .range = curlhttp::Range{1000, 1000 + 3 * 1048576 - 1}});
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_EQ((*b)->Status(), 206);
  EXPECT_EQ((*b)->Headers().at("content-range"), "bytes 1000-3146727/6291456");
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*b)->Read(buf);
    ASSERT_TRUE(n) << n.error().msg;
    // A read of zero bytes marks the end of the body, not an error.
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(got == data.substr(1000, 3 * 1048576));
  (*b)->Close();
  auto seen = Seen("/_link/");
  // However many small reads were made, the server saw a single ranged request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["range"], "bytes=1000-3146727");

  // Closed after a little of a slow download: the connection ends at once. (Other
  // connections to the fake, such as its control client's, stay open for later
  // requests; only the download's own goes.)
  fake_->SetMode({{"rules", {{{"path", "/_link/"}, {"chunkDelayMs", 100}}}}});
  auto slow = rest.Open({.url = link});
  ASSERT_TRUE(slow) << slow.error().msg;
  // One read makes sure the transfer is under way before connections are counted. The delay per
  // chunk keeps it unfinished until Close.
  ASSERT_TRUE((*slow)->Read(buf));
  const int open = ConnectionsTo(fake_->Port());
  EXPECT_GE(open, 1);
  (*slow)->Close();
  // The count is taken right after Close, so the connection must be gone when Close returns and
  // not kept for reuse.
  EXPECT_EQ(ConnectionsTo(fake_->Port()), open - 1);
  EXPECT_FALSE((*slow)->Read(buf)) << "a closed body reads nothing";
}

TEST_F(Rest, UploadsStreamWithTheirLength) {
  auto acc = fake_->Account("alipan", "up");
  const std::string drive = acc["drive"];
  RestClient rest(Config());

  // A PUT from a source of known length arrives whole and unchunked.
  const std::string data = Pattern(3u << 20);
  // The source keeps its position here and captures it by reference, so both it and the data must
  // outlive the call to Do.
  size_t at = 0;
  curlhttp::BodySource src;
  src.length = static_cast<int64_t>(data.size());
  src.read = [&](std::span<char> out) -> Result<size_t> {
    // Gives at most 70000 bytes at a time even if more room is offered, so short reads are
    // exercised. Once everything is sent the minimum is 0, which ends the body.
    size_t n = std::min<size_t>({out.size(), data.size() - at, 70000});
    std::copy_n(data.data() + at, n, out.data());
    at += n;
    return n;
  };
  auto put = rest.Do({.method = "PUT", .url = fake_->Link("alipan", "up", "/parts/p1", "PUT"), .source = src});
  ASSERT_TRUE(put) << put.error().msg;
  EXPECT_EQ(put->status, 200) << put->body;
  std::ifstream in(drive + "/parts/p1", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(stored == data) << stored.size();
  auto seen = Seen("/_link/");
  ASSERT_EQ(seen.size(), 1u);
  // The known length of 3145728 bytes is announced up front, so no chunked encoding is needed.
  EXPECT_EQ(seen[0]["headers"].value("content-length", ""), std::to_string(data.size()));
  EXPECT_FALSE(seen[0]["headers"].contains("transfer-encoding"));

  // A multipart file part is streamed from its file.
  fake_->ClearRequests();
  const std::string file = fake_->DataDir() + "/block.bin";
  WriteFile(file, Pattern(2u << 20));
  auto post = rest.Do({.method = "POST",
                       .url = URL("/rest/2.0/pcs/superfile2?method=upload&access_token=t"),
                       .parts = {curlhttp::Part{.name = "path", .data = "/apps/a.bin"},
                                 curlhttp::FilePart("file", file, "blob")}});
  ASSERT_TRUE(post) << post.error().msg;
  seen = Seen("/rest/");
  ASSERT_EQ(seen.size(), 1u);
  // The first part is a plain field: no file name, and 11 bytes for "/apps/a.bin". The second
  // reports the 2097152 bytes of the file under the name given to FilePart, not the one on disk.
  EXPECT_EQ(seen[0]["parts"], (nlohmann::json{{{"name", "path"}, {"filename", ""}, {"size", 11}},
                                              {{"name", "file"}, {"filename", "blob"}, {"size", 2 << 20}}}));
  // A part whose file does not exist makes the call fail.
  auto missing = rest.Do({.method = "POST", .url = URL("/x"), .parts = {curlhttp::FilePart("file", file + ".none")}});
  EXPECT_FALSE(missing);
}

TEST_F(Rest, FailuresAreReportedAsWhatTheyAre) {
  auto acc = fake_->Account("google", "slow");
  WriteFile(acc["drive"].get<std::string>() + "/s.bin", Pattern(1u << 20));
  const std::string link = fake_->Link("google", "slow", "/s.bin", "GET");
  const int closed = ClosedPort();
  // The 600 ms stall limit lies well below the 5000 ms answer delay and the 3000 ms chunk delay
  // set further down, so both must trip it.
  RestClient rest(Config(std::chrono::milliseconds(600)));

  // No answer at all: an error.
  auto refused = rest.Do({.url = "https://127.0.0.1:" + std::to_string(closed) + "/x"});
  ASSERT_FALSE(refused);
  // Leaves out the first letter so that "Connect" and "connect" both match.
  EXPECT_NE(refused.error().msg.find("onnect"), std::string::npos) << refused.error().msg;

  // A server that answers nothing within the stall limit; a body that stops moving.
  fake_->SetMode({{"rules", {{{"path", "/hang"}, {"delayMs", 5000}}, {{"path", "/_link/"}, {"chunkDelayMs", 3000}}}}});
  // With no answer at all Open itself fails. In the next case Open succeeds and the stall surfaces
  // later, from Read.
  auto hang = rest.Open({.url = URL("/hang")});
  ASSERT_FALSE(hang);
  EXPECT_NE(hang.error().msg.find("stalled"), std::string::npos) << hang.error().msg;
  auto body = rest.Open({.url = link});
  ASSERT_TRUE(body) << body.error().msg;
  char buf[65536];
  // Starts at 1 so that the loop is entered. It ends on an error or at the end of the body, and
  // only the error is accepted.
  Result<size_t> n = size_t{1};
  while (n && *n > 0) n = (*body)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().msg.find("stalled"), std::string::npos) << n.error().msg;

  // An error status is an answer.
  fake_->SetMode({{"rules", {{{"path", "/oauth"}, {"status", 502}, {"body", "bad gateway"}}}}});
  auto five = rest.Do({.url = URL("/oauth/users/info")});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->status, 502);
  EXPECT_EQ(five->body, "bad gateway");
}

TEST_F(Rest, OnlyTriesWithoutAnAnswerOfRepeatableMethodsAreRepeated) {
  RestClient rest(Config());
  struct Case {
    // GET, PUT and DELETE are idempotent in HTTP and may be sent again. A POST may already have
    // taken effect when the answer is lost, so it is tried once.
    std::string method;
    int tries;
  } cases[] = {{"GET", 3}, {"PUT", 3}, {"DELETE", 3}, {"POST", 1}};
  for (const auto& c : cases) {
    // A new peer for each method starts the count at zero.
    Hangup peer;
    auto r = rest.Do({.method = c.method, .url = peer.URL(), .body = std::string("x")});
    EXPECT_FALSE(r) << c.method;
    EXPECT_EQ(peer.Accepted(), c.tries) << c.method;
  }
}

TEST_F(Rest, TokensInQueriesNeverReachErrorsOrLogs) {
  ::tvl::log::testing::LogCapture logged;
  RestClient rest(Config());
  const std::string closed = "https://127.0.0.1:" + std::to_string(ClosedPort());
  // Nothing listens on this port, so the call fails and its error has to describe a URL that holds
  // a token.
  auto r = rest.Do({.url = closed + "/rest/2.0/xpan/file?method=list&access_token=SECRET-TOKEN-1",
                    .bearer = "SECRET-BEARER-2"});
  // A request that succeeds is logged as well, so its tokens are checked too.
  auto ok = rest.Do({.url = URL("/x?access_token=SECRET-TOKEN-3"), .bearer = "SECRET-BEARER-4"});
  logged.Stop();
  ASSERT_FALSE(r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.error().msg.find("SECRET"), std::string::npos) << r.error().msg;
  // The parameter name stays and only its value is masked, so the message still identifies the
  // request.
  EXPECT_NE(r.error().msg.find("access_token=***"), std::string::npos) << r.error().msg;
  const std::string text = logged.Text();
  // Without this, a capture that recorded nothing would pass the next check.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(Rest, AServerOfAnUnknownAuthorityIsRefused) {
  RestConfig c = Config();
  // Both settings are cleared because Do and Open are each tried below and must each refuse the
  // certificate.
  c.whole.ca_file = c.stream.ca_file = "";  // the system store alone
  RestClient strict(c);
  auto r = strict.Do({.url = URL("/oauth/users/info")});
  ASSERT_FALSE(r);
  auto o = strict.Open({.url = URL("/oauth/users/info")});
  ASSERT_FALSE(o);
  EXPECT_TRUE(fake_->Requests().empty()) << "no request reaches an unverified server";
}

}  // namespace
}  // namespace tvl::core::tarvehttp
