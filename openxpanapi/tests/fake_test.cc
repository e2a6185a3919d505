// The client against the provider stand-in over HTTPS, as the Baidu backend and the
// logins use it: every operation's request as sent, the device login and refresh,
// quota and user info, whole uploads (also two at once), delete and move, error
// answers, the time-out of a silent server and transport errors without tokens.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/escape.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "openxpanapi/openapi.h"

namespace tvl::openapi {
namespace {

using core::tarvehttp::testing::CloudFake;
using nlohmann::json;

constexpr const char* kAppKey = "Kd7XvQm3JtN9wLp2ZrB6yHc4FsG8eTa1";
// TransportErrorsCarryNoToken searches error texts for this value, so it has to be a string that
// no message contains by chance.
constexpr const char* kSecret = "Mb2RyT8nXq5VdKw9LhJ3pCz6GfU4sEo7";
const std::string kJSONAccept = "application/json; charset=UTF-8";

// Fills n repeatable bytes from bits 24 to 31 of (i + seed) times the multiplier. Pattern(2, 1) is
// 9E 3C and Pattern(2, 2) is 3C DA: the next seed gives the same sequence shifted by one byte, so
// blocks sent in the wrong order or to the wrong file show up when contents are compared.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 24);
  return s;
}

class OpenapiFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer owns the server from here until TearDownTestSuite deletes it, because a
    // static member has to outlive the single tests.
    fake_ = CloudFake::Start().release();
    // The process id in the name keeps two test runs on one machine out of each other's block
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("tvl-openapi-fake-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server without a port.
    ASSERT_GT(fake_->Port(), 0);
    fake_->SetMode(json::object());
    fake_->ClearRequests();
    ::setenv("TVL_BAIDU_UPLOAD_HOST", fake_->Host().c_str(), 1);
    ::setenv("TVL_BAIDU_API_HOST", fake_->Host().c_str(), 1);
    ::setenv("TVL_BAIDU_OAUTH_HOST", fake_->Host().c_str(), 1);
    // Made after the three host variables are set, so that they are in place while the
    // configuration is built.
    cfg_ = NewConfiguration();
    cfg_->HTTPClient = HTTPClient(std::chrono::milliseconds(0));
    // The client keeps this same configuration object, so a test can still swap cfg_->HTTPClient
    // afterwards and the next call uses the new one.
    client_ = NewAPIClient(cfg_);
  }
  // Removes the rules a test has set, also when a failed ASSERT ended that test early.
  void TearDown() override { fake_->SetMode(json::object()); }

  // A client of the default configuration that trusts the stand-in; with a stall limit
  // when given.
  static std::shared_ptr<const curlhttp::Client> HTTPClient(std::chrono::milliseconds stall) {
    auto c = DefaultHTTPClientConfig();
    c.ca_file = fake_->CAFile();
    // Zero means "not given" here, so the default limit stays and a limit of zero cannot be asked
    // for.
    if (stall.count() > 0) c.stall = stall;
    return std::make_shared<const curlhttp::Client>(c);
  }

  std::string Token(const std::string& name, int vip = 0) {
    auto acc = fake_->Control("POST", "/_sim/account",
                              {{"provider", "baidu"}, {"name", name}, {"vip", vip}, {"total", 1 << 30}});
    // An answer without a token gives an empty string, so the failure shows in the first call that
    // uses it.
    return acc.value("access_token", "");
  }
  std::string Drive(const std::string& name) { return fake_->DataDir() + "/baidu/" + name + "/drive"; }

  std::string WriteBlock(const std::string& name, const std::string& data) {
    const auto p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to an upload that takes the file's size. A name used again overwrites the
    // earlier block.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p.string();
  }

  // The upload server the locate call names for an upload.
  std::string Locate(const std::string& token, const std::string& uploadid) {
    curlhttp::ClientConfig cc;
    cc.ca_file = fake_->CAFile();
    curlhttp::Client http(cc);
    auto r = http.Do({.url = fake_->BaseURL() + "/rest/2.0/pcs/file?method=locateupload&appid=067633&path=1"
                                                "&upload_version=2.0&access_token=" +
                             sutils::QueryEscape(token) + "&uploadid=" + sutils::QueryEscape(uploadid)});
    // ASSERT cannot be used in a function that returns a value, so the check is an EXPECT followed
    // by a return of the empty string.
    EXPECT_TRUE(r);
    if (!r) return "";
    // With exceptions turned off, a body that is not JSON becomes a discarded value; contains
    // answers false for it and the test fails with the body printed.
    auto j = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(j.contains("servers")) << r->body;
    // An empty list of servers gives the empty string without a failure of its own, so a caller
    // that depends on the server has to check the result.
    if (!j.contains("servers") || j["servers"].empty()) return "";
    return j["servers"][0].value("server", "");
  }

  // Precreate, locate, every block to its server, create: the create result.
  APIResult<Filecreateresponse> Upload(const std::string& token, const std::string& path,
                                       const std::vector<std::string>& blocks) {
    // The list entries are made from the block numbers, not from the contents. For the single
    // block "hello" the list is ["md5-0"] and the size 5.
    json list = json::array();
    int64_t size = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      list.push_back("md5-" + std::to_string(i));
      size += static_cast<int64_t>(blocks[i].size());
    }
    auto pre = client_->FileuploadApi->Xpanfileprecreate(nullptr)
                   .AccessToken(token).Path(path).Isdir(0).Size(size).Autoinit(1).BlockList(list.dump()).Rtype(1)
                   .Execute();
    // Only the upload id is checked. pre.error is left alone because the precreate answer carries
    // numbers in block_list, which the model reports as a decoding error after filling the other
    // fields.
    EXPECT_FALSE(pre.result.GetUploadid().empty());
    const std::string server = Locate(token, pre.result.GetUploadid());
    for (size_t i = 0; i < blocks.size(); ++i) {
      // Blocks are numbered from 0 in the order of the vector. Each block file has the upload id
      // in its name, so uploads that run together do not overwrite each other's blocks.
      auto up = client_->FileuploadApi->Pcssuperfile2(nullptr)
                    .Server(server).AccessToken(token).Partseq(std::to_string(i)).Path(path)
                    .Uploadid(pre.result.GetUploadid()).Type_("tmpfile")
                    .File(WriteBlock(pre.result.GetUploadid() + "-" + std::to_string(i), blocks[i]))
                    .Execute();
      EXPECT_FALSE(up.error) << up.error->Error();
    }
    // The create repeats the path, size and block list of the precreate and ties them together by
    // the upload id.
    return client_->FileuploadApi->Xpanfilecreate(nullptr)
        .AccessToken(token).Path(path).Isdir(0).Size(size).Uploadid(pre.result.GetUploadid())
        .BlockList(list.dump()).Rtype(1).Execute();
  }

  static CloudFake* fake_;
  static std::filesystem::path dir_;
  std::shared_ptr<Configuration> cfg_;
  // Shares cfg_ with the configuration above; both are replaced in SetUp, so no change made by one
  // test reaches the next.
  std::shared_ptr<APIClient> client_;
};

// Static members need a definition outside the class; the pointer stays null until SetUpTestSuite
// has run.
CloudFake* OpenapiFake::fake_ = nullptr;
std::filesystem::path OpenapiFake::dir_;

// What one operation sent, as the stand-in recorded it.
struct Sent {
  const char* name;
  // Gets the path of a three-byte block file; only the block upload uses it.
  std::function<void(APIClient&, const std::string& block)> call;
  std::string method, path, query;
  json form;                   // null: no form
  std::string accept;          // "" : none set by the operation
  std::string content_type;    // prefix
};

// Sends each operation once and compares the recorded request with its row. The expected query
// strings hold the operation's fixed parameters and the caller's together, sorted by key and
// escaped, so a changed order or a lost parameter fails the row.
TEST_F(OpenapiFake, EveryOperationSendsWhatItsRowSays) {
  const std::string block = WriteBlock("row.bin", "abc");
  const std::vector<Sent> rows = {
      {"device code", [](APIClient& c, const std::string&) {
         // The comma of the scope is escaped in the query and arrives as %2C.
         c.AuthApi->OauthTokenDeviceCode(nullptr).ClientId("cid").Scope("basic,netdisk").Execute();
       }, "GET", "/oauth/2.0/device/code", "client_id=cid&openapi=xpansdk&response_type=device_code&scope=basic%2Cnetdisk",
       nullptr, kJSONAccept, ""},
      {"device token", [](APIClient& c, const std::string&) {
         c.AuthApi->OauthTokenDeviceToken(nullptr).Code("dc").ClientId("cid").ClientSecret("sec").Execute();
       }, "GET", "/oauth/2.0/token", "client_id=cid&client_secret=sec&code=dc&grant_type=device_token&openapi=xpansdk",
       nullptr, kJSONAccept, ""},
      {"refresh", [](APIClient& c, const std::string&) {
         c.AuthApi->OauthTokenRefreshToken(nullptr).RefreshToken("rt").ClientId("cid").ClientSecret("sec").Execute();
       }, "GET", "/oauth/2.0/token",
       "client_id=cid&client_secret=sec&grant_type=refresh_token&openapi=xpansdk&refresh_token=rt", nullptr, kJSONAccept,
       ""},
      {"delete", [](APIClient& c, const std::string&) {
         // The access token travels in the query while the remaining parameters form the body. The
         // number 1 is expected as the text "1", since form values are strings.
         c.FilemanagerApi->Filemanagerdelete(nullptr).AccessToken("t").Async(1).Filelist(R"([{"path":"/a"}])")
             .Ondup("overwrite").Execute();
       }, "POST", "/rest/2.0/xpan/file", "access_token=t&method=filemanager&openapi=xpansdk&opera=delete",
       {{"async", "1"}, {"filelist", R"([{"path":"/a"}])"}, {"ondup", "overwrite"}}, "",
       "application/x-www-form-urlencoded"},
      {"move", [](APIClient& c, const std::string&) {
         // Ondup is not called, so the form must have no such key at all, unlike the delete row.
         // The 0 given to Async is a set value and is sent.
         c.FilemanagerApi->Filemanagermove(nullptr).AccessToken("t").Async(0).Filelist("[]").Execute();
       }, "POST", "/rest/2.0/xpan/file", "access_token=t&method=filemanager&openapi=xpansdk&opera=move",
       {{"async", "0"}, {"filelist", "[]"}}, "", "application/x-www-form-urlencoded"},
      {"block upload", [](APIClient& c, const std::string& b) {
         // In the query the slash becomes %2F and the space a plus sign. Without a call of Server
         // the request goes to the operation's configured server.
         c.FileuploadApi->Pcssuperfile2(nullptr).AccessToken("t").Partseq("0").Path("/a b.bin").Uploadid("u")
             .Type_("tmpfile").File(b).Execute();
       }, "POST", "/rest/2.0/pcs/superfile2",
       "access_token=t&method=upload&openapi=xpansdk&partseq=0&path=%2Fa+b.bin&type=tmpfile&uploadid=u", nullptr,
       "text/html;charset=utf8", "multipart/form-data; boundary="},
      {"create", [](APIClient& c, const std::string&) {
         // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. A size cut to 32
         // bits anywhere on the way would arrive as 0.
         c.FileuploadApi->Xpanfilecreate(nullptr).AccessToken("t").Path("/a").Isdir(0).Size(4294967296LL)
             .Uploadid("u").BlockList(R"(["x"])").Rtype(0).Execute();
       }, "POST", "/rest/2.0/xpan/file", "access_token=t&method=create&openapi=xpansdk",
       {{"path", "/a"}, {"isdir", "0"}, {"size", "4294967296"}, {"uploadid", "u"}, {"block_list", R"(["x"])"},
        {"rtype", "0"}}, kJSONAccept, "application/x-www-form-urlencoded"},
      {"precreate", [](APIClient& c, const std::string&) {
         // Rtype is left out here and must be absent from the form, whereas the create row sends
         // it although its value is 0.
         c.FileuploadApi->Xpanfileprecreate(nullptr).AccessToken("t").Path("/a").Isdir(0).Size(3).Autoinit(1)
             .BlockList(R"(["x"])").Execute();
       }, "POST", "/rest/2.0/xpan/file", "access_token=t&method=precreate&openapi=xpansdk",
       {{"path", "/a"}, {"isdir", "0"}, {"size", "3"}, {"autoinit", "1"}, {"block_list", R"(["x"])"}}, kJSONAccept,
       "application/x-www-form-urlencoded"},
      {"quota with both checks at 0", [](APIClient& c, const std::string&) {
         // A parameter is sent when it was set, whatever its value, so both zeros have to appear
         // in the query. The next row leaves them unset and expects neither key.
         c.UserinfoApi->Apiquota(nullptr).AccessToken("t").Checkexpire(0).Checkfree(0).Execute();
       }, "GET", "/api/quota", "access_token=t&checkexpire=0&checkfree=0&openapi=xpansdk", nullptr, kJSONAccept, ""},
      {"quota without checks", [](APIClient& c, const std::string&) {
         c.UserinfoApi->Apiquota(nullptr).AccessToken("t").Execute();
       }, "GET", "/api/quota", "access_token=t&openapi=xpansdk", nullptr, kJSONAccept, ""},
      {"user info", [](APIClient& c, const std::string&) {
         c.UserinfoApi->Xpannasuinfo(nullptr).AccessToken("t").Execute();
       }, "GET", "/rest/2.0/xpan/nas", "access_token=t&method=uinfo&openapi=xpansdk", nullptr, kJSONAccept, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the log so that the count below covers this row's request alone.
    fake_->ClearRequests();
    row.call(*client_, block);
    auto seen = fake_->Requests();
    // Exactly one request also means that nothing was repeated. The ASSERT protects the access to
    // the first entry and ends the whole test, not just the row.
    ASSERT_EQ(seen.size(), 1u);
    const json& r = seen[0];
    EXPECT_EQ(r["method"], row.method);
    EXPECT_EQ(r["path"], row.path);
    EXPECT_EQ(r["query"], row.query);
    EXPECT_EQ(r["headers"].value("user-agent", ""), kDefaultUserAgent);
    // An empty value in the row stands for "nothing to check", not for "the header must be
    // absent".
    if (!row.accept.empty()) {
      EXPECT_EQ(r["headers"].value("accept", ""), row.accept);
    }
    // Only the beginning is compared, because a multipart content type ends in a random boundary.
    EXPECT_TRUE(r["headers"].value("content-type", "").starts_with(row.content_type)) << r.dump();
    // Each string starts with the empty prefix, so the check above passes for such a row whatever
    // was sent; the absence of the header needs this separate one.
    if (row.content_type.empty()) {
      EXPECT_FALSE(r["headers"].contains("content-type")) << r.dump();
    }
    // The multipart row has a null form too; its parts are looked at in
    // ABlockUploadWithoutBytesSendsNoPart.
    if (!row.form.is_null()) {
      EXPECT_EQ(r["form"], row.form);
    }
  }
}

// Checks the messages for unset parameters and that none of these calls reaches the server. When
// several are unset, the first one in the operation's list is named: a precreate with only Isdir
// set complains about accessToken, not about path or size.
TEST_F(OpenapiFake, RequiredParametersAreRefusedInTableOrderBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<std::optional<CallError>(APIClient&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"precreate without token and path",
       [](APIClient& c) { return c.FileuploadApi->Xpanfileprecreate(nullptr).Isdir(0).Execute().error; },
       "accessToken is required and must be specified"},
      {"precreate without size",
       [](APIClient& c) {
         // Rtype is unset as well but is not required; the precreate row of the test above
         // succeeds in sending without it.
         return c.FileuploadApi->Xpanfileprecreate(nullptr).AccessToken("t").Path("/a").Isdir(0).Autoinit(1)
             .BlockList("[]").Execute().error;
       },
       "size is required and must be specified"},
      {"device code without scope",
       [](APIClient& c) { return c.AuthApi->OauthTokenDeviceCode(nullptr).ClientId("c").Execute().error; },
       "scope is required and must be specified"},
      {"device token without secret",
       [](APIClient& c) { return c.AuthApi->OauthTokenDeviceToken(nullptr).Code("x").ClientId("c").Execute().error; },
       "clientSecret is required and must be specified"},
      {"refresh without refresh token",
       [](APIClient& c) { return c.AuthApi->OauthTokenRefreshToken(nullptr).ClientId("c").Execute().error; },
       "refreshToken is required and must be specified"},
      {"delete without async",
       [](APIClient& c) {
         return c.FilemanagerApi->Filemanagerdelete(nullptr).AccessToken("t").Filelist("[]").Execute().error;
       },
       "async is required and must be specified"},
      {"move without file list",
       [](APIClient& c) { return c.FilemanagerApi->Filemanagermove(nullptr).AccessToken("t").Async(0).Execute().error; },
       "filelist is required and must be specified"},
      {"block upload without type",
       [](APIClient& c) {
         // The file is unset here too, yet the message names type_, because a block upload may go
         // out without a file.
         return c.FileuploadApi->Pcssuperfile2(nullptr).AccessToken("t").Partseq("0").Path("/a").Uploadid("u")
             .Execute().error;
       },
       "type_ is required and must be specified"},
      {"create without block list",
       [](APIClient& c) {
         return c.FileuploadApi->Xpanfilecreate(nullptr).AccessToken("t").Path("/a").Isdir(0).Size(1).Uploadid("u")
             .Execute().error;
       },
       "blockList is required and must be specified"},
      {"quota without token", [](APIClient& c) { return c.UserinfoApi->Apiquota(nullptr).Checkfree(1).Execute().error; },
       "accessToken is required and must be specified"},
      {"user info without token", [](APIClient& c) { return c.UserinfoApi->Xpannasuinfo(nullptr).Execute().error; },
       "accessToken is required and must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.call(*client_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Error(), c.message);
    // Exchange reports an unset parameter as a plain error. The OpenAPI kind, which carries a
    // body, is kept for failures of the server URL, the status and the decoding.
    EXPECT_EQ(err->AsGeneric(), nullptr);
  }
  // Looked at once after the loop, so it covers all the cases together; SetUp emptied the log
  // before the first.
  EXPECT_TRUE(fake_->Requests().empty());
  // A base URL that cannot be made is an OpenAPI error without a body, and nothing is sent.
  auto ctx = std::make_shared<CallContext>();
  // The access token is set in this call, so the server index is the only thing that can stop it.
  ctx->Set(ContextServerIndex, 3);
  auto r = client_->UserinfoApi->Xpannasuinfo(ctx).AccessToken("t").Execute();
  ASSERT_TRUE(r.error);
  ASSERT_NE(r.error->AsGeneric(), nullptr);
  EXPECT_EQ(r.error->Error(), "Index 3 out of range 0");
  EXPECT_EQ(r.error->AsGeneric()->Body(), "");
  // Exchange returns before the request is built, so there is no response to hand out.
  EXPECT_FALSE(r.response);
  EXPECT_TRUE(fake_->Requests().empty());
}

// Compares the multipart parts the server saw for a filled, an empty, an unset and a missing file.
// In the last three cases the request is still sent, with no part in it, so a caller cannot tell
// from a missing request that there were no bytes.
TEST_F(OpenapiFake, ABlockUploadWithoutBytesSendsNoPart) {
  const std::string empty = WriteBlock("empty.bin", "");
  const std::string full = WriteBlock("full.bin", std::string(1000, 'x'));
  struct Case {
    const char* name;
    // Without a value the setter is not called at all, which differs from giving it a path that
    // does not exist.
    std::optional<std::string> file;
    json parts;
  };
  const Case cases[] = {
      {"a file", full, json::array({{{"name", "file"}, {"filename", "full.bin"}, {"size", 1000}}})},
      {"a file of zero bytes", empty, json::array()},
      {"no file", std::nullopt, json::array()},
      {"a file that is missing", "/nonexistent/blk", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    auto rec = client_->FileuploadApi->Pcssuperfile2(nullptr).AccessToken("t").Partseq("0").Path("/a").Uploadid("u")
                   .Type_("tmpfile");
    // A setter returns a changed copy and leaves its record as it was, so the result has to be
    // assigned back.
    if (c.file) rec = rec.File(*c.file);
    // The answer is ignored on purpose; the test is about the request as recorded.
    rec.Execute();
    auto seen = fake_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["parts"], c.parts) << seen[0].dump();
  }
}

// Follows one login from the device code through the poll, the confirmation and the refresh, then
// uses the refreshed token for user info. The order matters, because each step needs a value
// returned by the step before it.
TEST_F(OpenapiFake, DeviceLoginRefreshQuotaAndUserInfo) {
  auto code = client_->AuthApi->OauthTokenDeviceCode(nullptr).ClientId(kAppKey).Scope("basic,netdisk").Execute();
  ASSERT_FALSE(code.error) << code.error->Error();
  ASSERT_TRUE(code.result.HasDeviceCode());
  EXPECT_GT(code.result.GetInterval(), 0);
  // The same request is made before and after the confirmation, so only the state of the login at
  // the server can change the answer.
  auto poll = [&] {
    return client_->AuthApi->OauthTokenDeviceToken(nullptr).Code(code.result.GetDeviceCode()).ClientId(kAppKey)
        .ClientSecret(kSecret).Execute();
  };
  auto pending = poll();
  ASSERT_TRUE(pending.error);
  ASSERT_NE(pending.error->AsGeneric(), nullptr);
  // Status 400 is not below 300, so the error text is the status line and the provider's reason is
  // found in the body.
  EXPECT_EQ(pending.error->Error(), "400 Bad Request");
  EXPECT_NE(pending.error->AsGeneric()->Body().find("authorization_pending"), std::string::npos);
  // The body of a failed call is not decoded into the result, so the model stays without fields.
  EXPECT_FALSE(pending.result.HasAccessToken());

  // The login is confirmed by its user code, as a person would enter it, while the poll identifies
  // it by the device code.
  fake_->Control("POST", "/_sim/login",
                 {{"provider", "baidu"}, {"code", code.result.GetUserCode()}, {"action", "confirm"}, {"account", "ann"}});
  auto tokens = poll();
  ASSERT_FALSE(tokens.error) << tokens.error->Error();
  ASSERT_FALSE(tokens.result.GetAccessToken().empty());
  ASSERT_FALSE(tokens.result.GetRefreshToken().empty());
  EXPECT_GT(tokens.result.GetExpiresIn(), 0);

  auto fresh = client_->AuthApi->OauthTokenRefreshToken(nullptr).RefreshToken(tokens.result.GetRefreshToken())
                   .ClientId(kAppKey).ClientSecret(kSecret).Execute();
  ASSERT_FALSE(fresh.error) << fresh.error->Error();
  // A different token shows that a new one was issued and the old one not merely repeated.
  EXPECT_NE(fresh.result.GetAccessToken(), tokens.result.GetAccessToken());
  // A refresh token is used once.
  auto again = client_->AuthApi->OauthTokenRefreshToken(nullptr).RefreshToken(tokens.result.GetRefreshToken())
                   .ClientId(kAppKey).ClientSecret(kSecret).Execute();
  // The same refresh token is sent a second time, after the call above has already used it.
  ASSERT_TRUE(again.error);
  EXPECT_NE(again.error->AsGeneric()->Body().find("expired_token"), std::string::npos);

  auto info = client_->UserinfoApi->Xpannasuinfo(nullptr).AccessToken(fresh.result.GetAccessToken()).Execute();
  ASSERT_FALSE(info.error) << info.error->Error();
  EXPECT_EQ(info.result.GetErrno(), 0);
  EXPECT_EQ(info.result.GetBaiduName(), "ann");
  // GetVipType also returns 0 for an absent field, so the presence is checked apart from the
  // value. The account with level 2 below covers a value that is not zero.
  EXPECT_TRUE(info.result.HasVipType());
  EXPECT_EQ(info.result.GetVipType(), 0);
  EXPECT_FALSE(info.result.GetRequestId().empty());

  const std::string vip = Token("vera", 2);
  auto vinfo = client_->UserinfoApi->Xpannasuinfo(nullptr).AccessToken(vip).Execute();
  EXPECT_EQ(vinfo.result.GetVipType(), 2);
  EXPECT_NE(vinfo.result.GetUk(), 0);
  auto quota = client_->UserinfoApi->Apiquota(nullptr).AccessToken(vip).Checkexpire(0).Checkfree(0).Execute();
  ASSERT_FALSE(quota.error) << quota.error->Error();
  // Total is 1073741824, the amount given in Token. Nothing has been uploaded to this account, so
  // used is 0 and free equals the total.
  EXPECT_EQ(quota.result.GetTotal(), 1 << 30);
  EXPECT_EQ(quota.result.GetUsed(), 0);
  EXPECT_EQ(quota.result.GetFree(), 1 << 30);
  // Checks the presence only, since GetExpire would answer false for an absent field as well.
  EXPECT_TRUE(quota.result.HasExpire());

  auto bad = client_->UserinfoApi->Apiquota(nullptr).AccessToken("nobody").Execute();
  // The provider reports an unknown token inside a successful answer. A caller has to look at
  // errno too, because error stays empty here.
  EXPECT_FALSE(bad.error);
  EXPECT_EQ(bad.result.GetErrno(), -6);
}

// Ends a new login in each of two ways and polls once afterwards. Both must come back as errors
// whose body names the reason, so that a caller can tell a refusal from a login that ran out of
// time.
TEST_F(OpenapiFake, DeclinedAndExpiredLogins) {
  for (const char* action : {"deny", "expire"}) {
    SCOPED_TRACE(action);
    auto code = client_->AuthApi->OauthTokenDeviceCode(nullptr).ClientId(kAppKey).Scope("basic,netdisk").Execute();
    ASSERT_FALSE(code.error);
    // Here the login is picked by its device code, whereas the confirmation in the test above uses
    // the user code.
    fake_->Control("POST", "/_sim/login",
                   {{"provider", "baidu"}, {"code", code.result.GetDeviceCode()}, {"action", action}, {"account", "x"}});
    auto r = client_->AuthApi->OauthTokenDeviceToken(nullptr).Code(code.result.GetDeviceCode()).ClientId(kAppKey)
                 .ClientSecret(kSecret).Execute();
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->AsGeneric()->Body().find(std::string(action) == "deny" ? "authorization_declined" : "expired_token"),
              std::string::npos);
  }
}

TEST_F(OpenapiFake, AWholeUploadLeavesTheFileInTheDrive) {
  const std::string token = Token("ul");
  // Two blocks of 65536 bytes and one of 1000 make 132072, the same number as (128 << 10) + 1000
  // in the calls below. The short last block shows that blocks need not be of equal size.
  const std::vector<std::string> blocks = {Pattern(64 << 10, 1), Pattern(64 << 10, 2), Pattern(1000, 3)};
  // The provider's precreate answer holds numbers in "block_list": the call reports a
  // decoding error while the upload id and errno are read.
  json list = json::array({"a", "b", "c"});
  auto pre = client_->FileuploadApi->Xpanfileprecreate(nullptr).AccessToken(token).Path("/dir/f.bin").Isdir(0)
                 .Size((128 << 10) + 1000).Autoinit(1).BlockList(list.dump()).Rtype(1).Execute();
  // An error is expected although the upload can go on: decoding notes the first bad field,
  // continues with the others and reports at its end. Code that gives up on pre.error alone would
  // never upload anything.
  ASSERT_TRUE(pre.error);
  ASSERT_NE(pre.error->AsGeneric(), nullptr);
  EXPECT_NE(pre.error->AsGeneric()->Body().find("uploadid"), std::string::npos);
  EXPECT_FALSE(pre.result.GetUploadid().empty());
  // An absent errno would read as 0 too, so the presence is checked before the value.
  EXPECT_TRUE(pre.result.HasErrno());
  EXPECT_EQ(pre.result.GetErrno(), 0);
  EXPECT_NE(pre.result.GetRequestId(), 0);
  const std::string server = Locate(token, pre.result.GetUploadid());
  ASSERT_FALSE(server.empty());
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto up = client_->FileuploadApi->Pcssuperfile2(nullptr).Server(server).AccessToken(token)
                  .Partseq(std::to_string(i)).Path("/dir/f.bin").Uploadid(pre.result.GetUploadid()).Type_("tmpfile")
                  .File(WriteBlock("b" + std::to_string(i), blocks[i])).Execute();
    ASSERT_FALSE(up.error) << up.error->Error();
    // The result of a block upload is the body as text, not a model, so the key is searched for in
    // the string.
    EXPECT_NE(up.result.find("\"md5\""), std::string::npos) << up.result;
  }
  auto done = client_->FileuploadApi->Xpanfilecreate(nullptr).AccessToken(token).Path("/dir/f.bin").Isdir(0)
                  .Size((128 << 10) + 1000).Uploadid(pre.result.GetUploadid()).BlockList(list.dump()).Rtype(1)
                  .Execute();
  ASSERT_FALSE(done.error) << done.error->Error();
  EXPECT_EQ(done.result.GetErrno(), 0);
  EXPECT_EQ(done.result.GetPath(), "/dir/f.bin");
  EXPECT_EQ(done.result.GetServerFilename(), "f.bin");
  EXPECT_EQ(done.result.GetSize(), (128 << 10) + 1000);
  EXPECT_NE(done.result.GetFsId(), 0);
  std::ifstream in(Drive("ul") + "/dir/f.bin", std::ios::binary);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  // Comparing with the blocks in their order shows that the part numbers decide where the bytes
  // end up.
  EXPECT_EQ(got, blocks[0] + blocks[1] + blocks[2]);
  // The account is used by this test alone, so the space in use is exactly the size of this one
  // file.
  EXPECT_EQ(client_->UserinfoApi->Apiquota(nullptr).AccessToken(token).Execute().result.GetUsed(), (128 << 10) + 1000);

  // A create with a missing block is refused with the provider's errno.
  auto pre2 = client_->FileuploadApi->Xpanfileprecreate(nullptr).AccessToken(token).Path("/g.bin").Isdir(0).Size(3)
                  .Autoinit(1).BlockList(R"(["x"])").Execute();
  // No block is sent between the precreate and this create, although the list names one.
  auto missing = client_->FileuploadApi->Xpanfilecreate(nullptr).AccessToken(token).Path("/g.bin").Isdir(0).Size(3)
                     .Uploadid(pre2.result.GetUploadid()).BlockList(R"(["x"])").Execute();
  EXPECT_FALSE(missing.error);
  // The refusal arrives as errno in a decoded answer, so error is empty and only this number tells
  // that no file was made.
  EXPECT_EQ(missing.result.GetErrno(), 31363);
  EXPECT_FALSE(std::filesystem::exists(Drive("ul") + "/g.bin"));
}

TEST_F(OpenapiFake, TwoUploadsAtOnceEachSendTheirBlocksToTheirOwnServer) {
  const std::string token = Token("two");
  // Opens an upload of 8192 bytes in two blocks and returns its id. The decoding error of the
  // precreate answer is not looked at, since the id is filled in regardless.
  auto open = [&](const std::string& path) {
    return client_->FileuploadApi->Xpanfileprecreate(nullptr).AccessToken(token).Path(path).Isdir(0).Size(8 << 10)
        .Autoinit(1).BlockList(R"(["a","b"])").Execute().result.GetUploadid();
  };
  // Both uploads are opened before any block is sent, so they are pending at the same time.
  const std::string id1 = open("/one.bin"), id2 = open("/two.bin");
  const std::string s1 = Locate(token, id1), s2 = Locate(token, id2);
  // With equal servers the test would prove nothing, because a block sent to the wrong one could
  // not be noticed.
  ASSERT_NE(s1, s2);
  // A block sent to the other upload's server is refused as an unknown upload.
  auto wrong = client_->FileuploadApi->Pcssuperfile2(nullptr).Server(s2).AccessToken(token).Partseq("0")
                   .Path("/one.bin").Uploadid(id1).Type_("tmpfile").File(WriteBlock("w", "x")).Execute();
  ASSERT_TRUE(wrong.error);
  EXPECT_NE(wrong.error->AsGeneric()->Body().find("31299"), std::string::npos);

  // The arguments are taken by value, so each thread works on its own strings. What is captured by
  // reference, the token and the fixture, outlives the threads because both are joined below.
  auto send = [&](std::string server, std::string path, std::string id, unsigned seed) {
    for (int i = 0; i < 2; ++i) {
      // Block files are named by upload id and part number, so the two threads write different
      // files. Part i is filled with seed + i: 10 and 11 for the first upload, 20 and 21 for the
      // second.
      auto up = client_->FileuploadApi->Pcssuperfile2(nullptr).Server(server).AccessToken(token)
                    .Partseq(std::to_string(i)).Path(path).Uploadid(id).Type_("tmpfile")
                    .File(WriteBlock(id + std::to_string(i), Pattern(4 << 10, seed + i))).Execute();
      EXPECT_FALSE(up.error) << up.error->Error();
    }
  };
  std::thread a(send, s1, "/one.bin", id1, 10), b(send, s2, "/two.bin", id2, 20);
  // Both threads must have finished before the creates, which need all the blocks to be at the
  // server.
  a.join();
  b.join();
  // The seeds repeat those given to the threads; the expected contents are made from them again
  // instead of being kept.
  for (const auto& [path, id, seed] : {std::tuple{"/one.bin", id1, 10u}, std::tuple{"/two.bin", id2, 20u}}) {
    auto done = client_->FileuploadApi->Xpanfilecreate(nullptr).AccessToken(token).Path(path).Isdir(0).Size(8 << 10)
                    .Uploadid(id).BlockList(R"(["a","b"])").Execute();
    EXPECT_EQ(done.result.GetErrno(), 0) << path;
    std::ifstream in(Drive("two") + path, std::ios::binary);
    // The two files have different patterns, so a block that went to the other upload would change
    // the comparison.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), Pattern(4 << 10, seed) + Pattern(4 << 10, seed + 1));
  }
}

// Delete and move return no decoded result, so the outcome is read from the response body and
// checked against the files on disk.
TEST_F(OpenapiFake, DeleteAndMoveAnswerThroughTheResponse) {
  const std::string token = Token("fm");
  ASSERT_EQ(Upload(token, "/a/x.txt", {"hello"}).result.GetErrno(), 0);
  // The folder is made by the create call with Isdir 1. Upload id and block list are empty but
  // set, which is enough to pass the check of the required parameters.
  auto mkdir = client_->FileuploadApi->Xpanfilecreate(nullptr).AccessToken(token).Path("/b").Isdir(1).Size(0)
                   .Uploadid("").BlockList("[]").Execute();
  ASSERT_EQ(mkdir.result.GetErrno(), 0);
  auto move = client_->FilemanagerApi->Filemanagermove(nullptr).AccessToken(token).Async(0)
                  .Filelist(R"([{"path":"/a/x.txt","dest":"/b","newname":"y.txt"}])").Execute();
  ASSERT_FALSE(move.error);
  ASSERT_TRUE(move.response);
  EXPECT_EQ(move.response->StatusCode, 200);
  // Exchange has already read this body once and reset it, which is why it can be read in full
  // here.
  EXPECT_EQ(json::parse(move.response->Body.ReadAll())["errno"], 0);
  EXPECT_TRUE(std::filesystem::exists(Drive("fm") + "/b/y.txt"));
  // The old path must be gone as well; otherwise a copy would pass for a move.
  EXPECT_FALSE(std::filesystem::exists(Drive("fm") + "/a/x.txt"));

  auto del = client_->FilemanagerApi->Filemanagerdelete(nullptr).AccessToken(token).Async(1)
                 .Filelist(R"([{"path":"/b/y.txt"}])").Ondup("overwrite").Execute();
  ASSERT_FALSE(del.error);
  EXPECT_EQ(json::parse(del.response->Body.ReadAll())["errno"], 0);
  EXPECT_FALSE(std::filesystem::exists(Drive("fm") + "/b/y.txt"));
  auto gone = client_->FilemanagerApi->Filemanagerdelete(nullptr).AccessToken(token).Async(1)
                  .Filelist(R"([{"path":"/b/y.txt"}])").Execute();
  // The second delete names a file that no longer exists. The answer carries one errno for the
  // whole call and another for each entry in info.
  auto answer = json::parse(gone.response->Body.ReadAll());
  EXPECT_EQ(answer["errno"], 12);
  EXPECT_EQ(answer["info"][0]["errno"], -9);
}

TEST_F(OpenapiFake, ErrorAnswersKeepTheirBodyAndTheResponseReadsAgain) {
  const std::string token = Token("err");
  // The rule applies to this path only and answers with status 404 and a small JSON body.
  fake_->SetMode({{"rules", {{{"path", "/api/quota"}, {"status", 404}, {"body", {{"error", "nope"}}}}}}});
  auto r = client_->UserinfoApi->Apiquota(nullptr).AccessToken(token).Execute();
  ASSERT_TRUE(r.error);
  ASSERT_NE(r.error->AsGeneric(), nullptr);
  EXPECT_EQ(r.error->Error(), "404 Not Found");
  // Compared as exact text, space after the colon included, so the body must be kept as received
  // and not written anew from parsed JSON.
  EXPECT_EQ(r.error->AsGeneric()->Body(), R"({"error": "nope"})");
  ASSERT_TRUE(r.response);
  // The error holds a copy of the body, and the response can still be read from its start.
  EXPECT_EQ(r.response->Body.ReadAll(), R"({"error": "nope"})");
  EXPECT_FALSE(r.result.HasErrno());

  // A 2xx answer of another type fails a model operation and is text for the block upload.
  fake_->SetMode({{"rules", {{{"status", 200}, {"body", "plain words"}}}}});
  // The rule above names no path, so it answers this call and the block upload below alike. What
  // differs is the type of result each operation decodes into.
  auto text = client_->UserinfoApi->Xpannasuinfo(nullptr).AccessToken(token).Execute();
  ASSERT_TRUE(text.error);
  EXPECT_EQ(text.error->Error(), "undefined response type");
  EXPECT_EQ(text.error->AsGeneric()->Body(), "plain words");
  // No file is given, which is allowed, as the request itself does not matter here.
  auto block = client_->FileuploadApi->Pcssuperfile2(nullptr).AccessToken(token).Partseq("0").Path("/a").Uploadid("u")
                   .Type_("tmpfile").Execute();
  EXPECT_FALSE(block.error);
  EXPECT_EQ(block.result, "plain words");

  // A 2xx answer without a body is an empty model and no error.
  fake_->SetMode({{"rules", {{{"status", 200}, {"body", ""}}}}});
  auto empty = client_->UserinfoApi->Apiquota(nullptr).AccessToken(token).Execute();
  EXPECT_FALSE(empty.error);
  // MarshalJSON writes only fields that are present, so "{}" shows in one check that the model has
  // none.
  EXPECT_EQ(empty.result.MarshalJSON(), "{}");
}

// The server waits 20000 ms before answering and the limit is 300 ms, so the call has to end by
// the limit long before an answer could come.
TEST_F(OpenapiFake, ASilentServerEndsAtTheStallLimit) {
  const std::string token = Token("slow");
  fake_->SetMode({{"rules", {{{"path", "/rest/2.0/xpan/nas"}, {"delayMs", 20000}}}}});
  // Replaces the HTTP client in the shared configuration; client_ picks it up without being made
  // again.
  cfg_->HTTPClient = HTTPClient(std::chrono::milliseconds(300));
  auto r = client_->UserinfoApi->Xpannasuinfo(nullptr).AccessToken(token).Execute();
  ASSERT_TRUE(r.error);
  // No answer arrived, so the error is a plain one without a body, and the response is never set.
  EXPECT_EQ(r.error->AsGeneric(), nullptr);
  EXPECT_NE(r.error->Error().find("stalled"), std::string::npos) << r.error->Error();
  EXPECT_FALSE(r.response);
  // The token is part of the request's query, so an error text that quoted the whole URL would
  // contain it.
  EXPECT_EQ(r.error->Error().find(token), std::string::npos);
}

TEST_F(OpenapiFake, ACancelledContextSendsNothing) {
  std::stop_source stop;
  // The stop is requested before the call is made, so the outcome does not depend on timing.
  stop.request_stop();
  auto ctx = std::make_shared<CallContext>();
  ctx->stop = stop.get_token();
  auto r = client_->UserinfoApi->Apiquota(ctx).AccessToken("t").Execute();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Error(), "context canceled");
  EXPECT_FALSE(r.response);
  // The error alone would not show whether the request had gone out; the empty log does.
  EXPECT_TRUE(fake_->Requests().empty());
}

// Makes the refresh fail once at connecting and once at the certificate check, then searches the
// error texts. The refresh request carries both the refresh token and the client secret in its
// query, so quoting the URL would reveal them.
TEST_F(OpenapiFake, TransportErrorsCarryNoToken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then tells
  // which. The socket never listens and is closed, which leaves a port number with nothing behind
  // it.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Has to hold the size of the buffer on entry, as getsockname reads it before writing the actual
  // length.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The port is stored in network byte order and has to be converted before it is printed into a
  // URL.
  const int closed = ntohs(sa.sin_port);
  ::close(fd);
  const std::string secret = "tok-SECRET-1234";
  struct Case {
    const char* name;
    std::string server;
    bool trust;
  };
  const Case cases[] = {
      {"nothing listens", "https://127.0.0.1:" + std::to_string(closed), true},
      {"an untrusted certificate", fake_->BaseURL(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the server of the refresh operation alone and replaces the entry of the previous
    // case.
    cfg_->SetOperationServers(kOpRefreshToken, ServerConfigurations{ServerConfiguration{.URL = c.server}});
    cfg_->HTTPClient = c.trust ? HTTPClient(std::chrono::milliseconds(0))
                               : std::make_shared<const curlhttp::Client>(curlhttp::ClientConfig{});
    auto r = client_->AuthApi->OauthTokenRefreshToken(nullptr).RefreshToken(secret).ClientId(kAppKey)
                 .ClientSecret(kSecret).Execute();
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.error->Error().find(secret), std::string::npos) << r.error->Error();
    EXPECT_EQ(r.error->Error().find(kSecret), std::string::npos) << r.error->Error();
  }
}

// Starts from an empty configuration instead of the fixture's, so the HTTP client can only come
// from NewAPIClient.
TEST_F(OpenapiFake, TheDefaultHTTPClientIsFilledIn) {
  auto cfg = std::make_shared<Configuration>();
  auto c = NewAPIClient(cfg);
  // Compares the pointers, so the shared default object itself is expected and not an equal copy.
  EXPECT_EQ(cfg->HTTPClient, DefaultHTTPClient());
  // The same address means that the client did not copy the configuration;
  // ASilentServerEndsAtTheStallLimit relies on this when it swaps the HTTP client.
  EXPECT_EQ(&c->GetConfig(), cfg.get());
  // Each service handle points back to the client that made it, so the client has to outlive its
  // use.
  EXPECT_EQ(c->AuthApi->client, c.get());
  EXPECT_EQ(c->MultimediafileApi->client, c.get());
  const auto def = DefaultHTTPClientConfig();
  EXPECT_GT(def.connect_timeout.count(), 0);
  // Without a stall limit above zero, a server that accepts a request and stays silent could hold
  // a call without end.
  EXPECT_GT(def.stall.count(), 0);
  EXPECT_FALSE(def.log);
  // With no retries, a request whose answer was lost is not sent again. That matters for a refresh
  // token, which is used once.
  EXPECT_EQ(def.retries_without_answer, 0);
}

}  // namespace
}  // namespace tvl::openapi
