// The avatar path of the image module on a 4000 x 3000 JPEG photo: decode, resize to
// 256 x 256 with Lanczos and encode PNG, with and without the EXIF orientation (the
// photo says "turn a quarter clockwise"), beside libvips's `vips resize` (a full decode,
// Lanczos 3) and ImageMagick's `convert-im6.q16 -resize` on the same file in the same
// run; `vipsthumbnail`, which shrinks while it decodes, is shown for information.
//
// Every contestant runs as a program from file to file (ours is this program called
// with --convert), so process start and file access weigh the same for all; the
// in-process time of ours is printed beside. The contestants take turns over a few
// rounds and the best round of each counts. Goal: at least as fast as ImageMagick and
// within 2 times of vips resize.
//
//   build/bin/bench_imaging [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sutils/cmd.h"
#include "imaging/imaging.h"

namespace fs = std::filesystem;
using namespace tvl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 4000, kH = 3000, kSide = 256;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decode, turn when asked, resize and encode: the avatar path.
Status convert(const std::string& bytes, std::ostream& out, bool orient) {
  std::vector<imaging::DecodeOption> opts;
  if (orient) opts.push_back(imaging::AutoOrientation(true));
  std::istringstream in(bytes);
  auto img = imaging::Decode(in, opts);
  if (!img) return std::unexpected(img.error());
  const imaging::Image small = imaging::Resize(*img, kSide, kSide, imaging::Lanczos);
  return imaging::Encode(out, small, imaging::Format::PNG);
}

// A photo-like picture: smooth gradients with some texture, and an EXIF segment
// with orientation 6 right after the start of image.
std::string makePhoto() {
  imaging::Image img = imaging::Image::NewNRGBA(kW, kH);
  for (int y = 0; y < kH; ++y) {
    uint8_t* p = img.pix.data() + size_t(y) * img.stride;
    for (int x = 0; x < kW; ++x, p += 4) {
      const int n = ((x * 7919) ^ (y * 104729)) & 31;
      p[0] = uint8_t((x * 255 / kW + n) & 255);
      p[1] = uint8_t((y * 255 / kH + ((x / 40 + y / 40) % 2) * 40) & 255);
      p[2] = uint8_t(((x + y) * 255 / (kW + kH)) ^ (n >> 2));
      p[3] = 255;
    }
  }
  std::ostringstream out;
  if (auto st = imaging::Encode(out, img, imaging::Format::JPEG, {imaging::JPEGQuality(90)}); !st) {
    std::fprintf(stderr, "encode: %s\n", st.error().msg.c_str());
    std::exit(1);
  }
  const std::string jpg = out.str();
  std::string exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 26);
  const size_t len = exif.size() + 2;
  std::string app1 = std::string("\xff\xe1", 2) + char(len >> 8) + char(len & 0xff) + exif;
  return jpg.substr(0, 2) + app1 + jpg.substr(2);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--convert") {
    const bool orient = argc >= 5 && std::string(argv[4]) == "--orient";
    std::ofstream out(argv[3], std::ios::binary);
    auto st = convert(readFile(argv[2]), out, orient);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().msg.c_str());
      return 1;
    }
    return out ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/tvl-bench-imaging-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path photo = dir / "photo.jpg";
  {
    const std::string bytes = makePhoto();
    std::ofstream(photo, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string hscale = fmt::format("{:.6f}", double(kSide) / kW);
  const std::string vscale = fmt::format("{:.6f}", double(kSide) / kH);
  const std::string geometry = fmt::format("{}x{}!", kSide, kSide);

  struct Contestant {
    std::string name;
    sutils::Command cmd;
    bool peer;
    double best = 1e9;
    bool failed = false;
  };
  std::vector<Contestant> all = {
      {"ours (no orientation)", sutils::Cmd(self, {"--convert", photo, dir / "ours.png"}), false},
      {"ours (auto-orientation)", sutils::Cmd(self, {"--convert", photo, dir / "ours-turned.png", "--orient"}), false},
      {"vips resize --kernel lanczos3",
       sutils::Cmd("vips", {"resize", photo, dir / "vips.png", hscale, "--vscale", vscale, "--kernel", "lanczos3"}), true},
      {"convert-im6.q16 -filter Lanczos -resize",
       sutils::Cmd("convert-im6.q16", {photo, "-filter", "Lanczos", "-resize", geometry, dir / "im.png"}), true},
      {"vipsthumbnail (shrinks while decoding; for information)",
       sutils::Cmd("vipsthumbnail", {photo, "--size", geometry, "-o", (dir / "thumb.png").string()}), true},
  };
  for (int r = 0; r < rounds; ++r) {
    // The one that goes first alternates.
    for (size_t k = 0; k < all.size(); ++k) {
      Contestant& c = all[(k + r) % all.size()];
      if (c.failed) continue;
      const auto t0 = Clock::now();
      auto st = sutils::RunCmd(c.cmd);
      const double s = seconds(Clock::now() - t0);
      if (!st) {
        std::fprintf(stderr, "%s failed: %s\n", c.name.c_str(), st.error().msg.c_str());
        c.failed = true;
        continue;
      }
      c.best = std::min(c.best, s);
    }
  }
  // In process, without the program start and the files.
  const std::string bytes = readFile(photo);
  double inproc = 1e9, inproc_turned = 1e9;
  for (int r = 0; r < rounds; ++r) {
    for (bool orient : {false, true}) {
      std::ostringstream out;
      const auto t0 = Clock::now();
      if (auto st = convert(bytes, out, orient); !st) {
        std::fprintf(stderr, "in process: %s\n", st.error().msg.c_str());
        return 1;
      }
      double& best = orient ? inproc_turned : inproc;
      best = std::min(best, seconds(Clock::now() - t0));
    }
  }
  std::printf("4000x3000 JPEG (%zu bytes) -> 256x256 PNG, best of %d rounds\n", bytes.size(), rounds);
  for (const auto& c : all) {
    if (c.failed) std::printf("  %-58s failed\n", c.name.c_str());
    else std::printf("  %-58s %8.1f ms\n", c.name.c_str(), c.best * 1000);
  }
  std::printf("  %-58s %8.1f ms\n", "ours in process (no orientation)", inproc * 1000);
  std::printf("  %-58s %8.1f ms\n", "ours in process (auto-orientation)", inproc_turned * 1000);
  const double ours = all[0].best, vips = all[2].best, im = all[3].best;
  if (!all[0].failed && !all[3].failed)
    std::printf("goal 1: at least as fast as ImageMagick: %.2f x its time (%s)\n", ours / im, ours <= im ? "met" : "missed");
  if (!all[0].failed && !all[2].failed)
    std::printf("goal 2: within 2 x of vips resize: %.2f x its time (%s)\n", ours / vips, ours <= 2 * vips ? "met" : "missed");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
