// The RTSP receiver: the address's normalisation, the probe and the main pipeline.
#include <fmt/format.h>

#include <cctype>
#include <map>

#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/pipeline.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/plugins.h"

namespace tvl::core::nvrplugins {
namespace {

// Turns a camera's configured RTSP address into a running receiving pipeline. Assemble stores the
// address from the JSON settings; StartReceiving then normalises a copy with FmtRtspURL, probes it
// through GetURIMediaInfo, caches the first video stream's codec in the camera context and starts
// the main pipeline. That cached codec is the link to the later stages: CachedVideoCodec reads it
// back and DepayChain maps it to pipeline elements, so it is there only once receiving has got
// past the probe.
struct RtspSettings {
  std::string RtspUrl;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("rtspUrl", &RtspSettings::RtspUrl));
  }
};

// Gives -1 for a character that is no hex digit, which Unescape tests before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded as a form value ("+" is a blank).
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" at the end fails here, while "%40" passes and
      // yields 4 * 16 + 0 = 64, the character "@".
      if (i + 2 >= s.size()) return Err(fmt::format("invalid URL escape \"{}\"", s.substr(i)));
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Err(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of each key of a URL query.
Result<std::map<std::string, std::string>> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this pair.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Err(std::string("invalid semicolon separator in query"));
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    if (!key) return Err(key.error());
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Err(value.error());
    // try_emplace leaves an existing key alone, so for "username=a&username=b" the value stays
    // "a".
    out.try_emplace(*key, *value);
  }
  return out;
}

// Percent-encodes everything but the unreserved characters, so a decoded "@", ":",
// "!" or blank cannot change the address or the pipeline around it.
std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// White space, a quote or "!": what could end the location or add elements.
bool HasLaunchSyntax(std::string_view s) {
  // The unsigned type matters: std::isspace is undefined for negative values, which plain char can
  // give for UTF-8 bytes.
  for (unsigned char c : s)
    if (std::isspace(c) || c == '"' || c == '\'' || c == '!' || c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Status ReceiverRtspPlugin::Assemble(std::string_view raw) {
  auto s = jsonrec::Parse<RtspSettings>(raw.empty() ? std::string_view("{}") : raw);
  if (!s) return Err(s.error());
  if (s->RtspUrl.empty()) return Err(std::string(kErrEmptyURI));
  RtspUrl = s->RtspUrl;
  return {};
}

Status ReceiverRtspPlugin::FmtRtspURL() {
  if (RtspUrl.empty()) return Err(std::string(kErrNoAddress));
  if (!RtspUrl.starts_with(kRtspScheme) || HasLaunchSyntax(RtspUrl)) return Err(std::string(kErrBadAddress));
  const std::string rest = RtspUrl.substr(kRtspScheme.size());
  const size_t q = rest.find('?');
  // An address with no query, or with a second "?", is kept exactly as configured and gets no
  // login from the query.
  if (q == std::string::npos || rest.find('?', q + 1) != std::string::npos) return {};
  auto query = ParseQuery(std::string_view(rest).substr(q + 1));
  if (!query) return Err(query.error());
  auto user = query->find("username");
  auto pass = query->find("password");
  std::string url;
  // Both values must be present and non-empty. After the scheme, "cam/1?username=u&password=a%40b"
  // becomes "u:a%40b@cam/1?username=u&password=a%40b": the password is decoded to "a@b" and
  // encoded again, and the query itself stays in place.
  if (user != query->end() && pass != query->end() && !user->second.empty() && !pass->second.empty()) {
    url = std::string(kRtspScheme) + EscapeUserInfo(user->second) + ":" + EscapeUserInfo(pass->second) + "@" + rest;
  } else {
    url = std::string(kRtspScheme) + rest;
  }
  // RtspUrl is replaced only after the composed address passes too, so a failed call leaves the
  // old value.
  if (HasLaunchSyntax(url)) return Err(std::string(kErrBadAddress));
  RtspUrl = std::move(url);
  return {};
}

Status ReceiverRtspPlugin::StartReceiving(const Ctx& ctx) {
  // The plugin is shared by every start of the record: each normalises its own copy.
  ReceiverRtspPlugin self = *this;
  if (auto s = self.FmtRtspURL(); !s) return s;
  auto info = GetURIMediaInfo(self.RtspUrl);
  if (!info) return Err(info.error());
  // Only supported codecs reach this list, so a source with audio alone, or with video in another
  // codec, ends here; the check also makes front() below valid.
  if (info->VideoStreams.empty()) return Err(std::string(kErrNoVideo));
  // Cached before the pipeline starts, because StartStoring takes the codec from the context and
  // not from the stream.
  if (auto s = nvrpkg::SetValueToCtx(ctx, nvrpkg::kCacheVideoCodec, info->VideoStreams.front().CodecName); !s)
    return s;
  // The address goes into the pipeline text unquoted, which is why FmtRtspURL must have rejected
  // blanks, quotes and "!" first.
  return nvrpkg::StartMainPipelineWithCMD(ctx, "rtspsrc location=" + self.RtspUrl);
}

std::string DepayChain(std::string_view codec) {
  if (codec == "h264") return "rtph264depay ! h264parse";
  if (codec == "hevc" || codec == "h265") return "rtph265depay ! h265parse";
  return "";
}

std::string CachedVideoCodec(const Ctx& ctx) {
  auto v = nvrpkg::GetValueFromCtx(ctx, nvrpkg::kCacheVideoCodec);
  if (!v || !*v) return "";
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so
  // that case also ends as an empty codec.
  const auto* s = std::any_cast<std::string>(&**v);
  return s ? *s : "";
}

bool SupportedCodec(std::string_view codec) {
  for (auto c : kSupportedCodecs)
    if (c == codec) return true;
  return false;
}

Result<osentity::MediaInfo> GetURIMediaInfo(std::string_view uri) {
  auto probe = nvrpkg::GetURIInfo(uri);
  if (!probe) return Err(probe.error());
  osentity::MediaInfo info;
  for (const auto& s : probe->Streams) {
    // Streams that are neither audio nor video are dropped as well, even when their codec is in
    // the list.
    if (!SupportedCodec(s.CodecName)) continue;
    if (s.CodecType == "audio") {
      osentity::AudioStream a;
      a.Index = s.Index;
      a.CodecName = s.CodecName;
      a.HandlerName = s.Tags.HandlerName;
      a.Language = s.Tags.Language;
      a.Title = s.Tags.Title;
      info.AudioStreams.push_back(std::move(a));
    } else if (s.CodecType == "video") {
      osentity::VideoStream v;
      v.CodecName = s.CodecName;
      v.HandlerName = s.Tags.HandlerName;
      v.OriginWidth = s.Width;
      v.OriginHeight = s.Height;
      info.VideoStreams.push_back(std::move(v));
    }
  }
  return info;
}

}  // namespace tvl::core::nvrplugins
