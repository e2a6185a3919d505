// The access log: credentials left out of every line, and the file rolled, gzipped
// and pruned.
#include <zlib.h>

#include "common/web/modserver/accesslog.h"
#include "common/web/modserver/tests/helpers.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

TEST(AccessLogTest, CredentialsNeverReachTheLog) {
  TempDir dir;
  Registry reg;
  RegisterStandardModules(reg);
  ModServer srv(reg);
  int port = FreePort();
  json c = OneServer(port, 0, json::array({{{"handle", {Static("ok")}}}}));
  fs::path log = dir.path / "log/access.log";
  c["logs"] = {{"default", {{"file", log.string()}}}};
  c["servers"]["srv0"]["access_log"] = {
      {"log", "default"},
      {"redact_headers", {"authorization", "cookie", "x-token"}},
      {"redact_query",
       {"token", "verifyCode", "eToken", "eDeviceId", "code", "refresh_token", "access_token", "password"}}};
  ASSERT_TRUE(srv.Load(c));
  struct Case {
    std::string target, header;
    std::string secret;     // must not appear
    std::string kept_uri;   // the uri as logged
  };
  const std::vector<Case> cases = {
      {"/a?token=S1&x=1", "", "S1", "/a?x=1"},
      {"/a?verifyCode=S2", "", "S2", "/a"},
      {"/a?eToken=S3&eDeviceId=S4&y=2", "", "S3", "/a?y=2"},
      {"/a?code=S5", "", "S5", "/a"},
      {"/a?refresh_token=S6&access_token=S7", "", "S6", "/a"},
      {"/a?password=S8", "", "S8", "/a"},
      {"/a?%74oken=S9", "", "S9", "/a"},  // an encoded key
      {"/a", "Authorization: Bearer S10\r\n", "S10", "/a"},
      {"/a", "Cookie: sid=S11\r\n", "S11", "/a"},
      {"/a", "X-Token: S12\r\n", "S12", "/a"},
      {"/a", "x-token: S13\r\n", "S13", "/a"},
  };
  for (const auto& k : cases) Get(port, k.target, "GET", k.header + "X-Other: kept\r\n");
  srv.Stop();
  std::string text = ReadFile(log);
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
  ASSERT_EQ(lines.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(text.find(cases[i].secret + "\""), std::string::npos) << cases[i].secret;
    EXPECT_EQ(text.find(cases[i].secret + "&"), std::string::npos) << cases[i].secret;
    EXPECT_EQ(lines[i]["request"]["uri"], cases[i].kept_uri) << text;
    EXPECT_EQ(lines[i]["request"]["headers"]["X-Other"][0], "kept");
    EXPECT_EQ(lines[i]["status"], 200);
    EXPECT_EQ(lines[i]["logger"], "http.log.access.default");
  }
}

TEST(AccessLogTest, FileRollsGzipsAndKeepsTheNewest) {
  TempDir dir;
  RollOptions o;
  o.file = (dir.path / "a.log").string();
  o.roll_size = 1000;
  o.keep = 2;
  RollingFile f(o);
  ASSERT_TRUE(f.Open());
  // Lines of 101 bytes with the line end: nine fit in one file.
  std::string line(99, 'x');
  for (int i = 0; i < 55; ++i) f.Write(line + std::to_string(i % 10));
  std::vector<fs::path> rolled;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path() != o.file) rolled.push_back(e.path());
  ASSERT_EQ(rolled.size(), 2u);
  for (const auto& p : rolled) {
    EXPECT_TRUE(p.filename().string().starts_with("a-")) << p;
    EXPECT_EQ(p.extension(), ".gz") << p;
    gzFile g = gzopen(p.c_str(), "rb");
    ASSERT_NE(g, nullptr);
    char buf[4096];
    int n = gzread(g, buf, sizeof buf);
    gzclose(g);
    EXPECT_EQ(n, 909) << p;  // nine whole lines
  }
  EXPECT_EQ(fs::file_size(o.file), 101u);  // 55 = 6 x 9 + 1
}

TEST(AccessLogTest, RedactTargetTable) {
  const std::vector<std::string> q = {"token", "code"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p", "/p"},           {"/p?", "/p"},
      {"/p?a=1", "/p?a=1"},   {"/p?token=1&a=2&code=3", "/p?a=2"},
      {"/p?tokenx=1", "/p?tokenx=1"}, {"/p?token", "/p"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactTarget(in, q), want) << in;
}

}  // namespace
}  // namespace tvl::web::modserver
