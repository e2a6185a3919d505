/*
 * Builds per-pool table names, turns file kind codes into modes, and reads thumbnail kinds out of
 * their text. The three parts share no state: each result depends on the arguments or on the
 * thumbnail's own text. The thumbnail methods test the fixed kinds before the prefixes, and
 * whatever matches nothing falls back to a default size or file name.
 */
#include "common/osentity/file_meta.h"

#include <charconv>

namespace tvl::osentity {

std::string DynamicTableName(std::string_view base, std::string_view pool) {
  if (pool.empty() || pool == kSysPool) return std::string(base);
  std::string out(base);
  out += '_';
  out += pool;
  return out;
}

FileMode ModeOfKind(uint8_t code) {
  using K = FileMode::Kind;
  switch (code) {
    case kKindOther: return {K::kIrregular, 0664};
    case kKindRegular: return {K::kRegular, 0664};
    case kKindDir: return {K::kDir, 0755};
    case kKindCharDevice:
    case kKindBlockDevice: return {K::kDevice, 0664};
    case kKindNamedPipe: return {K::kNamedPipe, 0664};
    case kKindSocket: return {K::kSocket, 0664};
    case kKindSymlink: return {K::kSymlink, 0664};
    default: return {K::kNone, 0};
  }
}

namespace {
constexpr std::string_view kScaleXPrefix = "scalex";
constexpr std::string_view kPixelPrefix = "pixel";
constexpr int kDefaultPixel = 256;

// The whole of `s` as a decimal int; nullopt when it is not one.
std::optional<int> ParseDecimal(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring p to reach the end rejects trailing text: "12px" stops at 'p' and gives nullopt, as
  // does a number too large for int.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
}  // namespace

int ThumbnailType::ToPixel() const {
  if (value == kThumbPixel128) return 128;
  if (value == kThumbPixel256) return 256;
  if (value == kThumbPixel1024) return 1024;
  std::string_view v = value;
  std::optional<int> n;
  if (v.starts_with(kScaleXPrefix)) {
    // "scalex300" leaves "300" and yields 300; a bare "scalex" leaves "" and ends up as 256.
    n = ParseDecimal(v.substr(kScaleXPrefix.size()));
  } else if (v.starts_with(kPixelPrefix)) {
    n = ParseDecimal(v.substr(kPixelPrefix.size()));
  }
  return n.value_or(kDefaultPixel);
}

bool ThumbnailType::IsScaleX() const { return std::string_view(value).starts_with(kScaleXPrefix); }

std::string ThumbnailType::ToCacheFilePath(std::string_view dir) const {
  std::string file;
  std::string_view v = value;
  if (v == kThumbPixel128) {
    // The only kind cached as webp; it must be tested before the "pixel" prefix, which would also
    // match it and give .jpg.
    file = "pixel128.webp";
  } else if (v == kThumbPixel256 || v == kThumbPixel1024 || v == kThumbRaw || v.starts_with(kPixelPrefix) ||
             v.starts_with(kScaleXPrefix)) {
    file = value + ".jpg";
  } else {
    file = "pixel-custom.jpg";
  }
  if (dir.empty()) return file;
  std::string out(dir);
  // back() is undefined on an empty string, so the empty dir has to return earlier.
  if (out.back() != '/') out += '/';
  return out + file;
}

}  // namespace tvl::osentity
