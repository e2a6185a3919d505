/*
 * Fetches ffprobe's JSON for one file over REST and turns it into typed records. getInfo sends the
 * request for an FFProbeInfo, whose from_json passes each stream and the format section to the
 * Read overloads, and these copy single keys with Take. GetBasicInfo builds on getInfo and keeps
 * three texts of the format section. Absent keys leave the defaults in place, while a stream or
 * format section of the wrong kind raises a JSON exception.
 */
#include "sdk/ability/ffmpeg.h"

#include "common/tvlerrors/codes.h"
#include "sdk/restclient/client.h"

namespace tvl::sdk::ability {
namespace {

template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  // A null counts as absent, so out keeps its default. A value of another type, such as a number
  // where text is expected, makes get_to throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

void Read(const nlohmann::json& j, StreamTags& t) {
  // Tags are optional extras: anything but an object is ignored, where a malformed stream throws.
  if (!j.is_object()) return;
  Take(j, "language", t.Language);
  Take(j, "handler_name", t.HandlerName);
  Take(j, "vendor_id", t.VendorID);
}

void Read(const nlohmann::json& j, Stream& s) {
  // 302 is the id the JSON library itself uses for a type mismatch, so this looks like the errors
  // get_to throws.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "stream is not an object", &j);
  Take(j, "index", s.Index);
  Take(j, "codec_name", s.CodecName);
  Take(j, "codec_long_name", s.CodecLongName);
  Take(j, "profile", s.Profile);
  Take(j, "codec_type", s.CodecType);
  Take(j, "codec_tag_string", s.CodecTagString);
  Take(j, "codec_tag", s.CodecTag);
  Take(j, "width", s.Width);
  Take(j, "height", s.Height);
  Take(j, "coded_width", s.CodedWidth);
  Take(j, "coded_height", s.CodedHeight);
  Take(j, "has_b_frames", s.HasBFrames);
  Take(j, "level", s.Level);
  Take(j, "refs", s.Refs);
  Take(j, "pix_fmt", s.PixFmt);
  Take(j, "id", s.ID);
  // Kept as text because ffprobe writes rates as fractions, such as "30000/1001".
  Take(j, "r_frame_rate", s.RFrameRate);
  Take(j, "avg_frame_rate", s.AvgFrameRate);
  Take(j, "time_base", s.TimeBase);
  Take(j, "start_pts", s.StartPts);
  Take(j, "start_time", s.StartTime);
  Take(j, "duration_ts", s.DurationTs);
  Take(j, "duration", s.Duration);
  Take(j, "bit_rate", s.BitRate);
  Take(j, "nb_frames", s.NbFrames);
  Take(j, "sample_fmt", s.SampleFmt);
  Take(j, "sample_rate", s.SampleRate);
  Take(j, "channels", s.Channels);
  Take(j, "channel_layout", s.ChannelLayout);
  if (auto it = j.find("tags"); it != j.end()) Read(*it, s.Tags);
}

void Read(const nlohmann::json& j, Format& f) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "format is not an object", &j);
  Take(j, "nb_streams", f.NbStreams);
  Take(j, "nb_programs", f.NbPrograms);
  Take(j, "probe_score", f.ProbeScore);
  Take(j, "format_name", f.FormatName);
  Take(j, "format_long_name", f.FormatLongName);
  Take(j, "start_time", f.StartTime);
  Take(j, "duration", f.Duration);
  Take(j, "size", f.Size);
  Take(j, "bit_rate", f.BitRate);
  if (auto it = j.find("tags"); it != j.end() && it->is_object()) {
    Take(*it, "major_brand", f.Tags.MajorBrand);
    Take(*it, "minor_version", f.Tags.MinorVersion);
    Take(*it, "compatible_brands", f.Tags.CompatibleBrands);
    Take(*it, "encoder", f.Tags.Encoder);
    Take(*it, "description", f.Tags.Description);
  }
}

}  // namespace

void from_json(const nlohmann::json& j, FFProbeInfo& p) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "probe data is not an object", &j);
  // Clears what an earlier decode left, so a reused record does not mix two files.
  p = FFProbeInfo{};
  if (auto it = j.find("streams"); it != j.end() && it->is_array()) {
    // Each stream is filled in place at the end of the list; if one throws, p is left partly
    // filled.
    for (const auto& s : *it) Read(s, p.Streams.emplace_back());
  }
  // FormatInfo is set only for a format that is present and not null; GetBasicInfo tells the two
  // cases apart by that.
  if (auto it = j.find("format"); it != j.end() && !it->is_null()) Read(*it, p.FormatInfo.emplace());
}

void to_json(nlohmann::json& j, const FFmpegBasicInfo& b) {
  j = {{"duration", b.Duration}, {"size", b.Size}, {"bit_rate", b.BitRate}};
}

Result<FFProbeInfo> FFmpeg::getInfo(const dto::UserGroupNamespace& ugn, const std::string& ufi) const {
  // A gateway address ending in "/codec" gives "/codec/ffmpeg/info".
  auto r = restclient::GetRequest<FFProbeInfo>(ugn, gateway_addr_ + std::string(kFFmpegInfoRoute), {{"ufi", ufi}});
  if (r.Code != codes::kSuccess) return Err(r.Msg);
  // Success without data is an empty record, not an error.
  return r.Data.value_or(FFProbeInfo{});
}

Result<FFmpegBasicInfo> FFmpeg::GetBasicInfo(const dto::UserGroupNamespace& ugn, const std::string& ufi) const {
  auto info = getInfo(ugn, ufi);
  if (!info) return Err(info.error());
  if (!info->FormatInfo) return FFmpegBasicInfo{};
  return FFmpegBasicInfo{info->FormatInfo->Duration, info->FormatInfo->Size, info->FormatInfo->BitRate};
}

}  // namespace tvl::sdk::ability
