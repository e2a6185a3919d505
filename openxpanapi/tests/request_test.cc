// Request building without a network: the server table of every operation, the base
// URL chosen with a call context, prepareRequest's query, form, multipart and header
// rules, and the header helpers.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/multipart/multipart.h"
#include "openxpanapi/multipart_writer.h"
#include "openxpanapi/openapi.h"

namespace tvl::openapi {
namespace {

// Sets the three host settings for the life of the object.
class Hosts {
 public:
  Hosts() {
    ::setenv("TVL_BAIDU_UPLOAD_HOST", "upload.test:1", 1);
    ::setenv("TVL_BAIDU_API_HOST", "api.test:2", 1);
    ::setenv("TVL_BAIDU_OAUTH_HOST", "oauth.test:3", 1);
  }
  ~Hosts() {
    ::unsetenv("TVL_BAIDU_UPLOAD_HOST");
    ::unsetenv("TVL_BAIDU_API_HOST");
    ::unsetenv("TVL_BAIDU_OAUTH_HOST");
  }
};

TEST(OpenapiConfiguration, EveryOperationHasItsOneServerOfItsHostRole) {
  Hosts hosts;
  auto cfg = NewConfiguration();
  ASSERT_EQ(cfg->Servers.size(), 3u);
  EXPECT_EQ(cfg->Servers[0].URL, "https://upload.test:1");
  EXPECT_EQ(cfg->Servers[1].URL, "https://api.test:2");
  EXPECT_EQ(cfg->Servers[2].URL, "https://oauth.test:3");
  const std::pair<std::string_view, const char*> table[] = {
      {kOpDeviceCode, "https://oauth.test:3"}, {kOpDeviceToken, "https://oauth.test:3"},
      {kOpRefreshToken, "https://oauth.test:3"}, {kOpDelete, "https://api.test:2"},
      {kOpMove, "https://api.test:2"},          {kOpSuperfile2, "https://upload.test:1"},
      {kOpCreate, "https://api.test:2"},        {kOpPrecreate, "https://api.test:2"},
      {kOpQuota, "https://api.test:2"},         {kOpUinfo, "https://api.test:2"},
  };
  EXPECT_EQ(cfg->OperationServerTable().size(), std::size(table));
  for (const auto& [key, url] : table) {
    SCOPED_TRACE(key);
    auto servers = cfg->OperationServers(key);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].URL, url);
    EXPECT_EQ(servers[0].Description, "No description provided");
    EXPECT_EQ(cfg->ServerURLWithContext(nullptr, key).value(), url);
  }
  // A key without an entry falls back to the default list.
  EXPECT_EQ(cfg->ServerURLWithContext(nullptr, "Nope.Nothing").value(), "https://upload.test:1");
}

TEST(OpenapiConfiguration, ContextPicksIndexAndVariables) {
  Configuration cfg;
  cfg.Servers = {ServerConfiguration{.URL = "https://a"},
                 ServerConfiguration{.URL = "https://{region}.b:{port}",
                                     .Variables = {{"region", {.DefaultValue = "eu", .EnumValues = {"eu", "cn"}}},
                                                   {"port", {.DefaultValue = "443"}}}}};
  CallContext ctx;
  EXPECT_EQ(cfg.ServerURLWithContext(&ctx, "K").value(), "https://a");
  ctx.Set(ContextServerIndex, 1);
  EXPECT_EQ(cfg.ServerURLWithContext(&ctx, "K").value(), "https://eu.b:443");
  ctx.Set(ContextServerVariables, std::map<std::string, std::string>{{"region", "cn"}});
  EXPECT_EQ(cfg.ServerURLWithContext(&ctx, "K").value(), "https://cn.b:443");
  ctx.Set(ContextOperationServerVariables,
          std::map<std::string, std::map<std::string, std::string>>{{"K", {{"port", "8443"}}}});
  EXPECT_EQ(cfg.ServerURLWithContext(&ctx, "K").value(), "https://eu.b:8443");
  EXPECT_EQ(cfg.ServerURLWithContext(&ctx, "Other").value(), "https://cn.b:443");
  ctx.Set(ContextOperationServerIndices, std::map<std::string, int>{{"K", 0}});
  EXPECT_EQ(cfg.ServerURLWithContext(&ctx, "K").value(), "https://a");

  struct Case {
    const char* name;
    contextKey key;
    std::any value;
    const char* error;
  };
  const Case cases[] = {
      {"index out of range", ContextServerIndex, 2, "Index 2 out of range 1"},
      {"negative index", ContextServerIndex, -1, "Index -1 out of range 1"},
      {"value not allowed", ContextServerVariables, std::map<std::string, std::string>{{"region", "us"}},
       "The variable region in the server URL has invalid value us. Must be [eu cn]"},
      {"index of the wrong kind", ContextServerIndex, std::string("1"), "invalid value"},
      {"variables of the wrong kind", ContextServerVariables, 5, "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallContext bad;
    bad.Set(ContextServerIndex, 1);
    bad.Set(c.key, c.value);
    auto url = cfg.ServerURLWithContext(&bad, "K");
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().msg.find(c.error), std::string::npos) << url.error().msg;
  }
}

TEST(OpenapiConfiguration, ReplacingAnOperationEntryLeavesTheOthers) {
  Hosts hosts;
  auto cfg = NewConfiguration();
  cfg->SetOperationServers(kOpSuperfile2, ServerConfigurations{ServerConfiguration{.URL = "https://c.test"}});
  EXPECT_EQ(cfg->ServerURLWithContext(nullptr, kOpSuperfile2).value(), "https://c.test");
  EXPECT_EQ(cfg->ServerURLWithContext(nullptr, kOpCreate).value(), "https://api.test:2");
}

class OpenapiPrepare : public ::testing::Test {
 protected:
  std::shared_ptr<Configuration> cfg_ = std::make_shared<Configuration>();
  APIClient client_{cfg_};
};

TEST_F(OpenapiPrepare, QueryKeysStandInByteOrderWithTheFixedOnes) {
  auto r = client_.prepareRequest(nullptr, "https://h.test/oauth/2.0/token?grant_type=refresh_token&openapi=xpansdk",
                                  "GET", std::nullopt, {{"Accept", "application/json; charset=UTF-8"}},
                                  {{"refresh_token", {"r t"}}, {"client_id", {"c"}}, {"client_secret", {"s&x"}}}, {},
                                  {});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->http.url,
            "https://h.test/oauth/2.0/token?client_id=c&client_secret=s%26x&grant_type=refresh_token&openapi=xpansdk"
            "&refresh_token=r+t");
  EXPECT_EQ(r->http.method, "GET");
  EXPECT_FALSE(r->http.body);
  EXPECT_EQ(r->content_length, 0);
  const std::vector<std::pair<std::string, std::string>> want{{"Accept", "application/json; charset=UTF-8"},
                                                              {"User-Agent", std::string(kDefaultUserAgent)}};
  EXPECT_EQ(r->http.headers, want);
}

TEST_F(OpenapiPrepare, HostSchemeAndDefaultHeadersOfTheConfiguration) {
  cfg_->Host = "other.test:9";
  cfg_->Scheme = "http";
  cfg_->UserAgent = "ua/1";
  cfg_->DefaultHeader = {{"x-extra", "1"}};
  CallContext ctx;
  ctx.Set(ContextAccessToken, std::string("tok"));
  ctx.Set(ContextBasicAuth, BasicAuth{"u", "p"});
  auto r = client_.prepareRequest(&ctx, "https://h.test/api/quota?openapi=xpansdk", "GET", std::nullopt, {}, {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->http.url, "http://other.test:9/api/quota?openapi=xpansdk");
  EXPECT_EQ(r->http.bearer, "tok");
  const std::vector<std::pair<std::string, std::string>> want{
      {"User-Agent", "ua/1"}, {"Authorization", "Basic dTpw"}, {"X-Extra", "1"}};
  EXPECT_EQ(r->http.headers, want);
}

TEST_F(OpenapiPrepare, FormBodiesAreEncodedWithTheirExactLength) {
  auto r = client_.prepareRequest(nullptr, "https://h.test/rest/2.0/xpan/file?method=create&openapi=xpansdk", "POST",
                                  std::nullopt, {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  {{"access_token", {"t"}}},
                                  {{"path", {"/a b/c,d.txt"}}, {"block_list", {R"(["x"])"}}, {"isdir", {"0"}}}, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->http.body);
  EXPECT_EQ(*r->http.body, "block_list=%5B%22x%22%5D&isdir=0&path=%2Fa+b%2Fc%2Cd.txt");
  EXPECT_EQ(r->content_length, static_cast<int64_t>(r->http.body->size()));
  EXPECT_EQ(r->http.content_type, "application/x-www-form-urlencoded");
}

TEST_F(OpenapiPrepare, MultipartCarriesFieldsAndFileParts) {
  const auto dir = std::filesystem::temp_directory_path() / ("tvl-openapi-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "blk.bin", std::ios::binary) << "0123456789";
  std::ofstream(dir / "at.txt", std::ios::binary) << "AT";
  auto r = client_.prepareRequest(
      nullptr, "https://h.test/up?openapi=xpansdk", "POST", std::nullopt, {{"Content-Type", "multipart/form-data"}}, {},
      {{"field", {"v1", "v2"}}, {"@doc", {(dir / "at.txt").string()}}},
      {formFile{(dir / "blk.bin").string(), 10, "/some/where/blk.bin", "file"}, formFile{"", 0, "", "file"}});
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(r->http.source);
  EXPECT_EQ(r->http.content_type, "multipart/form-data; boundary=" + r->boundary);
  EXPECT_EQ(r->content_length, r->http.source->length);
  std::string body(static_cast<size_t>(r->http.source->length), '\0');
  size_t at = 0;
  while (at < body.size()) {
    auto n = r->http.source->read(std::span<char>(body.data() + at, body.size() - at));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    at += *n;
  }
  auto form = multipart::Form::Parse(r->http.content_type, body);
  ASSERT_TRUE(form) << form.error().msg;
  ASSERT_EQ(form->Parts().size(), 4u);
  EXPECT_EQ(form->Parts()[0].data, "AT");
  EXPECT_EQ(form->Parts()[0].name, "doc");
  EXPECT_EQ(form->Parts()[0].filename, "at.txt");
  EXPECT_EQ(form->Parts()[1].data, "v1");
  EXPECT_EQ(form->Parts()[2].data, "v2");
  EXPECT_EQ(form->Parts()[3].name, "file");
  EXPECT_EQ(form->Parts()[3].filename, "blk.bin");
  EXPECT_EQ(form->Parts()[3].content_type, "application/octet-stream");
  EXPECT_EQ(form->Parts()[3].data, "0123456789");
  std::filesystem::remove_all(dir);
}

TEST_F(OpenapiPrepare, AFormFileWithoutBytesGivesABodyWithoutParts) {
  auto r = client_.prepareRequest(nullptr, "https://h.test/up", "POST", std::nullopt,
                                  {{"Content-Type", "multipart/form-data"}}, {}, {}, {formFile{.formFileName = "file"}});
  ASSERT_TRUE(r);
  MultipartWriter w(r->boundary);
  w.Close();
  EXPECT_EQ(w.Bytes().value(), "\r\n--" + r->boundary + "--\r\n");
  EXPECT_EQ(r->content_length, static_cast<int64_t>(w.Bytes()->size()));
}

TEST_F(OpenapiPrepare, ErrorsOfRequestsThatCannotBeBuilt) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> body;
    HeaderParams headers;
    FormParams form;
    std::vector<formFile> files;
    const char* error;
  };
  const Case cases[] = {
      {"body and multipart form", "https://h/x", "b", {{"Content-Type", "multipart/form-data"}}, {{"a", {"1"}}}, {},
       "Cannot specify postBody and multipart form at the same time."},
      {"body and url-encoded form", "https://h/x", "b", {{"Content-Type", "application/x-www-form-urlencoded"}},
       {{"a", {"1"}}}, {}, "Cannot specify postBody and x-www-form-urlencoded form at the same time."},
      {"empty body", "https://h/x", "", {{"Content-Type", "application/json"}}, {}, {}, "Invalid body type application/json\n"},
      {"an @ file that is missing", "https://h/x", std::nullopt, {{"Content-Type", "multipart/form-data"}},
       {{"@f", {"/nonexistent/file"}}}, {}, "/nonexistent/file"},
      {"no scheme", "h/x?access_token=secret", std::nullopt, {}, {}, {}, "missing protocol scheme"},
      {"placeholder left in the host", "https://{region}.h/x", std::nullopt, {}, {}, {}, "invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_.prepareRequest(nullptr, c.url, "POST", c.body, c.headers, {}, c.form, c.files);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find(c.error), std::string::npos) << r.error().msg;
    EXPECT_EQ(r.error().msg.find("secret"), std::string::npos) << r.error().msg;
  }
  // A body alone takes its content type, text by default.
  auto r = client_.prepareRequest(nullptr, "https://h/x", "POST", std::string("hi"), {}, {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->http.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(*r->http.body, "hi");
}

TEST(OpenapiHelpers, HeadersAndParameterTexts) {
  EXPECT_EQ(selectHeaderAccept({}), "");
  EXPECT_EQ(selectHeaderAccept({"application/json; charset=UTF-8"}), "application/json; charset=UTF-8");
  EXPECT_EQ(selectHeaderAccept({"text/html", "Application/JSON"}), "application/json");
  EXPECT_EQ(selectHeaderAccept({"text/html", "text/plain"}), "text/html,text/plain");
  EXPECT_EQ(selectHeaderContentType({}), "");
  EXPECT_EQ(selectHeaderContentType({"multipart/form-data", "text/plain"}), "multipart/form-data");
  EXPECT_EQ(selectHeaderContentType({"text/plain", "application/json"}), "application/json");
  EXPECT_TRUE(contains({"A/B"}, "a/b"));
  EXPECT_FALSE(contains({"a/b; x"}, "a/b"));
  EXPECT_EQ(parameterToString(int32_t{-7}), "-7");
  EXPECT_EQ(parameterToString(int64_t{4294967296}), "4294967296");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"a", "b"}, "csv"), "a,b");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"a", "b"}, "pipes"), "a|b");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"a", "b"}, "ssv"), "a b");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"a", "b"}, "tsv"), "a\tb");
  EXPECT_EQ(parameterToString(std::vector<std::string>{"a", "b"}, "multi"), "ab");
  EXPECT_EQ(contextKey{"basic"}.String(), "auth basic");
}

TEST(OpenapiDecode, AFileTargetIsAPrivateTemporaryFileAtItsStart) {
  TempFile f;
  ASSERT_TRUE(APIClient::decode(f, "payload", "application/octet-stream"));
  ASSERT_GE(f.fd, 0);
  EXPECT_TRUE(std::filesystem::path(f.path).filename().string().starts_with("HttpClientFile"));
  EXPECT_EQ(std::filesystem::status(f.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  char buf[16] = {};
  EXPECT_EQ(::read(f.fd, buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "payload");
  ::close(f.fd);
  std::filesystem::remove(f.path);
}

}  // namespace
}  // namespace tvl::openapi
