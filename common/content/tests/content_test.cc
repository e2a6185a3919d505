// The content server through a real HTTP server on 127.0.0.1.
#include "common/content/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"

namespace tvl::content {
namespace {

// A source without a descriptor: Fd stays at the base class's -1, so replies built on it go
// through ReadAt and the stream callbacks.
class StringSource : public Source {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Result<int64_t> Size() override { return static_cast<int64_t>(s_.size()); }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    // Answering 0 at or past the end also keeps the subtraction below from wrapping around.
    if (off >= static_cast<int64_t>(s_.size())) return size_t{0};
    size_t k = std::min(n, s_.size() - static_cast<size_t>(off));
    std::memcpy(buf, s_.data() + off, k);
    return k;
  }
  void Close() override {}

 private:
  std::string s_;
};

// An open regular file: the layer sends its whole and single-range replies by itself.
class FdSource : public Source {
 public:
  // A failed open leaves -1 here; fstat then fails and Size returns an error, which ServeContent
  // turns into a 500.
  explicit FdSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FdSource() override { Close(); }
  Result<int64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Err("stat");
    return static_cast<int64_t>(st.st_size);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    ssize_t k = ::pread(fd_, buf, n, off);
    if (k < 0) return Err("read");
    return static_cast<size_t>(k);
  }
  // ServeContent closes the source and the destructor closes it again. Setting fd_ to -1 makes the
  // second call do nothing, where closing the same number twice could hit a descriptor opened
  // meanwhile by another thread.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() override { return fd_; }

 private:
  int fd_;
};

const auto kMod = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT

struct Reply {
  int status = 0;
  web::Headers headers;
  std::string body;
};

// Starts a fresh server, client and temporary directory for each test. One catch-all route picks
// the source by path prefix: "/fd/" serves the file through a descriptor and other paths serve a
// string, so a test can compare both by changing the path alone.
class ContentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = std::make_shared<web::App>();
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/content-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    // The same 20 bytes as the default string body below, so that one table of expected replies
    // fits both sources.
    std::ofstream(dir_ + "/file") << "0123456789abcdefghij";
    app->Root().GET("/*name", [this](web::Context& c) {
      std::string name = c.Param("name");
      if (name.starts_with("/fd/")) {
        ServeContent(c, name, kMod, std::make_shared<FdSource>(dir_ + "/file"));
        return;
      }
      std::string body = name == "/page" ? "<html><body>hi</body></html>" : "0123456789abcdefghij";
      ServeContent(c, name, kMod, std::make_shared<StringSource>(body));
    });
    server_ = std::make_unique<web::Server>(app, web::ServerOptions{});
    // Port 0 lets the system choose a free port, which Listen returns, so parallel runs don't
    // collide.
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p);
    port_ = *p;
    server_->Start();
  }
  void TearDown() override {
    // The handler uses dir_ through this, so the server stops before the directory is removed.
    server_->Shutdown(std::chrono::milliseconds(2000));
    std::filesystem::remove_all(dir_);
  }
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
  std::string dir_;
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
  // The same answers from a source read piece by piece and from an open file that
  // the web layer sends by itself.
  for (std::string path : {"/a.txt", "/fd/a.txt"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.what);
      web::Headers h;
      for (const auto& [k, v] : c.headers) h.Set(k, v);
      auto r = Get(path, h);
      EXPECT_EQ(r.status, c.status);
      // A 416 carries the parser's error text as its body, which the table leaves out.
      if (c.status != 416) {
        EXPECT_EQ(r.body, c.body);
      }
      // An absent header reads as an empty string, so the rows with "" check that no Content-Range
      // is sent.
      EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.body.size()));
      }
    }
    auto whole = Get(path);
    EXPECT_EQ(whole.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(whole.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(whole.headers.Get("Accept-Ranges"), "bytes");
  }
}

// Two ranges of 2 bytes each add up to 4, below the 20 of the content, so they aren't replaced by
// a whole reply. The descriptor source is read through ReadAt here too, as the direct route takes
// one range at most.
TEST_F(ContentServerTest, SeveralRangesAsMultipart) {
  for (std::string path : {"/a.bin", "/fd/a.bin"}) {
    SCOPED_TRACE(path);
    web::Headers h;
    h.Set("Range", "bytes=0-1,5-6");
    auto r = Get(path, h);
    EXPECT_EQ(r.status, 206);
    std::string ct = r.headers.Get("Content-Type");
    ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
    // The boundary is random for each reply, so the expected body is built from the one announced.
    std::string b = ct.substr(ct.find('=') + 1);
    EXPECT_EQ(r.body, "--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/20\r\n\r\n01" +
                          "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-6/20\r\n\r\n56" +
                          "\r\n--" + b + "--\r\n");
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  }
}

// Neither path has an extension, so the body decides: the first begins with "<html", the second is
// 20 characters with no signature or control byte.
TEST_F(ContentServerTest, SniffsWithoutAnExtension) {
  EXPECT_EQ(Get("/page").headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/noext").headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The rows cover a blank, kept in the fallback but %20 in the extended form; a quote and a line
// break, where the quote is replaced and CR and LF vanish; and non-ASCII text, where six bytes
// become two "_" but six escapes.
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
  // The explicit length is needed because the literal starts with a zero byte: without it the
  // string would be empty and sniff as text/plain.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(ParseHTTPDate("not a date"), std::nullopt);
}

}  // namespace
}  // namespace tvl::content
