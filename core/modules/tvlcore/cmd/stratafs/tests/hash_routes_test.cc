// The hash routes through a real HTTP server on 127.0.0.1, over the pool space backend
// of a sandbox root, with the OS service played by the shared stand-in.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/hash_routes.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;

// The digests expected for the zero-byte empty.bin, written out so that this check does not lean
// on a tool: 32 hex digits from the 128-bit route and 16 from the 64-bit one.
constexpr std::string_view kEmpty128 = "99aa06d3014798d86001c324468d497f";
constexpr std::string_view kEmpty64 = "2d06800538d394c2";

// Returns the first line a command prints, up to 511 characters with its newline. It gives "" when
// the command cannot start or prints nothing; the exit status is not looked at.
std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char out[512] = {};
  std::string s = std::fgets(out, sizeof out, p) ? out : "";
  ::pclose(p);
  return s;
}

class HashRoutesTest : public testing::SpacesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SpacesTest::SetUp());
    space_ = root_ + "/home/alice/main/syspool";
    stdfs::create_directories(space_);
    // Three MiB and five bytes: longer than the 1 MiB that a level 2 hash covers, and no round
    // block size, so a hash loop has to deal with a short tail.
    data_.resize(3 * 1048576 + 5);
    // A fixed formula gives the same bytes in each run. The pattern repeats only after 8192
    // positions, so a range that is off by a few bytes gets another digest.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 7919) >> 5);
    std::ofstream(space_ + "/f.bin", std::ios::binary) << data_;
    std::ofstream(space_ + "/empty.bin", std::ios::binary);
    auto app = std::make_shared<web::App>();
    auto& g = app->Root().Group("/tvl/v2/fs");
    g.GET("/object/hash", GetObjectHash);
    g.GET("/object/range/hash", GetObjectRangeHash);
    g.GET("/object/range/hash64", GetObjectRangeHash64);
    g.GET("/object/md5sum", GetObjectMD5Sum);
    server_.emplace(app, web::ServerOptions{});
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  // The updater is global to the process and is cleared here too, so a test that stops halfway
  // cannot leave its stub to the next one. The server is gone by then, so no handler is using it.
  void TearDown() override {
    server_.reset();
    SetHashUpdater(nullptr);
    SpacesTest::TearDown();
  }
  // Expects status 200 for failures as well, because these routes report them in the envelope's
  // code. A request that gets no reply at all returns JSON null.
  nlohmann::json Get(const std::string& target) {
    web::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers.Set("x-username", "alice");
    req.headers.Set("x-group-name", "alice");
    req.headers.Set("x-namespace", "main");
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ((*r)->Status(), 200);
    return nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false);
  }
  // The digest text of a reply, or "<code> <msg>" of a failure.
  std::string Data(const std::string& target) {
    // Joining code and msg lets a single string comparison cover both success and failure. A null
    // from Get has no code text to extract, so get() throws and the test fails.
    auto j = Get(target);
    if (j["code"] == "A00200") return j["data"].get<std::string>();
    return j["code"].get<std::string>() + " " + j["msg"].get<std::string>();
  }
  // The digest a reference tool prints for `bytes` ("<hex>  <file>" or "... = <hex>").
  std::string Tool(const std::string& cmd, const std::string& bytes) {
    std::string p = root_ + "/tool.bin";
    std::ofstream(p, std::ios::binary) << bytes;
    std::string out = Shell(cmd + " " + p + " 2>/dev/null");
    // Handles both output styles. In "NAME (file) = abc" the text after " = " is kept; in "abc
    // file" nothing is cut here, and the next line stops at the first space. A tool that printed
    // nothing gives "".
    if (auto eq = out.find(" = "); eq != std::string::npos) out = out.substr(eq + 3);
    return out.substr(0, out.find_first_of(" \n"));
  }

  std::string space_, data_;
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
};

TEST_F(HashRoutesTest, RangesMatchTheReferenceTools) {
  if (::access("/usr/bin/xxhsum", X_OK) != 0) GTEST_SKIP() << "xxhsum (Debian package xxhash) is not installed";
  const std::string f = "?ufi=/ufi/pool-raw/syspool/f.bin";
  const int64_t size = static_cast<int64_t>(data_.size());
  std::string err = "A00500 " + core::i18n::Tr("", "error.fs.file_read_err");
  // The rows give the half-open range [from, to) that a query must resolve to. An end that is
  // negative, unreadable or too large becomes the size, an unreadable start becomes 0, and an end
  // not above the start selects nothing. A start equal to the size is still valid; one byte
  // further is refused.
  struct Case {
    std::string name, query;
    int64_t from, to;  // the bytes hashed; from < 0: a failure reply
    std::string failure;
  } cases[] = {
      {"whole file", "", 0, size, ""},
      {"a middle range", "&start=1000&end=2000001", 1000, 2000001, ""},
      {"start at the size", "&start=" + std::to_string(size), size, size, ""},
      {"end not above start", "&start=50&end=50", 50, 50, ""},
      {"end past the size", "&start=10&end=99999999", 10, size, ""},
      {"negative end", "&start=10&end=-1", 10, size, ""},
      {"start no number", "&start=x&end=100", 0, 100, ""},
      {"end no number", "&start=100&end=y", 100, size, ""},
      {"start past the size", "&start=" + std::to_string(size + 1), -1, 0, "A00400"},
      {"negative start", "&start=-1", -1, 0, "A00400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failure rows compare the code alone, and have to be handled before substr is given a
    // negative position.
    if (c.from < 0) {
      EXPECT_EQ(Get("/tvl/v2/fs/object/range/hash" + f + c.query)["code"], c.failure);
      EXPECT_EQ(Get("/tvl/v2/fs/object/range/hash64" + f + c.query)["code"], c.failure);
      continue;
    }
    // substr takes a length, hence the difference: 1000 to 2000001 is 1,999,001 bytes. A start
    // equal to the size is allowed and gives an empty string.
    std::string part = data_.substr(c.from, c.to - c.from);
    // -H2 selects the tool's 128-bit XXH3 and -H3 its 64-bit XXH3, matching the two routes.
    EXPECT_EQ(Data("/tvl/v2/fs/object/range/hash" + f + c.query), Tool("/usr/bin/xxhsum -H2", part));
    EXPECT_EQ(Data("/tvl/v2/fs/object/range/hash64" + f + c.query), Tool("/usr/bin/xxhsum -H3", part));
  }
  EXPECT_EQ(Data("/tvl/v2/fs/object/range/hash?ufi=/ufi/pool-raw/syspool/empty.bin"), kEmpty128);
  EXPECT_EQ(Data("/tvl/v2/fs/object/range/hash64?ufi=/ufi/pool-raw/syspool/empty.bin"), kEmpty64);
  // Level 3 is the whole file's XXH3-128.
  EXPECT_EQ(Data("/tvl/v2/fs/object/hash" + f), Tool("/usr/bin/xxhsum -H2", data_));
  // A level outside 1 to 3 is no error: 7 gives the same whole-file hash as leaving the level out.
  EXPECT_EQ(Data("/tvl/v2/fs/object/hash" + f + "&level=7"), Tool("/usr/bin/xxhsum -H2", data_));
  EXPECT_EQ(Data("/tvl/v2/fs/object/md5sum" + f), Tool("/usr/bin/md5sum", data_));
}

TEST_F(HashRoutesTest, LevelHashesAndRefusals) {
  // Levels 1 and 2 sample the file: they differ from level 3 and from each other here.
  std::string l1 = Data("/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/f.bin&level=1");
  std::string l2 = Data("/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/f.bin&level=2");
  std::string l3 = Data("/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/f.bin&level=3");
  EXPECT_EQ(l1.size(), 32u);
  // For this file level 2 is the hash of its first 1,048,576 bytes, which the range route can
  // compute independently.
  EXPECT_EQ(l2, Data("/tvl/v2/fs/object/range/hash?ufi=/ufi/pool-raw/syspool/f.bin&end=1048576"));
  EXPECT_NE(l1, l3);
  EXPECT_NE(l2, l3);
  // A stored value is answered as it is.
  SetHashUpdater([](const auto&, const auto&, const osentity::TarveFileDetailInfoV2& d, const std::string& level) {
    // The stub builds its answer from its arguments, so the comparison also shows that the level
    // and the real file size reached the updater: "stored-2-3145733".
    return Result<std::string>("stored-" + level + "-" + std::to_string(d.Size));
  });
  EXPECT_EQ(Data("/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/f.bin&level=2"),
            "stored-2-" + std::to_string(data_.size()));
  // Cleared here so that the hash rows below meet the route's own behaviour and not the stub.
  SetHashUpdater(nullptr);

  auto tr = [](std::string_view key) { return core::i18n::Tr("", key); };
  // want has the form Data returns, code and msg joined by a space. A missing file is told
  // differently by each route: the hash says the path does not exist, the range that it cannot be
  // opened, md5 that it cannot be read.
  struct Case {
    std::string name, target, want;
  } cases[] = {
      {"hash of a usb file", "/tvl/v2/fs/object/hash?ufi=/ufi/usb/u1/a", "A00500 unsupported"},
      {"hash of a missing file", "/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/none",
       "A00500 " + tr("error.fs.path_not_exist")},
      {"range of a cloud drive", "/tvl/v2/fs/object/range/hash?ufi=/ufi/google-drive/g/a",
       "A00500 " + tr("error.common.unsupported_storage_type")},
      {"md5 of a cloud drive", "/tvl/v2/fs/object/md5sum?ufi=/ufi/google-drive/g/a",
       "A00500 " + tr("error.common.unsupported_storage_type")},
      {"range of ftp: no backend", "/tvl/v2/fs/object/range/hash?ufi=/ufi/ftp/f/a",
       "A00500 " + tr("error.fs.path_open_fail")},
      {"range of a missing file", "/tvl/v2/fs/object/range/hash?ufi=/ufi/pool-raw/syspool/none",
       "A00500 " + tr("error.fs.path_open_fail")},
      {"md5 of a missing file", "/tvl/v2/fs/object/md5sum?ufi=/ufi/pool-raw/syspool/none",
       "A00500 " + tr("error.fs.file_read_err")},
      {"no ufi", "/tvl/v2/fs/object/md5sum", "A00400 " + tr("error.common.param_err")},
      {"a ufi that does not parse; ufi1 not looked at",
       "/tvl/v2/fs/object/range/hash?ufi=nonsense&ufi1=/ufi/pool-raw/syspool/f.bin",
       "A00400 " + tr("error.common.param_err")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Data(c.target), c.want);
  }
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
