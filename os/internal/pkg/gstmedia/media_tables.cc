/*
 * Turns probe results into media descriptions and into the element text of GStreamer launch lines.
 * MediaInfoOf sorts the probed streams by kind, numbers them within each kind and attaches to each
 * video the scale levels it can be reduced to. The decoder and encoder functions pick elements by
 * asking an ElementCheck what is installed, falling back to generic or software ones; the
 * overloads without that argument ask the real GStreamer registry. Stream indexes and levels also
 * form the cache file names, so numbering and naming must stay in step.
 */
#include "os/internal/pkg/gstmedia/media_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include <gst/gst.h>

#include "os/internal/pkg/gstmedia/gst_util.h"

namespace tvl::gstmedia {

namespace {

// Keys are whole format names, commas included, and lookup is exact: "mov,mp4,m4a,3gp,3g2,mj2" is
// found, "mp4" alone is not.
const std::map<std::string, std::string, std::less<>>& Demuxers() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"mov,mp4,m4a,3gp,3g2,mj2", "qtdemux"},
      {"matroska,webm", "matroskademux"},
      {"avi", "avidemux"},
      {"asf", "asfdemux"},
      {"flv", "flvdemux"},
      {"mpegts", "tsdemux"},
      {"rm", "rmdemux"},
      {"mxf", "mxfdemux"},
      {"ogg", "oggdemux"},
  };
  return t;
}

// The row named by kDefaultDecoder must stay, because GetVideoDecoder fetches it with at(), which
// throws on a missing key.
const std::map<std::string, VideoDecoder, std::less<>>& Decoders() {
  static const std::map<std::string, VideoDecoder, std::less<>> t{
      {"h264", {"vah264dec", "vah264dec"}},    {"hevc", {"vah265dec", "vah265dec"}},
      {"vp8", {"vavp8dec", "vavp8dec"}},       {"vp9", {"vavp9dec", "vavp9dec"}},
      {"av1", {"vaav1dec", "vaav1dec"}},       {"mpeg2video", {"vampeg2dec", "vampeg2dec"}},
      {"default", {"decodebin", "decodebin"}},
  };
  return t;
}

// The stream id as an integer with its own base prefix ("0x100", "010", "256").
int64_t ParseStreamId(std::string_view id) {
  std::string s(id);
  if (s.empty()) return 0;
  try {
    size_t used = 0;
    // Base 0 lets the prefix decide: "0x100" gives 256, "010" gives 8 and "256" gives 256. Text
    // without a leading number, or one out of range, throws and ends as 0.
    long long v = std::stoll(s, &used, 0);
    return v;
  } catch (const std::exception&) {
    return 0;
  }
}

// The scaling step: vapostproc into NV12, else the software scaler.
std::string ScaleStep(int64_t width, int64_t height, const ElementCheck& installed) {
  if (installed("vapostproc")) return fmt::format("vapostproc ! video/x-raw,width={},height={},format=NV12", width, height);
  return fmt::format("videoconvert ! videoscale ! video/x-raw,width={},height={}", width, height);
}

// The turn after scaling; the direction follows the stream's orientation tag.
std::string RotateStep(int64_t rotate, const ElementCheck& installed) {
  // Any nonzero angle gives the same step; its size is not used here.
  if (rotate == 0) return "";
  if (installed("vapostproc")) return " ! vapostproc video-direction=8";
  return " ! videoflip video-direction=8";
}

}  // namespace

bool ElementInstalled(std::string_view factory) {
  // The factory lookup needs an initialised registry, so this check may be the call that starts
  // GStreamer.
  EnsureGstInit();
  std::string name(factory);
  GstElementFactory* f = gst_element_factory_find(name.c_str());
  if (!f) return false;
  // The lookup returns a reference that the caller owns; only its existence matters here.
  gst_object_unref(f);
  return true;
}

std::optional<std::string> DemuxerOf(std::string_view format_name) {
  auto it = Demuxers().find(format_name);
  if (it == Demuxers().end()) return std::nullopt;
  return it->second;
}

std::optional<VideoDecoder> DecoderRowOf(std::string_view codec_name) {
  auto it = Decoders().find(codec_name);
  if (it == Decoders().end()) return std::nullopt;
  return it->second;
}

// Each row holds a level, the length of the shorter side and the bit rate limit, the last in bits
// per second: 2097152 is 2048 * 1024.
const std::vector<ScaleRow>& ScaleTable() {
  static const std::vector<ScaleRow> t{{0, 720, 2097152}, {1, 960, 3145728}, {2, 1080, 4194304}};
  return t;
}

std::string GetVideoDecoder(std::string_view codec_name, const ElementCheck& installed) {
  // A codec without a row and a codec whose plugin is absent both fall through to the default
  // decoder.
  if (auto row = DecoderRowOf(codec_name); row && installed(row->PluginName)) return row->PluginPipe;
  return Decoders().at(std::string(kDefaultDecoder)).PluginPipe;
}
std::string GetVideoDecoder(std::string_view codec_name) { return GetVideoDecoder(codec_name, ElementInstalled); }

// Builds the demuxer's pad name, whose numbering depends on the container. An mpegts id of "0x100"
// gives "video_0_0100", an mxf stream with origin index 0 gives "track_2", and the remaining
// formats count within the video streams alone. Ogg gives an empty name.
std::string GetVideoStreamName(std::string_view format_name, const osentity::VideoStream& v) {
  if (format_name == "flv") return "video";
  if (format_name == "mxf") return fmt::format("track_{}", v.OriginIndex + 2);
  if (format_name == "ogg") return "";
  if (format_name == "mpegts") return fmt::format("video_0_{:04x}", ParseStreamId(v.ID));
  return fmt::format("video_{}", v.Index);
}

std::string GetAudioStreamName(std::string_view format_name, const osentity::AudioStream& a) {
  if (format_name == "flv") return "audio";
  if (format_name == "mxf") return fmt::format("track_{}", a.OriginIndex + 2);
  if (format_name == "ogg") return "";
  if (format_name == "mpegts") return fmt::format("audio_0_{:04x}", ParseStreamId(a.ID));
  return fmt::format("audio_{}", a.Index);
}

std::string GetHWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate,
                              const ElementCheck& installed) {
  // The scaling step opens the chain without a separator; each later step brings its own leading "
  // ! ", so an empty rotation leaves no gap.
  std::string chain = ScaleStep(width, height, installed) + RotateStep(rotate, installed);
  // The encoders take kilobits, here of 1024 bits: 4194304 becomes 4096. A rate below 1024 becomes
  // 0.
  const int64_t kbps = bps / 1024;
  if (installed("vah264enc")) return chain + fmt::format(" ! vah264enc bitrate={}", kbps);
  if (installed("vah264lpenc")) return chain + fmt::format(" ! vah264lpenc bitrate={}", kbps);
  // A device without its VA driver still transcodes, in software.
  return chain + fmt::format(" ! x264enc speed-preset=ultrafast bitrate={}", kbps);
}
std::string GetHWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate) {
  return GetHWVideoEncoder(width, height, bps, rotate, ElementInstalled);
}

std::string GetSWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate,
                              const ElementCheck& installed) {
  return ScaleStep(width, height, installed) + RotateStep(rotate, installed) +
         fmt::format(" ! x264enc speed-preset=ultrafast bitrate={}", bps / 1024);
}
std::string GetSWVideoEncoder(int64_t width, int64_t height, int64_t bps, int64_t rotate) {
  return GetSWVideoEncoder(width, height, bps, rotate, ElementInstalled);
}

// Stream 0 at level 2 gives "vs0_vl2.mkv". GetVideoScale looks for this same name, so a change
// here orphans files already cached.
std::string CacheFileName(int64_t stream, int64_t level) { return fmt::format("vs{}_vl{}.mkv", stream, level); }
std::string CacheTempName(int64_t stream, int64_t level) { return CacheFileName(stream, level) + std::string(kTempSuffix); }

std::vector<osentity::VideoScale> GetVideoScale(const osentity::Stream& s, int64_t index, const std::string& cache_dir) {
  std::vector<osentity::VideoScale> out;
  const int64_t w = s.Width, h = s.Height;
  for (const auto& row : ScaleTable()) {
    // Compares the shorter side, so a video is never enlarged: 1280x720 gets level 0 alone,
    // 1920x1080 gets all three. It also skips streams of zero width or height before the divisions
    // below.
    if (std::min(w, h) < row.resolution) continue;
    osentity::VideoScale v;
    v.Level = row.level;
    v.Resolution = row.resolution;
    v.MaxBps = row.max_bps;
    // The shorter side takes the row's resolution and the longer one keeps the aspect ratio,
    // rounded up: 1366x768 at 720 gives 1280.625, so 1281x720. The result may be odd.
    if (w < h) {
      v.Width = row.resolution;
      v.Height = static_cast<int64_t>(std::ceil(static_cast<double>(h) / static_cast<double>(w) * row.resolution));
    } else {
      v.Width = static_cast<int64_t>(std::ceil(static_cast<double>(w) / static_cast<double>(h) * row.resolution));
      v.Height = row.resolution;
    }
    // Without a cache folder nothing is looked up. The error code overload makes an unreadable
    // folder count as not cached instead of throwing.
    if (!cache_dir.empty()) {
      std::error_code ec;
      v.Cached = std::filesystem::exists(std::filesystem::path(cache_dir) / CacheFileName(index, row.level), ec);
    }
    out.push_back(v);
  }
  return out;
}

int64_t RotationOf(const osentity::Stream& s) {
  if (s.SideDataList.empty()) return 0;
  // The last side data entry decides. The remainder keeps its sign in C++, so -90 stays -90 and
  // becomes 270 below, while 450 becomes 90.
  int64_t r = s.SideDataList.back().Rotation % 360;
  if (r < 0) r += 360;
  return r;
}

osentity::MediaInfo MediaInfoOf(const osentity::FFProbeInfo& probe, const std::string& cache_dir) {
  osentity::MediaInfo m;
  if (probe.FormatInfo) {
    m.FileName = std::filesystem::path(probe.FormatInfo->Filename).filename().string();
    m.FormatName = probe.FormatInfo->FormatName;
    m.Duration = probe.FormatInfo->Duration;
  }
  // Streams of other kinds, such as data or attachments, are dropped, yet still show as gaps in
  // OriginIndex.
  for (const auto& s : probe.Streams) {
    if (s.CodecType == "audio") {
      osentity::AudioStream a;
      // The list size before the push is the position within this kind. For video, audio, audio
      // the two audio streams get Index 0 and 1 but OriginIndex 1 and 2.
      a.Index = static_cast<int64_t>(m.AudioStreams.size());
      a.OriginIndex = s.Index;
      a.ID = s.ID;
      a.CodecName = s.CodecName;
      a.HandlerName = s.Tags.HandlerName;
      a.Language = s.Tags.Language;
      a.Title = s.Tags.Title;
      m.AudioStreams.push_back(std::move(a));
    } else if (s.CodecType == "video") {
      osentity::VideoStream v;
      v.Index = static_cast<int64_t>(m.VideoStreams.size());
      v.OriginIndex = s.Index;
      v.ID = s.ID;
      v.CodecName = s.CodecName;
      v.Rotate = RotationOf(s);
      v.HandlerName = s.Tags.HandlerName;
      v.OriginWidth = s.Width;
      v.OriginHeight = s.Height;
      // Passes the position among the video streams, not the probe's index, so cache files must be
      // named by that same number.
      v.ScaleList = GetVideoScale(s, v.Index, cache_dir);
      m.VideoStreams.push_back(std::move(v));
    } else if (s.CodecType == "subtitle") {
      osentity::SubtitleStream t;
      t.Index = static_cast<int64_t>(m.SubtitleStreams.size());
      t.OriginIndex = s.Index;
      t.ID = s.ID;
      t.CodecName = s.CodecName;
      t.HandlerName = s.Tags.HandlerName;
      t.Language = s.Tags.Language;
      t.Title = s.Tags.Title;
      m.SubtitleStreams.push_back(std::move(t));
    }
  }
  return m;
}

}  // namespace tvl::gstmedia
