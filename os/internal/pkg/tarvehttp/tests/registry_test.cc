/*
 * Runs the registry call end to end against a local server that records the requests it gets and
 * can be told how to answer. The server is started once for the suite and shared through a static
 * pointer; before each test its answer mode and its recorded requests are reset, so a request
 * count covers that test alone. The fixture points the base URL at the server through an
 * environment variable and gives the HTTP clients the server's CA file. The last test only joins
 * URLs and needs no server.
 */
#include "os/internal/pkg/tarvehttp/registry.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/curlhttp/shared.h"
#include "common/log/testing/capture.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::tarvehttp {
namespace {

namespace kt = ::tvl::kup::testing;

struct Relay {
  std::string node;
  int port = 0;
};
// Found by argument-dependent lookup when RegistryForward decodes into Relay. at() throws on a
// missing key, which RegistryForward turns into an "A00600" envelope.
void from_json(const nlohmann::json& j, Relay& r) {
  j.at("node").get_to(r.node);
  j.at("port").get_to(r.port);
}

class Registry : public ::testing::Test {
 protected:
  // release() hands the server to the static pointer, so TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { reg_ = kt::LocalRegistry::Start().release(); }
  static void TearDownTestSuite() { delete reg_; }
  void SetUp() override {
    url_ = std::make_unique<kt::ScopedEnv>("REGISTRY_URL_ENV", reg_->BaseURL());
    curlhttp::ClientConfig c = curlhttp::DefaultClientConfig();
    c.ca_file = reg_->CAFile();
    c.connect_timeout = std::chrono::seconds(5);
    c.timeout = std::chrono::seconds(20);
    // Both clients get the same settings, so the test CA is accepted whichever of the two a call
    // uses.
    curlhttp::SetClientsForTesting(c, c);
    SetDeviceUUIDSourceForTesting([] { return std::string("0123456789abcdef0123456789abcdef"); });
    // An empty mode drops the answer that an earlier test asked for.
    reg_->SetMode(nlohmann::json::object());
    reg_->ClearRequests();
  }
  void TearDown() override { SetDeviceUUIDSourceForTesting(nullptr); }

  // Tests keep the request in a variable because the call takes a non-const reference and may
  // write Lang back. The fixed language keeps the default-language path out of tests that do not
  // clear it.
  RegistryRequest Req(std::string path, std::string method = "POST") {
    RegistryRequest r;
    r.Path = std::move(path);
    r.Method = std::move(method);
    r.Lang = "en-US";
    return r;
  }

  // Belongs to one test's fixture, so the serial file written in one test is missing in the next;
  // the refusal without a token depends on that.
  kt::TempRoot root_;
  std::unique_ptr<kt::ScopedEnv> url_;
  static kt::LocalRegistry* reg_;
};
kt::LocalRegistry* Registry::reg_ = nullptr;

TEST_F(Registry, CallCarriesPathQueryAndIdentityHeaders) {
  RegistryRequest r = Req("/frp/unbind/port");
  r.Owner = {"alice", "", "home"};
  r.UUID = "caller-uuid";
  // The escaped colon must arrive as it was written: decoding it to ":" or escaping it again to
  // "%253A" would both fail the comparison.
  r.Query = "domain=a.example&addr=1.2.3.4%3A7000";
  r.Lang = "";
  r.Body = nlohmann::json{{"k", "v"}};
  auto res = RegistryForwardJSON(r);
  EXPECT_EQ(res.Code, "A00200");
  EXPECT_EQ(r.Lang, "zh-CN");  // the default language, written back
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q["method"], "POST");
  EXPECT_EQ(q["path"], "/tvl/frp/unbind/port");
  EXPECT_EQ(q["query"], "domain=a.example&addr=1.2.3.4%3A7000");
  EXPECT_EQ(q["body"], R"({"k":"v"})");
  const auto& h = q["headers"];
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["accept-language"], "zh-CN");
  EXPECT_EQ(h["x-username"], "alice");
  EXPECT_EQ(h["x-group-name"], "");  // sent, and empty
  EXPECT_EQ(h["x-namespace"], "home");
  EXPECT_EQ(h["x-uuid"], "caller-uuid");
  // Without WithToken the header has to be absent, not merely empty.
  EXPECT_FALSE(h.contains("authorization"));
}

TEST_F(Registry, DeviceTokenReplacesTheCallersUUIDAndNeverReachesTheLog) {
  root_.Write("/oem/tarvelle-sn", "SN-TEST-0001\n");
  ::tvl::log::testing::LogCapture logged;
  RegistryRequest r = Req("/frp/device/cluster/list");
  r.UUID = "caller-uuid";
  r.WithToken = true;
  auto res = RegistryForwardJSON(r);
  // The second call fails on an HTML 502, so the log text checked below also covers the failure
  // path.
  reg_->SetMode({{"forward", {{"status", 502}, {"html", true}}}});
  auto failed = RegistryForwardJSON(r);
  logged.Stop();
  EXPECT_EQ(res.Code, "A00200");
  EXPECT_EQ(failed.Code, "");
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& h = reqs[0]["headers"];
  EXPECT_EQ(h["x-uuid"], "0123456789abcdef0123456789abcdef");
  std::string auth = h.value("authorization", "");
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  const std::string token = auth.substr(7);
  // The serial has 12 characters, so the token has 2 * (28 + 12) = 80. Counting the newline at the
  // end of the file would give 82.
  EXPECT_EQ(token.size(), 2 * (28 + std::string("SN-TEST-0001").size()));
  const std::string text = logged.Text();
  // Guards the three checks below, which would also pass on a log that had captured nothing.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
  EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
}

TEST_F(Registry, RefusalsSendNothing) {
  auto file = root_.Path() + "/up.bin";
  std::ofstream(file) << "x";
  struct Case {
    std::string name;
    RegistryRequest req;
    std::string msg;
  };
  // Method names are compared with case, so "post" is not taken for "POST".
  RegistryRequest lower = Req("/user/sn/ip", "post");
  // PUT is an accepted method by itself, so only the rule about files can refuse this request.
  RegistryRequest put_files = Req("/user/sn/ip", "PUT");
  put_files.Files = {{"file", file}};
  RegistryRequest patch = Req("/user/sn/ip", "PATCH");
  RegistryRequest no_sn = Req("/frp/bind/port");
  no_sn.WithToken = true;  // no serial file under this root: no token
  Case cases[] = {
      {"lower-case method", lower, "Http Method Error"},
      {"files with PUT", put_files, "Upload Protocol Error"},
      {"unknown method", patch, "Http Method Error"},
      {"token cannot be made", no_sn, "Verify Param Failed"},
  };
  for (auto& c : cases) {
    auto res = RegistryForwardJSON(c.req);
    EXPECT_EQ(res.Code, "A00400") << c.name;
    EXPECT_EQ(res.Msg, c.msg) << c.name;
  }
  // One check after the loop covers the four refusals together, as the recorded requests are not
  // cleared between them.
  EXPECT_TRUE(reg_->Requests().empty());
}

TEST_F(Registry, FilesGoAsAMultipartForm) {
  auto file = root_.Path() + "/report.txt";
  std::ofstream(file) << "report-body-123";
  RegistryRequest r = Req("/user/log/upload");
  r.Files = {{"file", file}};
  EXPECT_EQ(RegistryForwardJSON(r).Code, "A00200");
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The header and body are searched for parts instead of compared whole, because the multipart
  // boundary differs from request to request.
  EXPECT_TRUE(reqs[0]["headers"].value("content-type", "").starts_with("multipart/form-data")) << reqs[0];
  std::string body = reqs[0].value("body", "");
  EXPECT_NE(body.find("name=\"file\""), std::string::npos);
  EXPECT_NE(body.find("report-body-123"), std::string::npos);
}

TEST_F(Registry, AnswersBecomeEnvelopes) {
  // The test starts nothing on this port, so a connection to it finds no registry.
  const int closed = kt::FreePort();
  struct Case {
    std::string name;
    nlohmann::json mode;
    std::string base;  // "" = the registry
    bool trust_ca = true;
    std::string code;
    // Only the start is compared, as the error text after "Forward Registry Err:" varies. An empty
    // prefix matches any message, so the 502 and 503 rows check only the code and the missing
    // data.
    std::string msg_prefix;
    bool has_data;
  } cases[] = {
      {"success", {{"forward", {{"data", {{"node", "n1"}, {"port", 7000}}}}}}, "", true, "A00200", "ok", true},
      {"registry failure", {{"forward", {{"code", "A00500"}, {"msg", "no node"}}}}, "", true, "A00500", "no node", false},
      {"HTML error page", {{"forward", {{"status", 502}, {"html", true}}}}, "", true, "", "", false},
      {"plain 503", {{"forward", {{"status", 503}}}}, "", true, "", "", false},
      {"unreachable", nlohmann::json::object(), "https://127.0.0.1:" + std::to_string(closed), true, "A00600",
       "Forward Registry Err:", false},
      {"foreign certificate", nlohmann::json::object(), "", false, "A00600", "Forward Registry Err:", false},
  };
  for (const auto& c : cases) {
    reg_->SetMode(c.mode);
    // Declared inside the loop so that the changed base URL lasts for one case only.
    std::unique_ptr<kt::ScopedEnv> base;
    if (!c.base.empty()) base = std::make_unique<kt::ScopedEnv>("REGISTRY_URL_ENV", c.base);
    curlhttp::ClientConfig cfg = curlhttp::DefaultClientConfig();
    // Without the CA file the same running registry must be refused, which separates a certificate
    // failure from an unreachable host.
    cfg.ca_file = c.trust_ca ? reg_->CAFile() : "";
    cfg.timeout = std::chrono::seconds(20);
    curlhttp::SetClientsForTesting(cfg, cfg);
    RegistryRequest r = Req("/frp/device/cluster/optimal");
    auto res = RegistryForward<Relay>(r);
    EXPECT_EQ(res.Code, c.code) << c.name;
    EXPECT_TRUE(res.Msg.starts_with(c.msg_prefix)) << c.name << ": " << res.Msg;
    EXPECT_EQ(res.Data.has_value(), c.has_data) << c.name;
    if (res.Data) {
      EXPECT_EQ(res.Data->node, "n1");
      EXPECT_EQ(res.Data->port, 7000);
    }
  }
}

TEST_F(Registry, AHangingRegistryIsGivenUpWithinTheLimit) {
  reg_->SetMode({{"forward", {{"delayMs", 5000}}}});
  curlhttp::ClientConfig cfg = curlhttp::DefaultClientConfig();
  cfg.ca_file = reg_->CAFile();
  cfg.timeout = std::chrono::milliseconds(500);
  curlhttp::SetClientsForTesting(cfg, cfg);
  RegistryRequest r = Req("/user/sn/ip");
  auto start = std::chrono::steady_clock::now();
  auto res = RegistryForwardJSON(r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.Code, "A00600");
  // The client gives up after 500 ms while the answer is held back for 5000 ms. Four seconds
  // leaves room for a slow machine, yet waiting for the full answer would still fail.
  EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(RegistryURL, JoinsPathSegments) {
  // The rows cover a plain join, a base that ends in a slash, and a path with no leading slash, a
  // doubled one and a trailing one.
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://r.example", "/user/sn/ip", "https://r.example/tvl/user/sn/ip"},
      {"https://r.example/", "/frp/unbind/port", "https://r.example/tvl/frp/unbind/port"},
      {"https://r.example", "docker//images/selected/", "https://r.example/tvl/docker/images/selected"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistryURL(c.base, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tvl::tarvehttp
