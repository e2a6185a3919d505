// The desktop background with its annotations: the picture decoded from PNG or JPEG,
// text lines drawn at its top right corner in a 7x13 bitmap font, written as JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::osservice {

// The font's cell: every character advances 7 pixels; 11 rows above the baseline and
// 2 below it.
inline constexpr int kGlyphAdvance = 7;
inline constexpr int kGlyphAscent = 11;
inline constexpr int kGlyphDescent = 2;
inline constexpr int kGlyphHeight = kGlyphAscent + kGlyphDescent;

// The rows of `c`'s cell, top row first (bit 6 is the leftmost column); characters
// outside printable ASCII are drawn as blanks.
const uint8_t* GlyphRows(char c);

// An RGBA picture, 4 bytes a pixel, rows top down.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// A PNG or JPEG file. Errors: "无法打开图片: …" when the file cannot be read,
// "无法解码图片: …" when it is neither format or broken.
Result<Picture> DecodePicture(const std::string& path);

// `pic` as a JPEG file of `quality` (1..100); the alpha channel is not kept.
Result<std::string> EncodeJpeg(const Picture& pic, int quality);

// Draws `text` in opaque white with its first cell's left edge at `x` and its baseline
// at `baseline`; pixels outside the picture are skipped.
void DrawText(Picture& pic, int x, int baseline, std::string_view text);

// One "key: value" line a pair, in the given order: the first baseline at 23, each
// further one 16 lower, each line ending 10 pixels from the right edge.
void DrawAnnotations(Picture& pic, const std::vector<std::pair<std::string, std::string>>& annotations);

// Decodes `source`, draws `annotations` onto it and writes it to `output` (a host path)
// as JPEG of quality 75: through a temporary file in the same folder and a rename, mode
// 0644, so a link planted at `output` is replaced and never followed; the folder is made
// 0755 when missing. Errors: those of DecodePicture, "无法创建输出目录: …",
// "无法创建新图片文件: …", "保存图片失败: …"; `output` is left as it was on any error.
Status AnnotateImage(const std::string& source, const std::vector<std::pair<std::string, std::string>>& annotations,
                     const std::string& output);

}  // namespace tvl::osservice
