// Downloads of network files through FileSource: a whole file or one range is one
// download stream, the size and the end none.
#include "core/modules/tvlcore/cmd/stratafs/file_source.h"

#include <gtest/gtest.h>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/remote_fake.h"

namespace tvl::stratafs::sfsapi {
namespace {

using testing::CountingRemoteFile;
using testing::StreamLog;
using Open = StreamLog::Open;

// Each case downloads through ServeContent and compares the status, the body and the streams
// opened on the remote file. Sniffing the type of "blob" must not cost a second stream.
TEST(FileSource, ADownloadOrARangeIsOneStream) {
  auto content = std::make_shared<std::string>(3 * 1024 * 1024 + 17, '\0');
  // Spreads the index over the byte values, so that data from a wrong offset is noticed: byte 0 is
  // 0x00 and byte 1 is 0x9E.
  for (size_t i = 0; i < content->size(); ++i) (*content)[i] = static_cast<char>((i * 2654435761u) >> 24);
  const int64_t size = static_cast<int64_t>(content->size());
  auto log = std::make_shared<StreamLog>();
  auto app = std::make_shared<web::App>();
  app->Root().GET("/dl/:name", {[&](web::Context& c) {
    auto f = std::make_unique<CountingRemoteFile>(c.Param("name"), content, log);
    content::ServeContent(c, c.Param("name"), {}, std::make_shared<FileSource>(std::move(f)));
  }});
  web::testing::RouteServer server(app);
  web::Client client;

  struct Case {
    std::string name, file, range;
    int status;
    int64_t first, length;      // of the body
    // Each expected open is the first byte and -1, also for the range that has an end. Both ends
    // of a range count: 1048576-2097151 is 1048576 bytes. The content is 3145745 bytes long, so
    // "bytes=3145728-" leaves the last 17.
    std::vector<Open> opens;
  } cases[] = {
      {"a whole file", "a.bin", "", 200, 0, size, {{0, -1}}},
      {"a whole file of unknown type (sniffed)", "blob", "", 200, 0, size, {{0, -1}}},
      {"a range", "a.bin", "bytes=1048576-2097151", 206, 1048576, 1048576, {{1048576, -1}}},
      {"a range to the end", "a.bin", "bytes=3145728-", 206, 3145728, size - 3145728, {{3145728, -1}}},
      {"the last bytes", "a.bin", "bytes=-100", 206, size - 100, 100, {{size - 100, -1}}},
      {"a range past the end opens nothing", "a.bin", "bytes=" + std::to_string(size) + "-", 416, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // The log is shared by all the cases, so it is emptied to count only this download.
    log->Clear();
    web::ClientRequest req;
    req.url = server.URL("/dl/" + c.file);
    if (!c.range.empty()) req.headers.Set("Range", c.range);
    auto r = client.Do(std::move(req));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)->Status(), c.status) << c.name;
    auto body = (*r)->ReadAll(64u << 20);
    ASSERT_TRUE(body) << c.name;
    // The body of a 416 is not compared; what matters there is that no stream was opened.
    if (c.status != 416) {
      EXPECT_EQ(body->size(), static_cast<size_t>(c.length)) << c.name;
      EXPECT_TRUE(*body == content->substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length))) << c.name;
    }
    EXPECT_EQ(log->Opens(), c.opens) << c.name;
  }
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
