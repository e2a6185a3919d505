// The media tables and helpers shared by transcoding, the HDMI player and the RTSP
// server: demuxer per container format, decoder per video codec, the scale levels,
// the demuxers' pad names and the encoder chains, all as GStreamer launch texts.
//
// Whether an element is installed is asked through an `ElementCheck`; the overloads
// without one ask the GStreamer registry (GStreamer is initialised on first use).
// Every function is pure apart from that look-up and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/osentity/media.h"

namespace tvl::gstmedia {

// True when GStreamer has an element factory of that name.
using ElementCheck = std::function<bool(std::string_view)>;
// The registry's answer (initialises GStreamer once when needed).
bool ElementInstalled(std::string_view factory);

struct VideoDecoder {
  std::string PluginName;  // the factory whose presence is tested
  std::string PluginPipe;  // the launch text used for it
};

struct ScaleRow {
  int64_t level;
  int64_t resolution;  // length of the output's shorter side
  int64_t max_bps;
};

inline constexpr std::string_view kDefaultDecoder = "default";
inline constexpr std::string_view kCacheFileFormat = "vs{}_vl{}.mkv";
inline constexpr std::string_view kTempSuffix = "_temp";

// The demuxer element of an ffprobe format name (exact, whole), or nothing.
std::optional<std::string> DemuxerOf(std::string_view format_name);
// The decoder table's row of a codec name, or nothing (the "default" row has its own).
std::optional<VideoDecoder> DecoderRowOf(std::string_view codec_name);
// The three rows of the scale table, in level order.
const std::vector<ScaleRow>& ScaleTable();

// The decoder's launch text: the row's element when installed, else decodebin.
std::string GetVideoDecoder(std::string_view codec_name, const ElementCheck& installed);
std::string GetVideoDecoder(std::string_view codec_name);

// The demuxer's source pad of a stream for the format ("" for ogg).
std::string GetVideoStreamName(std::string_view format_name, const osentity::VideoStream& v);
std::string GetAudioStreamName(std::string_view format_name, const osentity::AudioStream& a);

// The chain that scales (and with a rotation, turns) raw video and encodes it to H.264
// at `bps` bits per second (kbit/s in the text, truncated). Without vapostproc the
// scaling is videoconvert ! videoscale and the turn videoflip; the hardware variant
// without any VA encoder falls back to x264enc.
std::string GetHWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate,
                              const ElementCheck& installed);
std::string GetHWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate);
std::string GetSWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate,
                              const ElementCheck& installed);
std::string GetSWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate);

// The scale levels of a probed stream at position `index` among the video streams;
// `cache_dir` ("" for none) tells which results exist.
std::vector<osentity::VideoScale> GetVideoScale(const osentity::Stream& s, int64_t index, const std::string& cache_dir);

// "vs<stream>_vl<level>.mkv" and its temporary name.
std::string CacheFileName(int64_t stream, int64_t level);
std::string CacheTempName(int64_t stream, int64_t level);

// The stream list of a probe: records per kind, rotation from side data, scale levels.
osentity::MediaInfo MediaInfoOf(const osentity::FFProbeInfo& probe, const std::string& cache_dir);
// Degrees 0..359 from the last side-data entry (0 without side data).
int64_t RotationOf(const osentity::Stream& s);

}  // namespace tvl::gstmedia
