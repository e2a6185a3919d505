// The cover picture embedded in the tags of an audio file (ID3v2 of MP3, WAV and AIFF;
// FLAC and Ogg pictures; MP4 "covr"; ASF "WM/Picture"), read through TagLib.
#pragma once

#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::images {

inline constexpr std::string_view kErrAudioRead = "读取音频文件信息失败";
inline constexpr std::string_view kErrAudioNoCover = "音频文件没有封面";

// The bytes of the first embedded picture (the front cover when several are tagged) of
// the audio file open on fd (the descriptor stays open and its offset is not used).
// Errors: "读取音频文件信息失败" when the file cannot be read as audio with tags,
// "音频文件没有封面" when it has no picture or an empty one.
Result<std::string> ReadAudioCover(int fd);

}  // namespace tvl::images
