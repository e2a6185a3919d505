// Log export against an upload endpoint of the test on 127.0.0.1, with the logs in a
// sandbox root; the multipart reader and the journal window as tables.
#include "common/log-export/log_export.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/sutils/root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"

namespace tvl::logexport {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object. The name is kept as a pointer, so pass
// a literal or something that lives as long.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv can invalidate the pointer. had_ tells a variable that
    // was unset from one that was empty, so the destructor knows whether to set or remove it.
    if (const char* v = std::getenv(name)) saved_ = v, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { had_ ? (void)::setenv(name_, saved_.c_str(), 1) : (void)::unsetenv(name_); }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

std::string TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable array and not a literal.
  char tmpl[] = "/tmp/logexport-XXXXXX";
  return ::mkdtemp(tmpl);
}

// The age is applied last, because writing the text sets the modification time to now. The
// temporary stream is closed at the end of its own statement, before that happens.
void Write(const std::string& path, const std::string& text, std::chrono::hours age = std::chrono::hours(0)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// name -> contents of a ZIP archive, in archive order.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& zip) {
  // Data that does not open as an archive gives an empty list, which the callers' size checks then
  // report.
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    // Entries are read in pieces of up to 4096 bytes, so a large log takes several rounds.
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

// Two of the four parts qualify: "title" has no file name, and "myfiles" must not pass for "files"
// although it ends the same way.
TEST(MultipartTest, FilesOfTheField) {
  const std::string ct = "multipart/form-data; boundary=XyZ";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"../../etc/b.bin\"\r\n\r\n\x01\x02\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"myfiles\"; filename=\"c.txt\"\r\n\r\nno\r\n"
      "--XyZ--\r\n";
  auto r = ParseMultipartFiles(ct, body, "files");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "a.txt");
  // The break between the two lines survives, while the one before the next delimiter is not part
  // of the file.
  EXPECT_EQ((*r)[0].data, "line1\r\nline2");
  EXPECT_EQ((*r)[1].name, "b.bin");  // base name only
  EXPECT_EQ((*r)[1].data, "\x01\x02");

  // The faults in turn: a wrong content type on a good body, no boundary in the header, a body
  // without the delimiter, and a part that is never closed.
  struct Bad {
    std::string ct, body;
  } bad[] = {
      {"application/json", body},
      {"multipart/form-data", body},
      {ct, "no delimiter at all"},
      {ct, "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\"\r\n\r\nnever ends"},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseMultipartFiles(b.ct, b.body, "files").has_value()) << b.ct;
  // A quoted boundary with a space is accepted, and a form that closes at once is valid with no
  // files.
  EXPECT_TRUE(ParseMultipartFiles("multipart/form-data; boundary=\"q q\"", "--q q--\r\n", "files").has_value());
}

TEST(JournalWindowTest, DefaultsAndLocalTime) {
  // localtime_r need not look at TZ again by itself, so the change is followed by tzset.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(JournalWindow(0, 0), std::make_pair(std::string("1 hour ago"), std::string("now")));
  EXPECT_EQ(JournalWindow(1714552200000, 0).first, "2024-05-01 08:30:00");
  // The 999 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(JournalWindow(0, 1714552200999).second, "2024-05-01 08:30:00");
}

// One local server plays both roles: it takes the upload in place of the registry, and it offers
// "/export" as the appliance would. The upload handler runs outside the test's thread, so the
// recorded request is shared under mu_.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir();
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(root_);
    app_ = std::make_shared<web::App>();
    app_->POST(kUploadPath, [this](web::Context& c) {
      // The body is read before taking the lock, so a test polling under mu_ is not held up by a
      // slow upload.
      auto body = c.Body(64u << 20);
      std::lock_guard l(mu_);
      query_ = c.RawQuery();
      content_type_ = c.Header("content-type");
      body_ = body ? *body : "";
      ++uploads_;
      c.String(status_, "ok");
    });
    app_->POST("/export", [](web::Context& c) { ExportLog("kup", c); });
    server_ = std::make_unique<web::Server>(app_, web::ServerOptions{});
    // Port 0 lets the system choose a free port, so the registry address can be set only after
    // Listen.
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    server_->Start();
    url_env_ = std::make_unique<ScopedEnv>("REGISTRY_URL_ENV", "http://127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    // The server stops first, so no handler is still using the sandbox or the fixture's members
    // when the folder is deleted.
    server_->Shutdown(std::chrono::milliseconds(3000));
    fs::remove_all(root_);
  }
  // The uploaded archive's entries.
  std::vector<std::pair<std::string, std::string>> Uploaded(std::string* filename = nullptr) {
    // The mutex is not recursive, so call this before taking mu_ in a test, as the tests below do.
    std::lock_guard l(mu_);
    // Reads the upload with the same parser that serves user exports, under the field name "file"
    // instead of "files".
    auto files = ParseMultipartFiles(content_type_, body_, "file");
    if (!files || files->size() != 1) return {};
    if (filename) *filename = (*files)[0].name;
    return Unzip((*files)[0].data);
  }

  std::string root_;
  std::unique_ptr<sutils::ScopedRoot> scoped_root_;
  std::unique_ptr<ScopedEnv> url_env_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::string query_, content_type_, body_;
  int uploads_ = 0;
  // The status the upload handler answers with; a test changes it to play a failing registry.
  int status_ = 200;
};

// Covers the filters one by one. The 7-hour-old file is past the window, "tarvelle_os.log" has no
// dot after "log", and webserver.log is kept at 30 hours because age does not apply to it. Files
// are written out of order to show the sorting.
TEST_F(ExportTest, CollectsRecentRotatedLogsInNameOrder) {
  Write(root_ + "/tarvelle/log/tarvelle_os.log.2", "os2", std::chrono::hours(5));
  Write(root_ + "/tarvelle/log/tarvelle_os.log.1", "os1", std::chrono::hours(1));
  Write(root_ + "/tarvelle/log/tarvelle_os.log.old", "old", std::chrono::hours(7));
  Write(root_ + "/tarvelle/log/tarvelle_os.log", "live");
  Write(root_ + "/tarvelle/log/tarvelle_core.log.1", "core");
  Write(root_ + "/tarvelle/log/webserver.log", "web", std::chrono::hours(30));
  std::vector<std::string> want;
  for (const char* n : {"tarvelle_core.log.1", "tarvelle_os.log.1", "tarvelle_os.log.2", "webserver.log"}) {
    want.push_back(root_ + "/tarvelle/log/" + n);
  }
  EXPECT_EQ(lookupLatestLogs(), want);
  // Without the folder the result is empty rather than an error.
  fs::remove_all(root_ + "/tarvelle/log");
  EXPECT_TRUE(lookupLatestLogs().empty());
}

TEST_F(ExportTest, AutomaticExportUploadsTheArchiveWhileWritingIt) {
  Write(root_ + "/tarvelle/log/tarvelle_os.log.1", std::string(300000, 'a'));
  Write(root_ + "/tarvelle/log/tarvelle_core.log.1", "core lines");
  // Returns only after the upload thread has ended, so the request is already recorded and no
  // waiting is needed.
  ASSERT_TRUE(AutoExportBackendLog("dev-uuid"));
  std::string filename;
  auto entries = Uploaded(&filename);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "tarvelle_core.log.1");
  EXPECT_EQ(entries[0].second, "core lines");
  EXPECT_EQ(entries[1].second.size(), 300000u);
  EXPECT_TRUE(filename.starts_with("dev-uuid-tarvelle")) << filename;
  EXPECT_TRUE(filename.ends_with(".zip")) << filename;
  std::lock_guard l(mu_);
  EXPECT_NE(query_.find("uuid=dev-uuid"), std::string::npos) << query_;
  EXPECT_NE(query_.find("contact=dev-uuid"), std::string::npos) << query_;
  // The user name is the last query value and is empty, as an automatic export has no user.
  EXPECT_TRUE(query_.ends_with("username=")) << query_;
}

TEST_F(ExportTest, AFailedUploadNeverHangsTheArchive) {
  Write(root_ + "/tarvelle/log/tarvelle_os.log.1", std::string(4 << 20, 'a'));
  // The refusal is only logged; the call still succeeds because it reports the archive's side.
  status_ = 500;
  EXPECT_TRUE(AutoExportBackendLog("u"));
  // Nobody listening at all.
  url_env_ = std::make_unique<ScopedEnv>("REGISTRY_URL_ENV", "http://127.0.0.1:1");
  EXPECT_TRUE(AutoExportBackendLog("u"));
}

TEST_F(ExportTest, UserExportPutsAttachmentsFirst) {
  Write(root_ + "/tarvelle/log/tarvelle_os.log.1", "os");
  web::Client client;
  web::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/export?title=T&content=C&contact=mail";
  req.headers.Set("content-type", "multipart/form-data; boundary=b0");
  req.headers.Set("x-username", "alice");
  req.body =
      "--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"shot.png\"\r\n\r\nPNG\r\n--b0--\r\n";
  // The answer comes before the background upload has finished, so the code checked here says only
  // that the form was accepted.
  auto r = client.Do(std::move(req));
  ASSERT_TRUE(r.has_value());
  auto j = (*r)->JSON();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["code"], "A00200");
  // Waits up to 10 seconds (500 times 20 ms) for the upload; the lock is released before each
  // sleep so that the handler can record it.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(mu_);
      if (uploads_ > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto entries = Uploaded();
  ASSERT_EQ(entries.size(), 2u);
  // The attachment comes before the log, matching the order in which the archive is written.
  EXPECT_EQ(entries[0], std::make_pair(std::string("shot.png"), std::string("PNG")));
  EXPECT_EQ(entries[1].first, "tarvelle_os.log.1");
  std::lock_guard l(mu_);
  EXPECT_NE(query_.find("title=T"), std::string::npos);
  EXPECT_NE(query_.find("username=alice"), std::string::npos);
  // The uuid comes from the identifier given to ExportLog by the route, not from the request.
  EXPECT_NE(query_.find("uuid=kup"), std::string::npos);

  // A form that cannot be read.
  web::ClientRequest bad;
  bad.method = "POST";
  bad.url = "http://127.0.0.1:" + std::to_string(port_) + "/export";
  // This content type has no boundary, so parsing fails and the handler answers at once without
  // starting an export.
  bad.headers.Set("content-type", "application/json");
  bad.body = "{}";
  auto rb = client.Do(std::move(bad));
  ASSERT_TRUE(rb.has_value());
  auto jb = (*rb)->JSON();
  EXPECT_EQ((*jb)["code"], "A00500");
  EXPECT_EQ((*jb)["msg"], "文件上传失败");
}

}  // namespace
}  // namespace tvl::logexport
