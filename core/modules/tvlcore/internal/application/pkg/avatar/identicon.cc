// The identicon: a 7 x 7 grid, mirrored left to right, on a light grey ground. The
// SHA-256 digest of "tarvelle" followed by the name gives one byte per cell of the
// left half and the middle column (28 cells, top to bottom, then left to right) and
// three bytes for the colour. With density d a cell is filled when its byte modulo d
// is not 0: two of every three values at the density of 3.
#include <openssl/sha.h>

#include <array>
#include <cmath>
#include <sstream>

#include "core/modules/tvlcore/internal/application/pkg/avatar/avatar.h"
#include "imaging/imaging.h"

namespace tvl::core::avatar {
namespace {

constexpr std::string_view kNamespace = "tarvelle";
constexpr int kBlocks = 7;
constexpr int kDensity = 3;
constexpr std::array<uint8_t, 3> kGround = {240, 240, 240};

// A fully saturated-enough colour from a hue in degrees, at fixed saturation and
// lightness, so that every pattern stands out from the ground.
std::array<uint8_t, 3> ColourOf(int hue, double saturation, double lightness) {
  const double c = (1 - std::abs(2 * lightness - 1)) * saturation;
  const double h = hue / 60.0;
  const double x = c * (1 - std::abs(std::fmod(h, 2) - 1));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, b = x; break;
    case 3: g = x, b = c; break;
    case 4: r = x, b = c; break;
    default: r = c, b = x; break;
  }
  const double m = lightness - c / 2;
  auto byte = [m](double v) { return static_cast<uint8_t>(std::lround((v + m) * 255)); };
  return {byte(r), byte(g), byte(b)};
}

}  // namespace

Result<std::string> GetDefaultAvatar(std::string_view username) {
  std::string input(kNamespace);
  input.append(username);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d.data());

  constexpr int half = (kBlocks + 1) / 2;  // the columns left of the axis and the axis
  bool filled[kBlocks][kBlocks] = {};
  for (int col = 0; col < half; ++col) {
    for (int row = 0; row < kBlocks; ++row) {
      const bool on = d[static_cast<size_t>(col * kBlocks + row)] % kDensity != 0;
      filled[row][col] = filled[row][kBlocks - 1 - col] = on;
    }
  }
  const size_t c = half * kBlocks;
  const auto colour = ColourOf(((d[c] << 8) | d[c + 1]) % 360, 0.45 + (d[c + 2] % 20) / 100.0, 0.5);

  // Blocks of size/(7+1) pixels, half a block of ground around the grid.
  const int block = kAvatarSize / (kBlocks + 1), margin = (kAvatarSize - block * kBlocks) / 2;
  imaging::Image img = imaging::Image::NewNRGBA(kAvatarSize, kAvatarSize);
  for (int y = 0; y < kAvatarSize; ++y) {
    for (int x = 0; x < kAvatarSize; ++x) {
      const int bx = (x - margin) / block, by = (y - margin) / block;
      const bool in_grid = x >= margin && y >= margin && bx < kBlocks && by < kBlocks;
      const auto& rgb = in_grid && filled[by][bx] ? colour : kGround;
      uint8_t* p = img.pix.data() + size_t(y) * img.stride + size_t(x) * 4;
      p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
    }
  }
  std::ostringstream out;
  if (auto st = imaging::Encode(out, img, imaging::Format::PNG); !st) return std::unexpected(st.error());
  return std::move(out).str();
}

}  // namespace tvl::core::avatar
