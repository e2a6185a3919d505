// Short sample clips for the media tests, made by ffmpeg from its lavfi sources in a
// folder of the caller's (about a second each, small frames).
//
//   auto dir = codec::testing::SharedSampleMedia();    // every clip below, made once
//   std::string mp4 = *dir + "/" + codec::testing::kClipMp4;
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::osservice::codec::testing {

inline constexpr char kClipMp4[] = "clip.mp4";          // 1280x720 H.264 + AAC, 2 s
inline constexpr char kTwoAudioMp4[] = "two_audio.mp4"; // 1280x720 H.264 + two AAC tracks
inline constexpr char kClipMkv[] = "clip.mkv";          // H.264 + AAC + a subtitle track
inline constexpr char kClipTs[] = "clip.ts";            // MPEG-TS, H.264 + AAC
inline constexpr char kClipFlv[] = "clip.flv";          // FLV, H.264 + AAC
inline constexpr char kClipAvi[] = "clip.avi";          // AVI, MPEG-4 part 2 + PCM
inline constexpr char kRotatedMp4[] = "rotated.mp4";    // display matrix of -90 degrees
inline constexpr char kPortraitMp4[] = "portrait.mp4";  // 720x1280
inline constexpr char kSmallMp4[] = "small.mp4";        // 320x240: no scale level
inline constexpr char kClipNut[] = "clip.nut";          // NUT: outside the demuxer table
inline constexpr char kBrokenMp4[] = "broken.mp4";      // valid header, zeroed media data

// Makes every clip in `dir` (created when missing); clips already there are kept.
// Returns `dir`, or the failing ffmpeg run's error.
Result<std::string> MakeSampleMedia(const std::string& dir);

// The clips made once for every test process of this machine, in a folder under the
// temporary folder that appears whole (made aside, then renamed into place). Tests read
// the clips and copy them; they never change or delete them.
Result<std::string> SharedSampleMedia();

}  // namespace tvl::osservice::codec::testing
