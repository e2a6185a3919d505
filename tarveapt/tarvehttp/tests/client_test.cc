/*
 * Runs the registry call and the HTTP clients against a local TLS registry and checks both the
 * reply and the requests that the registry recorded. One registry serves the whole suite, while
 * the environment, the process's clients, the answer mode and the request log are set anew before
 * each fixture test. The tests cover headers, decoding, retries, an unreachable host, certificate
 * checks and cancelling; a last one without the fixture covers query encoding.
 */
#include <gtest/gtest.h>

#include "tarveapt/secret/secret.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvehttp/registry.h"
#include "tarveapt/testing/kup_testing.h"
#include "tarveapt/utils/files.h"

namespace tvl::kup::tarvehttp {
namespace {

const std::string kDiffPath = "/tarvelle/module/diff/latest";

class RegistryClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reg_ = testing::LocalRegistry::Start().release();
    modules_ = new std::string(testing::MakeTempDir("modules"));
    // scratch is local to this function, so the module tree is copied to modules_, which lasts
    // until TearDownTestSuite.
    testing::TempRoot scratch;
    scratch.Write("/m/bin/tool", "#!/bin/sh\necho 1\n");
    std::filesystem::copy(scratch.Path() + "/m", *modules_ + "/m", std::filesystem::copy_options::recursive);
    reg_->Pack({{"releases",
                 {{{"moduleName", "tarvelle"},
                   {"srcModuleVersion", "1.0.0.0001"},
                   {"latestVersion", "1.1.0"},
                   {"latestBuild", "0002"},
                   {"modules", {{{"id", 11}, {"name", "tarvelle"}, {"dir", *modules_ + "/m"}, {"version", "1.1.0"}}}}}}}});
  }
  static void TearDownTestSuite() {
    delete reg_;
    std::filesystem::remove_all(*modules_);
    delete modules_;
  }
  void SetUp() override {
    url_ = std::make_unique<testing::ScopedEnv>("REGISTRY_URL_ENV", reg_->BaseURL());
    ClientConfig api = DefaultApiConfig();
    api.ca_file = reg_->CAFile();
    // The two retries after a 500 then cost about 20 ms instead of 2 s.
    api.retry_wait = std::chrono::milliseconds(10);
    ClientConfig dl = DefaultDownloadConfig();
    dl.ca_file = reg_->CAFile();
    dl.retry_wait = std::chrono::milliseconds(10);
    SetClientsForTesting(api, dl);
    // The registry outlives a single test, so a mode or a request log left by the previous one
    // would distort the answers and counts here.
    reg_->SetMode(nlohmann::json::object());
    reg_->ClearRequests();
  }
  RegistryArgs DiffArgs() {
    RegistryArgs a;
    a.path = kDiffPath;
    a.query = "moduleName=tarvelle&srcModuleVersion=1.0.0.0001";
    return a;
  }

  testing::TempRoot root_;
  std::unique_ptr<testing::ScopedEnv> url_;
  static testing::LocalRegistry* reg_;
  static std::string* modules_;
};
testing::LocalRegistry* RegistryClient::reg_ = nullptr;
std::string* RegistryClient::modules_ = nullptr;

TEST_F(RegistryClient, ForwardSendsIdentityHeadersAndDecodesTheEnvelope) {
  std::string key = testing::MakeRsaKeyPem(2048);
  root_.Write(std::string(secret::kKeyFile), key, 0600);
  root_.Write(std::string(secret::kEncryptDir) + "/UUID", testing::EncryptEntry(key, "\"dev-uuid-1\""), 0600);
  // The blanks and the newline are deliberate: the digest expected below is that of "SN-42", which
  // holds only if the serial is trimmed first.
  root_.Write("/oem/tarvelle-sn", "  SN-42 \n");

  auto r = RegistryForwardJSON(DiffArgs());
  EXPECT_EQ(r.code, "A00200");
  EXPECT_EQ(r.msg, "ok");
  ASSERT_TRUE(r.data.has_value());
  EXPECT_EQ((*r.data)["moduleLatestVersion"], "1.1.0");
  EXPECT_EQ((*r.data)["needUpdate"], true);

  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0]["headers"];
  EXPECT_EQ(reqs[0]["path"], "/tvl" + kDiffPath);
  EXPECT_EQ(h["x-kup-version"], "1.0");
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["accept-language"], "zh-CN");
  EXPECT_EQ(h["x-uuid"], "dev-uuid-1");
  EXPECT_EQ(h["x-sn"], utils::MD5Hex("SN-42"));
}

TEST_F(RegistryClient, ErrorEnvelopeAndDataOfAnotherType) {
  reg_->SetMode({{"api", {{"code", "A00500"}, {"msg", "module unknown"}}}});
  auto r = RegistryForwardJSON(DiffArgs());
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "module unknown");
  EXPECT_FALSE(r.data.has_value());

  reg_->SetMode(nlohmann::json::object());
  // The envelope itself is good, but get<int>() throws on the object, and RegistryForward then
  // drops the code as well, so that the caller cannot take the reply for a success.
  auto typed = RegistryForward<int>(DiffArgs());  // an object is no integer
  EXPECT_EQ(typed.code, "");
  EXPECT_FALSE(typed.data.has_value());
}

TEST_F(RegistryClient, RetriesOnlyStatus500) {
  struct Case {
    const char* name;
    int status;
    int times;
    size_t requests;      // requests the registry saw
    std::string code;     // envelope code the caller gets
  } cases[] = {
      {"500 twice, then the answer", 500, 2, 3, "A00200"},
      {"500 three times: the third 500 is the answer", 500, 3, 3, ""},
      {"503 is not retried", 503, 1, 1, ""},
      {"404 is not retried", 404, 5, 1, ""},
  };
  // With two retries allowed, one call sends at most 1 + 2 = 3 requests. Two 500s leave the third
  // request to succeed; three use up the limit, and the last 500, being outside 2xx, gives an
  // empty code. The 404 is set for five answers, yet a single request must arrive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->ClearRequests();
    reg_->SetMode({{"api", {{"status", c.status}, {"times", c.times}}}, {"case", c.name}});
    auto r = RegistryForwardJSON(DiffArgs());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(reg_->Requests().size(), c.requests);
    for (const auto& q : reg_->Requests()) EXPECT_EQ(q["headers"]["x-kup-version"], "1.0");
  }
}

TEST_F(RegistryClient, UnreachableRegistryIsA00600WithoutRetry) {
  // Replaces the address set by the fixture with a port where nothing should listen, so that there
  // is no HTTP answer at all.
  testing::ScopedEnv dead("REGISTRY_URL_ENV", "https://127.0.0.1:" + std::to_string(testing::FreePort()));
  auto r = RegistryForwardJSON(DiffArgs());
  EXPECT_EQ(r.code, "A00600");
  EXPECT_EQ(r.msg, "InvokeRegistryError");
  EXPECT_FALSE(r.data.has_value());
}

TEST_F(RegistryClient, CertificateIsVerifiedAgainstTheConfiguredTrust) {
  // Without the test CA (the system store) the registry's certificate is refused.
  ClientConfig strict = DefaultApiConfig();
  strict.ca_file = "";
  Client system_store(strict);
  Request req;
  req.url = reg_->BaseURL() + "/tvl" + kDiffPath + "?moduleName=tarvelle";
  // The handshake fails before any HTTP request is sent, which is why the registry's log must stay
  // empty.
  auto res = system_store.Do(req);
  EXPECT_FALSE(res.has_value());
  EXPECT_TRUE(reg_->Requests().empty()) << "no request reaches an unverified server";

  // The host name must match the certificate too (it names 127.0.0.1 and localhost).
  ClientConfig trusted = DefaultApiConfig();
  trusted.ca_file = reg_->CAFile();
  Client with_ca(trusted);
  auto ok = with_ca.Do(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(RegistryClient, StopEndsTheExchangeAsCanceled) {
  reg_->SetMode({{"api", {{"delayMs", 3000}}}});
  std::stop_source stop;
  std::thread canceller([&] {
    // Waiting until the registry has logged the request makes the stop hit an exchange in flight,
    // within the 3000 ms delay, rather than one not yet begun.
    testing::WaitFor([&] { return !reg_->Requests().empty(); });
    stop.request_stop();
  });
  Request req;
  req.url = reg_->BaseURL() + "/tvl" + kDiffPath + "?moduleName=tarvelle";
  auto res = ApiClient().Do(req, stop.get_token());
  // The join comes before the ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), kErrCanceled);
}

TEST(KupQueryEscape, ReservedCharactersAreEncoded) {
  EXPECT_EQ(QueryEscape("a-b_c.d~e"), "a-b_c.d~e");
  // Left as they are, "&" and "=" would let a value add a second moduleName to the query.
  EXPECT_EQ(QueryEscape("x&moduleName=kup"), "x%26moduleName%3Dkup");
  // A space becomes %20, not "+", and "ü" is encoded as its two UTF-8 bytes.
  EXPECT_EQ(QueryEscape("1.0 beta/ü"), "1.0%20beta%2F%C3%BC");
}

}  // namespace
}  // namespace tvl::kup::tarvehttp
