// Benchmark of the app SDK's remote files (built; run by hand or by scripts/bench.sh):
//
//   build/bin/bench_sdk_files [MiB] [rounds]
//
// Starts the real tarvellecore in normal mode on a private PostgreSQL behind
// PgBouncer with an OS stand-in (the program-test fixture of the file API), lays a
// file of MiB (default 256) into the owner's space, and reads it, alternating rounds,
//  - through the SDK: Open, then HTTPFile::Read with 4 MiB buffers to the end (each
//    read one request of the REST client, its bytes as Base64 inside JSON), and
//  - the peer: the core's own download of the same file, GET "/tvl/v2/fs/object",
//    its body streamed and counted,
// and prints MiB/s of each and the SDK's ratio (goal: at least 0.3 of the download).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/appcred/appcred.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"
#include "sdk/ability/fs.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ab = tvl::sdk::ability;
namespace rc = tvl::sdk::restclient;

int g_mib = 256;
int g_rounds = 3;
constexpr size_t kBuffer = size_t{4} << 20;
constexpr char kUFI[] = "/ufi/pool-raw/syspool/bench.bin";

class FilesBench : public tvl::stratafs::PgProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PgProgramTest::SetUp());
    os_.Set("/os/app/installed/list",
            tvl::stratafs::testing::Envelope("A00200", nlohmann::json::array({{{"appCode", "bench"}}})));
    const std::string base = core_.Url("");
    env_.Set("TVL_CORE_HTTP_LISTEN", base.substr(std::string("http://").size()));
    rc::InitHttpClient();
    rc::SetAppIdentity("bench", "x");
    (void)rc::GetRequest(std::nullopt, rc::GetCoreServiceURL() + "/v2/app/fs/exists");
    std::ifstream in(root_ / "userdata/tarvelle/.secret/app-credential.key", std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(key.size(), tvl::appcred::kKeySize);
    rc::SetAppIdentity("bench", tvl::appcred::Sign(key, "bench"));
    std::ofstream out(root_ / "home/ann/main/syspool/bench.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) & 0xff);
    for (int i = 0; i < g_mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  tvl::sdk::testing::ScopedEnvironment env_;
};

double MiBPerSec(int64_t bytes, Clock::duration d) {
  return double(bytes) / double(1 << 20) / std::chrono::duration<double>(d).count();
}

TEST_F(FilesBench, SDKReadAgainstTheCoresDownload) {
  const int64_t want = int64_t{g_mib} << 20;
  ab::TvlFS fs({"ann", "", "main"}, "/.tarvelle/appdata/bench", nullptr);
  std::vector<double> sdk, peer;
  std::vector<char> buf(kBuffer);
  for (int round = 0; round < g_rounds; ++round) {
    auto t0 = Clock::now();
    auto f = fs.Open(kUFI);
    ASSERT_TRUE(f) << f.error().msg;
    int64_t got = 0;
    for (;;) {
      auto r = (*f)->Read(buf);
      ASSERT_TRUE(r) << r.error().msg;
      got += r->n;
      if (r->eof || r->n == 0) break;
    }
    (void)(*f)->Close();
    ASSERT_EQ(got, want);
    sdk.push_back(MiBPerSec(got, Clock::now() - t0));

    t0 = Clock::now();
    tvl::web::ClientRequest req;
    req.method = "GET";
    req.url = core_.Url(std::string("/tvl/v2/fs/object?ufi=") + kUFI);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    auto res = client_.Do(std::move(req));
    ASSERT_TRUE(res) << res.error().msg;
    ASSERT_EQ((*res)->Status(), 200);
    int64_t down = 0;
    for (;;) {
      auto n = (*res)->Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().msg;
      if (*n == 0) break;
      down += static_cast<int64_t>(*n);
    }
    ASSERT_EQ(down, want);
    peer.push_back(MiBPerSec(down, Clock::now() - t0));
  }
  std::sort(sdk.begin(), sdk.end());
  std::sort(peer.begin(), peer.end());
  const double s = sdk[sdk.size() / 2], p = peer[peer.size() / 2];
  fmt::print("file {} MiB, {} rounds, medians\n", g_mib, g_rounds);
  fmt::print("  SDK HTTPFile::Read, 4 MiB buffers : {:8.1f} MiB/s\n", s);
  fmt::print("  core download GET /tvl/v2/fs/object: {:8.1f} MiB/s\n", p);
  fmt::print("  ratio {:.2f} (goal >= 0.30): {}\n", s / p, s / p >= 0.3 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_mib = std::max(1, std::atoi(argv[1]));
  if (argc > 2) g_rounds = std::max(1, std::atoi(argv[2]));
  return RUN_ALL_TESTS();
}
