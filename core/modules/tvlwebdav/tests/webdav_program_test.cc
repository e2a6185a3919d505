// A share's route on the real tarvellecore program as the run script starts it:
// litmus' basic, copymove, props, locks and http suites over HTTP and over HTTPS (the
// device certificate trusted in a private mount namespace of litmus' own), and a PUT
// larger than the web layer's HTTP/2 body limit over HTTP/1.1 and over h2.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bcrypt/bcrypt.h"
#include "common/web/client.h"
#include "common/web/testing/basic_auth.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::tvlwebdav {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr const char* kId = "5e6f7a8b";
constexpr const char* kUser = "alice.321";
constexpr const char* kPass = "135790";

using web::testing::Base64;

// Runs a shell command line; its exit status (-1 when it did not end normally).
int Shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadText(const stdfs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

class WebdavProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/core-webdav.XXXXXX";
    root_ = ::mkdtemp(t);
    share_ = root_ / "home/alice/main/syspool/share";
    stdfs::create_directories(share_);
    stdfs::path secret = root_ / "userdata/tarvelle/.secret";
    stdfs::create_directories(secret);
    // The device certificate, for 127.0.0.1.
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                  "subjectAltName=IP:127.0.0.1 -keyout " +
                  (secret / "key.pem").string() + " -out " + (secret / "tvl.cert").string() + " >/dev/null 2>&1"),
              0);
    core_.Start(root_, os_.Base());
    if (HasFatalFailure()) return;
    AddShareRoute();
  }
  void TearDown() override {
    core_.Stop();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // Puts a route of the shares' shape in front of the running configuration.
  void AddShareRoute() {
    web::Client c;
    const std::string admin = "http://127.0.0.1:" + std::to_string(core_.AdminPort());
    web::ClientRequest get;
    get.url = admin + "/config/";
    auto got = c.Do(std::move(get));
    ASSERT_TRUE(got) << got.error().msg;
    auto cfg = (*got)->JSON();
    ASSERT_TRUE(cfg && cfg->is_object());
    std::string hash = Base64(*bcrypt::HashPassword(kPass));
    json route = {
        {"group", kId},
        {"match", json::array({{{"path", json::array({std::string("/webdav/") + kId, std::string("/webdav/") + kId + "/*"})}}})},
        {"handle",
         json::array({{{"handler", "authentication"},
                       {"providers", {{"http_basic", {{"accounts", json::array({{{"username", kUser}, {"password", hash}}})}}}}}},
                      {{"handler", "tvl_webdav"}, {"id", kId}, {"gen_username", kUser}, {"gen_password", hash},
                       {"username", "alice"}, {"groupname", "alice"}, {"namespace", "main"},
                       {"pufi", "/ufi/pool-raw/syspool/share"}}})},
        {"terminal", true}};
    auto& routes = (*cfg)["servers"]["srv0"]["routes"];
    routes.insert(routes.begin(), route);
    web::ClientRequest load;
    load.method = "POST";
    load.url = admin + "/load";
    load.headers.Set("Content-Type", "application/json");
    load.body = cfg->dump();
    auto r = c.Do(std::move(load));
    ASSERT_TRUE(r) << r.error().msg;
    auto body = (*r)->ReadAll();
    ASSERT_EQ((*r)->Status(), 200) << (body ? *body : "");
  }

  // litmus against a URL, bounded in time; its output, and whether every test passed.
  void Litmus(const std::string& url, const std::string& wrap_open = "", const std::string& wrap_close = "") {
    const stdfs::path out = root_ / "litmus.out";
    const std::string cmd = "cd " + root_.string() + " && TESTS='basic copymove props locks http' timeout 300 " +
                            wrap_open + "litmus " + url + " " + kUser + " " + kPass + wrap_close + " >" +
                            out.string() + " 2>&1";
    int st = Shell(cmd);
    std::string text = ReadText(out);
    EXPECT_EQ(st, 0) << text << "\n" << core_.StderrTail();
    EXPECT_FALSE(std::regex_search(text, std::regex("[1-9][0-9]* failed"))) << text;
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
      EXPECT_NE(text.find(std::string("summary for `") + suite + "'"), std::string::npos) << suite << "\n" << text;
    }
  }

  stdfs::path root_, share_;
  stratafs::testing::OSStandIn os_;
  stratafs::testing::CoreProgram core_;
};

TEST_F(WebdavProgramTest, LitmusPassesOverHTTP) {
  Litmus("http://127.0.0.1:" + std::to_string(core_.Port()) + "/webdav/" + kId + "/");
}

TEST_F(WebdavProgramTest, LitmusPassesOverHTTPSWithTheDeviceCertificate) {
  // The certificate becomes the only trusted one, inside litmus' own mount namespace.
  const std::string cert = (root_ / "userdata/tarvelle/.secret/tvl.cert").string();
  Litmus("https://127.0.0.1:" + std::to_string(core_.HttpsPort()) + "/webdav/" + kId + "/",
         "unshare -m sh -c 'mount --bind " + cert + " /etc/ssl/certs/ca-certificates.crt && exec ", "'");
}

TEST_F(WebdavProgramTest, ALargePutArrivesWholeOverHTTP1AndHTTP2) {
  constexpr size_t kSize = (64u << 20) + 4096;
  const stdfs::path big = root_ / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    for (size_t left = kSize; left > 0;) {
      size_t n = std::min(left, block.size());
      f.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(core_.Port()) + "/webdav/" + kId + "/";
  const stdfs::path code = root_ / "code.txt";
  auto put = [&](const std::string& proto, const std::string& name) {
    Shell("timeout 120 curl -s " + proto + " -o /dev/null -w '%{http_code}' -u " + kUser + ":" + kPass + " -T " +
        big.string() + " " + base + name + " >" + code.string());
    return ReadText(code);
  };
  EXPECT_EQ(put("--http1.1", "h1.bin"), "201");
  ASSERT_TRUE(stdfs::exists(share_ / "h1.bin"));
  EXPECT_EQ(stdfs::file_size(share_ / "h1.bin"), kSize);
  EXPECT_EQ(Shell("cmp -s " + big.string() + " " + (share_ / "h1.bin").string()), 0);
  // Over h2 the body streams to the handler as over HTTP/1.1: past the size the web
  // layer would hold whole.
  EXPECT_EQ(put("--http2-prior-knowledge", "h2.bin"), "201");
  ASSERT_TRUE(stdfs::exists(share_ / "h2.bin"));
  EXPECT_EQ(stdfs::file_size(share_ / "h2.bin"), kSize);
  EXPECT_EQ(Shell("cmp -s " + big.string() + " " + (share_ / "h2.bin").string()), 0);
}

}  // namespace
}  // namespace tvl::tvlwebdav
