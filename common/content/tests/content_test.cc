// The content server through a real HTTP server on 127.0.0.1.
#include "common/content/content.h"

#include <gtest/gtest.h>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"

namespace tvl::content {
namespace {

class StringSource : public Source {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<int64_t> Size() override { return static_cast<int64_t>(s_.size()); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off >= static_cast<int64_t>(s_.size())) return size_t{0};
    size_t k = std::min(n, s_.size() - static_cast<size_t>(off));
    std::memcpy(buf, s_.data() + off, k);
    return k;
  }
  void Close() override {}

 private:
  std::string s_;
};

const auto kMod = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT

struct Reply {
  int status = 0;
  web::Headers headers;
  std::string body;
};

class ContentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = std::make_shared<web::App>();
    app->Root().GET("/*name", [](web::Context& c) {
      std::string name = c.Param("name");
      std::string body = name == "/page" ? "<html><body>hi</body></html>" : "0123456789abcdefghij";
      ServeContent(c, name, kMod, std::make_shared<StringSource>(body));
    });
    server_ = std::make_unique<web::Server>(app, web::ServerOptions{});
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p);
    port_ = *p;
    server_->Start();
  }
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(2000)); }
  Reply Get(const std::string& path, web::Headers h = {}) {
    web::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers = std::move(h);
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r);
    if (!r) return {};
    Reply out{(*r)->Status(), (*r)->ResponseHeaders(), ""};
    out.body = *(*r)->ReadAll();
    return out;
  }
  std::unique_ptr<web::Server> server_;
  web::Client client_;
  int port_ = 0;
};

TEST_F(ContentServerTest, RangesAndConditionals) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", {}, 200, "0123456789abcdefghij", ""},
      {"one range", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"open end", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"past the end", {{"Range", "bytes=30-40"}}, 416, "", "bytes */20"},
      {"malformed", {{"Range", "bytes=x-1"}}, 416, "", "bytes */20"},
      {"if-none-match star", {{"If-None-Match", "*"}}, 304, "", ""},
      {"if-modified-since later", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304, "", ""},
      {"if-modified-since earlier", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200,
       "0123456789abcdefghij", ""},
      {"if-match a tag", {{"If-Match", "\"abc\""}}, 412, "", ""},
      {"if-match star", {{"If-Match", "*"}, {"Range", "bytes=1-2"}}, 206, "12", "bytes 1-2/20"},
      {"if-unmodified-since earlier", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, "", ""},
      {"if-range same date", {{"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}, {"Range", "bytes=0-1"}}, 206, "01",
       "bytes 0-1/20"},
      {"if-range other date: whole", {{"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}, {"Range", "bytes=0-1"}}, 200,
       "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    web::Headers h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    auto r = Get("/a.txt", h);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 416) EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  auto whole = Get("/a.txt");
  EXPECT_EQ(whole.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(whole.headers.Get("Accept-Ranges"), "bytes");
}

TEST_F(ContentServerTest, SeveralRangesAsMultipart) {
  web::Headers h;
  h.Set("Range", "bytes=0-1,5-6");
  auto r = Get("/a.bin", h);
  EXPECT_EQ(r.status, 206);
  std::string ct = r.headers.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/20\r\n\r\n01" +
                        "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-6/20\r\n\r\n56" +
                        "\r\n--" + b + "--\r\n");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ContentServerTest, SniffsWithoutAnExtension) {
  EXPECT_EQ(Get("/page").headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/noext").headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ContentDispositionTest, Names) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a b.txt", "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt"},
      {"q\"uote\r\nx.txt", "attachment; filename=\"q_uotex.txt\"; filename*=UTF-8''q%22uotex.txt"},
      {"照片.jpg", "attachment; filename=\"__.jpg\"; filename*=UTF-8''%E7%85%A7%E7%89%87.jpg"},
      {"a;b%.txt", "attachment; filename=\"a_b_.txt\"; filename*=UTF-8''a%3Bb%25.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition("attachment", c.name), c.want);
  EXPECT_TRUE(IsActiveContent("text/html; charset=utf-8"));
  EXPECT_TRUE(IsActiveContent("image/svg+xml"));
  EXPECT_FALSE(IsActiveContent("image/png"));
}

TEST(DetectContentTypeTest, Table) {
  EXPECT_EQ(DetectContentType("  <!DOCTYPE HTML><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(ParseHTTPDate("not a date"), std::nullopt);
}

}  // namespace
}  // namespace tvl::content
