// Media records: `ffprobe` output, the system's media summary with its scaled levels,
// and playback requests and running playbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// Output sizes are aligned to these steps; without a level the bit rate is 4 Mbit/s.
inline constexpr int64_t kVideoWidthAlign = 256;
// A height of 1080 is no multiple of 16 and becomes 1088, while 720 stays as it is.
inline constexpr int64_t kVideoHeightAlign = 16;
// This is 4 * 1024 * 1024, so slightly more than four million bits per second. It applies only
// when the level index is outside ScaleList; a valid level supplies its own MaxBps.
inline constexpr int64_t kDefaultVideoBps = 4194304;

// The disposition flags of one ffprobe stream. ffprobe writes them as the numbers 0 and 1 rather
// than JSON booleans, hence the integer fields.
struct StreamDisposition {
  int64_t Default = 0;
  int64_t Dub = 0;
  int64_t Original = 0;
  int64_t Comment = 0;
  int64_t Lyrics = 0;
  int64_t Karaoke = 0;
  int64_t Forced = 0;
  int64_t HearingImpaired = 0;
  int64_t VisualImpaired = 0;
  int64_t CleanEffects = 0;
  int64_t AttachedPic = 0;
  int64_t TimedThumbnails = 0;
  int64_t Captions = 0;
  int64_t Descriptions = 0;
  int64_t Metadata = 0;
  int64_t Dependent = 0;
  int64_t StillImage = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = StreamDisposition;
    // The strings are ffprobe's own snake_case keys. A member can be renamed freely, but a changed
    // string no longer matches the probe output.
    return std::make_tuple(F("default", &T::Default),
                           F("dub", &T::Dub),
                           F("original", &T::Original),
                           F("comment", &T::Comment),
                           F("lyrics", &T::Lyrics),
                           F("karaoke", &T::Karaoke),
                           F("forced", &T::Forced),
                           F("hearing_impaired", &T::HearingImpaired),
                           F("visual_impaired", &T::VisualImpaired),
                           F("clean_effects", &T::CleanEffects),
                           F("attached_pic", &T::AttachedPic),
                           F("timed_thumbnails", &T::TimedThumbnails),
                           F("captions", &T::Captions),
                           F("descriptions", &T::Descriptions),
                           F("metadata", &T::Metadata),
                           F("dependent", &T::Dependent),
                           F("still_image", &T::StillImage));
  }
};

// Text tags that a stream carries in its container. They are set by whatever wrote the media file,
// so their presence and content vary from file to file.
struct StreamTags {
  // Rotation as text, unlike the numeric StreamSideData::Rotation and VideoStream::Rotate; it
  // needs parsing before it can be compared with either.
  std::string Rotate;
  std::string Language;
  std::string Title;
  std::string HandlerName;
  std::string VendorID;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = StreamTags;
    return std::make_tuple(O("rotate", &T::Rotate),
                           F("language", &T::Language),
                           F("title", &T::Title),
                           F("handler_name", &T::HandlerName),
                           F("vendor_id", &T::VendorID));
  }
};

// One entry of a stream's side data list. The entries differ by type, and the matrix and rotation
// belong to display matrix entries, so SideDataType tells whether the other two fields mean
// anything.
struct StreamSideData {
  std::string SideDataType;
  std::string DisplayMatrix;
  // Degrees, possibly negative: ffprobe can report a quarter turn as -90 as well as 90.
  int64_t Rotation = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = StreamSideData;
    return std::make_tuple(O("side_data_type", &T::SideDataType),
                           O("displaymatrix", &T::DisplayMatrix),
                           O("rotation", &T::Rotation));
  }
};

// One stream of `ffprobe -show_streams` (keys as ffprobe writes them).
struct Stream {
  // Position among all streams of the file, not among those of the same type: in a file with one
  // video stream followed by two audio streams, the second audio stream has index 2.
  int64_t Index = 0;
  std::string CodecName;
  std::string CodecLongName;
  std::string Profile;
  // "video", "audio", "subtitle" and so on. It decides which of the other fields are meaningful:
  // the picture fields apply to video, the sample and channel fields to audio, and those that do
  // not apply keep their defaults.
  std::string CodecType;
  std::string CodecTagString;
  std::string CodecTag;
  int64_t Width = 0;
  int64_t Height = 0;
  // The size the codec stores, which can exceed Width and Height because of block padding: 1080
  // visible lines are often coded as 1088.
  int64_t CodedWidth = 0;
  int64_t CodedHeight = 0;
  int64_t ClosedCaptions = 0;
  int64_t FilmGrain = 0;
  // A count of frames the decoder may have to reorder, not a yes/no flag, so values above 1 are
  // normal.
  int64_t HasBFrames = 0;
  std::string PixFmt;
  // The codec's conformance level as a number, for example 41 for H.264 level 4.1. It is unrelated
  // to VideoScale::Level.
  int64_t Level = 0;
  std::string ChromaLocation;
  std::string FieldOrder;
  int64_t Refs = 0;
  // ffprobe writes this as the text "true" or "false", so it must be compared as a string; a
  // non-empty value does not by itself mean true.
  std::string IsAvc;
  std::string NalLengthSize;
  std::string ID;
  // A fraction kept as text, such as "30000/1001" for about 29.97 frames per second. ffprobe
  // writes "0/0" where no rate applies, as for audio, so check the denominator before dividing.
  std::string RFrameRate;
  std::string AvgFrameRate;
  // The length of one tick in seconds, as a fraction in text. StartPts and DurationTs count these
  // ticks: with "1/90000", a DurationTs of 900000 is 10 seconds.
  std::string TimeBase;
  int64_t StartPts = 0;
  // Seconds as decimal text, the same moment that StartPts gives in ticks.
  std::string StartTime;
  int64_t DurationTs = 0;
  // Seconds as decimal text, whereas DurationTs holds ticks; the two numbers must not be mixed.
  std::string Duration;
  // Bits per second as decimal text. It stays empty when the probe output has no rate for the
  // stream, so a parser has to accept an empty string.
  std::string BitRate;
  std::string BitsPerRawSample;
  // A frame count as text; containers that do not store a count leave it out of the probe output.
  std::string NbFrames;
  int64_t ExtradataSize = 0;
  StreamDisposition Disposition;
  StreamTags Tags;
  std::vector<StreamSideData> SideDataList;
  std::string SampleFmt;
  // Hertz as text, for example "48000", although Channels beside it is a number; this follows the
  // JSON types that ffprobe uses.
  std::string SampleRate;
  int64_t Channels = 0;
  std::string ChannelLayout;
  int64_t BitsPerSample = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = Stream;
    // The entries listed with O include the keys that only some stream types have, such as width
    // for video or sample_fmt for audio. When adding a key, choose between O and F with that in
    // mind.
    return std::make_tuple(F("index", &T::Index),
                           F("codec_name", &T::CodecName),
                           F("codec_long_name", &T::CodecLongName),
                           F("profile", &T::Profile),
                           F("codec_type", &T::CodecType),
                           F("codec_tag_string", &T::CodecTagString),
                           F("codec_tag", &T::CodecTag),
                           O("width", &T::Width),
                           O("height", &T::Height),
                           O("coded_width", &T::CodedWidth),
                           O("coded_height", &T::CodedHeight),
                           O("closed_captions", &T::ClosedCaptions),
                           O("film_grain", &T::FilmGrain),
                           O("has_b_frames", &T::HasBFrames),
                           O("pix_fmt", &T::PixFmt),
                           O("level", &T::Level),
                           O("chroma_location", &T::ChromaLocation),
                           O("field_order", &T::FieldOrder),
                           O("refs", &T::Refs),
                           O("is_avc", &T::IsAvc),
                           O("nal_length_size", &T::NalLengthSize),
                           F("id", &T::ID),
                           F("r_frame_rate", &T::RFrameRate),
                           F("avg_frame_rate", &T::AvgFrameRate),
                           F("time_base", &T::TimeBase),
                           F("start_pts", &T::StartPts),
                           F("start_time", &T::StartTime),
                           F("duration_ts", &T::DurationTs),
                           F("duration", &T::Duration),
                           F("bit_rate", &T::BitRate),
                           O("bits_per_raw_sample", &T::BitsPerRawSample),
                           F("nb_frames", &T::NbFrames),
                           F("extradata_size", &T::ExtradataSize),
                           F("disposition", &T::Disposition),
                           F("tags", &T::Tags),
                           O("side_data_list", &T::SideDataList),
                           O("sample_fmt", &T::SampleFmt),
                           O("sample_rate", &T::SampleRate),
                           O("channels", &T::Channels),
                           O("channel_layout", &T::ChannelLayout),
                           O("bits_per_sample", &T::BitsPerSample));
  }
};

// Tags of the container as a whole. The brand and version keys are typical of the MP4/MOV family,
// so for other containers these fields usually stay empty.
struct FormatTags {
  std::string MajorBrand;
  std::string MinorVersion;
  std::string CompatibleBrands;
  std::string Encoder;
  std::string Description;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FormatTags;
    return std::make_tuple(F("major_brand", &T::MajorBrand),
                           F("minor_version", &T::MinorVersion),
                           F("compatible_brands", &T::CompatibleBrands),
                           F("encoder", &T::Encoder),
                           F("description", &T::Description));
  }
};

// The container-level part of the probe result. Times, size and bit rate are decimal text as in
// Stream, while the counts and the score are numbers.
struct Format {
  std::string Filename;
  int64_t NbStreams = 0;
  int64_t NbPrograms = 0;
  std::string FormatName;
  std::string FormatLongName;
  std::string StartTime;
  std::string Duration;
  // The file size in bytes, as text; convert it to a 64-bit integer, since media files often
  // exceed 4 GiB.
  std::string Size;
  std::string BitRate;
  // How sure the format detection is, up to 100; a low score means that FormatName may be a guess.
  int64_t ProbeScore = 0;
  FormatTags Tags;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = Format;
    return std::make_tuple(F("filename", &T::Filename),
                           F("nb_streams", &T::NbStreams),
                           F("nb_programs", &T::NbPrograms),
                           F("format_name", &T::FormatName),
                           F("format_long_name", &T::FormatLongName),
                           F("start_time", &T::StartTime),
                           F("duration", &T::Duration),
                           F("size", &T::Size),
                           F("bit_rate", &T::BitRate),
                           F("probe_score", &T::ProbeScore),
                           F("tags", &T::Tags));
  }
};

// The root object of the probe's JSON output, holding the per-stream entries and the container
// entry. It keeps ffprobe's keys and types, unlike MediaInfo further down, which uses camelCase
// keys and separate lists by stream type.
struct FFProbeInfo {
  std::vector<Stream> Streams;
  // Empty when no container entry was read, which differs from a Format whose fields are all
  // blank; test it before use.
  std::optional<Format> FormatInfo;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FFProbeInfo;
    return std::make_tuple(F("streams", &T::Streams),
                           F("format", &T::FormatInfo));
  }
};

// One output level of a video stream. VideoStream::GetWidthAndHeight takes only Height and MaxBps
// from it and derives the width from the source's aspect ratio.
struct VideoScale {
  // Not used for lookup: GetWidthAndHeight picks a level by its position in ScaleList, which need
  // not equal this number.
  int64_t Level = 0;
  int64_t Resolution = 0;
  // GetWidthAndHeight ignores this value, so the width it returns can differ from the one here.
  int64_t Width = 0;
  // The target height before alignment. It is not capped at the source height, so a 1080 level on
  // a 720-line source yields 1088 lines.
  int64_t Height = 0;
  bool Cached = false;
  // Bits per second, returned unchanged for a valid level; a 0 here is passed on as 0 and not
  // replaced by kDefaultVideoBps.
  int64_t MaxBps = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = VideoScale;
    return std::make_tuple(F("level", &T::Level),
                           F("resolution", &T::Resolution),
                           F("width", &T::Width),
                           F("height", &T::Height),
                           F("cached", &T::Cached),
                           F("maxBps", &T::MaxBps));
  }
};

// A video stream in the media summary, with the levels it can be scaled to. The size calculation
// reads only the origin size and ScaleList.
struct VideoStream {
  int64_t Index = 0;
  int64_t OriginIndex = 0;
  std::string ID;
  std::string CodecName;
  // GetWidthAndHeight does not apply the rotation: a 1920x1080 stream with a quarter turn still
  // gets a landscape size.
  int64_t Rotate = 0;
  std::string HandlerName;
  int64_t OriginWidth = 0;
  // With 0 or less the aspect ratio is unknown, and a level then changes the height but keeps
  // OriginWidth, aligned to 256.
  int64_t OriginHeight = 0;
  // The index given to GetWidthAndHeight is a position in this list, so reordering it changes what
  // an index means. With an empty list every index gives the aligned origin size and the default
  // bit rate.
  std::vector<VideoScale> ScaleList;
  // The encoder's output size and bit rate for level index i: see media.cc.
  // Returns {width, height, bit rate}.
  std::tuple<int64_t, int64_t, int64_t> GetWidthAndHeight(int64_t i) const;
  // `value` rounded up to a multiple of `step`; a step of 0 or less returns the value.
  static int64_t AlignUp(int64_t value, int64_t step);
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = VideoStream;
    return std::make_tuple(F("index", &T::Index),
                           F("originIndex", &T::OriginIndex),
                           F("id", &T::ID),
                           F("codecName", &T::CodecName),
                           F("rotate", &T::Rotate),
                           F("handlerName", &T::HandlerName),
                           F("originWidth", &T::OriginWidth),
                           F("originHeight", &T::OriginHeight),
                           F("scaleList", &T::ScaleList));
  }
};

// An audio stream in the media summary. Channels is a number and ChannelLayout its textual form,
// as in the probe's Stream.
struct AudioStream {
  int64_t Index = 0;
  int64_t OriginIndex = 0;
  std::string ID;
  std::string CodecName;
  int64_t Channels = 0;
  std::string ChannelLayout;
  std::string HandlerName;
  std::string Language;
  std::string Title;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AudioStream;
    return std::make_tuple(F("index", &T::Index),
                           F("originIndex", &T::OriginIndex),
                           F("id", &T::ID),
                           F("codecName", &T::CodecName),
                           F("channels", &T::Channels),
                           F("channelLayout", &T::ChannelLayout),
                           F("handlerName", &T::HandlerName),
                           F("language", &T::Language),
                           F("title", &T::Title));
  }
};

// A subtitle stream in the media summary; it has the same naming and language fields as
// AudioStream but no channel data.
struct SubtitleStream {
  int64_t Index = 0;
  int64_t OriginIndex = 0;
  std::string ID;
  std::string CodecName;
  std::string HandlerName;
  std::string Language;
  std::string Title;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SubtitleStream;
    return std::make_tuple(F("index", &T::Index),
                           F("originIndex", &T::OriginIndex),
                           F("id", &T::ID),
                           F("codecName", &T::CodecName),
                           F("handlerName", &T::HandlerName),
                           F("language", &T::Language),
                           F("title", &T::Title));
  }
};

// The summary of one media file, with its streams split by type. An index into one of the lists is
// therefore not the same as ffprobe's index over the whole file.
struct MediaInfo {
  std::string FileName;
  std::string FormatName;
  // Text like Format::Duration, so it has to be parsed before any arithmetic.
  std::string Duration;
  std::vector<VideoStream> VideoStreams;
  std::vector<AudioStream> AudioStreams;
  std::vector<SubtitleStream> SubtitleStreams;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = MediaInfo;
    return std::make_tuple(F("fileName", &T::FileName),
                           F("formatName", &T::FormatName),
                           F("duration", &T::Duration),
                           F("videoStreams", &T::VideoStreams),
                           F("audioStreams", &T::AudioStreams),
                           F("subtitleStreams", &T::SubtitleStreams));
  }
};

// A playback request: which file, and which of its video streams, levels and audio streams to
// play. The three selectors start at 0, so a default-built request cannot be told from one that
// asks for index 0.
struct PlayParam {
  std::optional<UserGroupNamespace> UGN;
  std::string UFI;
  int64_t VideoStreamIndex = 0;
  int64_t VideoLevel = 0;
  int64_t AudioStreamIndex = 0;
  // Free-form JSON. Untouched it is JSON null, not an empty object, so check its type before
  // looking up keys.
  nlohmann::json ExtParams;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PlayParam;
    // The two stream selectors are called "videoStream" and "audioStream" in JSON, without the
    // Index of the member names.
    return std::make_tuple(F("ugn", &T::UGN),
                           F("ufi", &T::UFI),
                           F("videoStream", &T::VideoStreamIndex),
                           F("videoLevel", &T::VideoLevel),
                           F("audioStream", &T::AudioStreamIndex),
                           O("extParams", &T::ExtParams));
  }
};

// A running playback. Its key from String() uses only the triple and DeviceID, so two entities
// with different UUIDs but the same owner, namespace and device share one key.
struct PlayerEntity {
  std::string UUID;
  // Held by value, unlike the optional in PlayParam, because String() reads it without a presence
  // check.
  UserGroupNamespace UGN;
  std::string DeviceID;
  std::string MountPoint;
  std::string RemoteURI;
  std::vector<std::string> LocalURI;
  // Absent from JsonFields, so it stays in the process and is lost when an entity goes through
  // JSON.
  std::string Pipeline;
  // The playback key: owner of the triple, "-", namespace, "-", device id.
  std::string String() const;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PlayerEntity;
    // "localURI" is a list despite its singular name, while "remoteURI" is a single string.
    return std::make_tuple(F("uuid", &T::UUID),
                           F("ugn", &T::UGN),
                           F("deviceId", &T::DeviceID),
                           F("mountPoint", &T::MountPoint),
                           F("remoteURI", &T::RemoteURI),
                           F("localURI", &T::LocalURI));
  }
};

}  // namespace tvl::osentity
