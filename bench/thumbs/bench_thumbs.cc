// Thumbnails per second for a folder of JPEG photos (drawn by ImageMagick), made by the
// thumbnail module ("pixel256": square cut, JPEG, into each file's cache folder) beside
// libvips's own vipsthumbnail on the same files with the same number of workers, in the
// same run. The two take turns over a few rounds (the one that goes first alternates,
// each round starts from an empty cache) and the best round of each is compared, so
// that a burst of other work on the machine during one of them weighs less.
//
//   build/bin/bench_thumbs [photos] [rounds]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/application/images/images.h"
#include "os/internal/osservice/testing/handlers.h"
#include "os/internal/pkg/libvips/libvips.h"

namespace fs = std::filesystem;
using namespace tvl;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int workers = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  char tmpl[] = "/tmp/tvl-bench-thumbs-XXXXXX";
  std::string root = mkdtemp(tmpl);
  sutils::ScopedRoot scoped(root);
  if (!libvips::Start()) {
    std::fprintf(stderr, "libvips did not start\n");
    return 1;
  }
  const fs::path space = fs::path(root) / "home/bench/main/syspool";
  const fs::path peer_out = fs::path(root) / "peer";
  fs::create_directories(space);
  fs::create_directories(peer_out);
  // A few distinct 1600x1200 photos, copied to the folder's size.
  const char* looks[] = {"gradient:red-blue", "gradient:green-yellow", "plasma:fractal", "gradient:white-black"};
  std::vector<fs::path> seeds;
  for (int i = 0; i < 4; ++i) {
    fs::path p = fs::path(root) / fmt::format("seed{}.jpg", i);
    auto st = sutils::RunCmd(sutils::Cmd("convert", {"-size", "1600x1200", looks[i], "-quality", "90", p.string()}));
    if (!st) {
      std::fprintf(stderr, "convert: %s\n", st.error().msg.c_str());
      return 1;
    }
    seeds.push_back(p);
  }
  std::vector<std::string> names;
  for (int i = 0; i < photos; ++i) {
    std::string n = fmt::format("photo{:04d}.jpg", i);
    fs::copy_file(seeds[i % seeds.size()], space / n);
    names.push_back(n);
  }

  images::Images img({});
  const osentity::UserGroupNamespace ugn{"bench", "bench", "main"};
  auto space_session = osservice::testing::NewSpaceSession(ugn, "");
  const vfs::Session& session = *space_session;
  const fs::path cache = sutils::RootPath(ugn.GetSysCachePrefix("syspool"));
  std::atomic<int> failed{0};
  // The first failure's text, printed with the figures.
  std::mutex first_mu;
  std::string first_failure;
  auto fail = [&](const std::string& what) {
    failed.fetch_add(1);
    std::lock_guard lk(first_mu);
    if (first_failure.empty()) first_failure = what;
  };

  auto ours = [&] {
    std::error_code ec;
    fs::remove_all(cache, ec);
    std::atomic<int> next{0};
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> ts;
      for (int w = 0; w < workers; ++w)
        ts.emplace_back([&] {
          for (int i; (i = next.fetch_add(1)) < photos;)
            if (auto r = img.GetThumbnailPath(session, "/" + names[i], "pixel256"); !r)
              fail(names[i] + ": " + r.error().Text());
        });
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // The peer: vipsthumbnail, the same files split among the same number of processes.
  auto peer = [&] {
    std::error_code ec;
    fs::remove_all(peer_out, ec);
    fs::create_directories(peer_out);
    auto t1 = Clock::now();
    {
      std::vector<std::jthread> ts;
      for (int w = 0; w < workers; ++w)
        ts.emplace_back([&, w] {
          std::vector<std::string> args{"--size", "256x256", "--smartcrop", "centre", "-o",
                                        (peer_out / "%s.jpg").string()};
          for (int i = w; i < photos; i += workers) args.push_back((space / names[i]).string());
          if (auto st = sutils::RunCmd(sutils::Cmd("vipsthumbnail", args)); !st)
            fail("vipsthumbnail: " + st.error().Text());
        });
    }
    return std::chrono::duration<double>(Clock::now() - t1).count();
  };

  double best_ours = 1e300, best_peer = 1e300;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      best_ours = std::min(best_ours, ours());
      best_peer = std::min(best_peer, peer());
    } else {
      best_peer = std::min(best_peer, peer());
      best_ours = std::min(best_ours, ours());
    }
  }

  fmt::print("thumbnails of {} JPEG photos (1600x1200 -> 256x256), {} workers, best of {} rounds\n", photos, workers,
             rounds);
  fmt::print("  thumbnail module: {:8.1f} thumbs/s\n", photos / best_ours);
  fmt::print("  vipsthumbnail:    {:8.1f} thumbs/s\n", photos / best_peer);
  fmt::print("  ratio: {:.2f}x (goal >= 0.9x); failures: {}\n", best_peer / best_ours, failed.load());
  if (!first_failure.empty()) fmt::print("  first failure: {}\n", first_failure);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed.load() == 0 ? 0 : 1;
}
