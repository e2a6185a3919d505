// Thumbnails per second for a folder of JPEG photos (drawn by ImageMagick), made by the
// thumbnail module ("pixel256": square cut, JPEG, into each file's cache folder) beside
// libvips's own vipsthumbnail on the same files with the same number of workers, in the
// same run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/application/images/images.h"
#include "os/internal/pkg/libvips/libvips.h"

namespace fs = std::filesystem;
using namespace tvl;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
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
  vfs::Session session(nullptr, {"bench", "bench", "main"}, "", 0, nullptr);
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int w = 0; w < workers; ++w)
      ts.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < photos;)
          if (!img.GetThumbnailPath(session, "/" + names[i], "pixel256")) failed.fetch_add(1);
      });
  }
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();

  // The peer: vipsthumbnail, the same files split among the same number of processes.
  auto t1 = Clock::now();
  {
    std::vector<std::jthread> ts;
    for (int w = 0; w < workers; ++w)
      ts.emplace_back([&, w] {
        std::vector<std::string> args{"--size", "256x256", "--smartcrop", "centre", "-o",
                                      (peer_out / "%s.jpg").string()};
        for (int i = w; i < photos; i += workers) args.push_back((space / names[i]).string());
        if (!sutils::RunCmd(sutils::Cmd("vipsthumbnail", args))) failed.fetch_add(1);
      });
  }
  double peer = std::chrono::duration<double>(Clock::now() - t1).count();

  fmt::print("thumbnails of {} JPEG photos (1600x1200 -> 256x256), {} workers\n", photos, workers);
  fmt::print("  thumbnail module: {:8.1f} thumbs/s\n", photos / ours);
  fmt::print("  vipsthumbnail:    {:8.1f} thumbs/s\n", photos / peer);
  fmt::print("  ratio: {:.2f}x (goal >= 0.9x); failures: {}\n", peer / ours, failed.load());
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed.load() == 0 ? 0 : 1;
}
