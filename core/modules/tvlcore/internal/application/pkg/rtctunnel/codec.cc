/*
 * Turns JSON into compressed Base64 text and back, and picks checked fields out of the result.
 * SDPEncode runs a value through Zip and Base64; SDPDecode goes the other way and checks the
 * nesting depth between Unzip and the parser. The description and candidate decoders build on
 * SDPDecode and read their text members through TextMember, as ReadRecord does for plain JSON. The
 * first step that fails while decoding ends the call with its error.
 */
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/codec.h"

#include <zlib.h>

#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "common/natsasync/base64.h"
#include "common/sutils/json_depth.h"

namespace tvl::core::rtctunnel {

Status Zip(std::string_view data, std::string& out) {
  z_stream zs{};
  // 15 is the largest window; the added 16 selects a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err("gzip: init failed");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  // The first pass takes in the data, the second pushes out what deflate still holds, up to a byte
  // boundary, and the third writes the last block and the trailer.
  for (int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH}) {
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      // Z_BUF_ERROR is let through: it only says that this call had nothing to do, as when the
      // call before filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return Err("gzip: deflate failed");
      }
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return Ok();
}

Result<std::string> Unzip(std::string_view gz, size_t limit) {
  if (gz.size() < 2 || static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b) {
    return Err("gzip: invalid header");
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Err("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The output buffer has room at each call, so Z_BUF_ERROR means that the input ran out before
    // the stream's end.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Err(rc == Z_BUF_ERROR ? "gzip: unexpected EOF" : "gzip: invalid data");
    }
    size_t n = sizeof buf - zs.avail_out;
    // Checked before appending, so out never grows past the limit. With a limit of 1048576, 64
    // full buffers of 16384 bytes pass and one more byte fails.
    if (out.size() + n > limit) {
      inflateEnd(&zs);
      return Err(fmt::format("gzip: content larger than {} bytes", limit));
    }
    out.append(buf, n);
  }
  inflateEnd(&zs);
  return out;
}

Result<std::string> SDPEncode(const nlohmann::json& value) {
  std::string gz;
  // dump throws when a string in value is not valid UTF-8; a failure in Zip comes back as an
  // error.
  if (auto s = Zip(value.dump(), gz); !s) return std::unexpected(s.error());
  return natsasync::Base64Encode(gz);
}

Result<nlohmann::json> SDPDecode(std::string_view text) {
  auto gz = natsasync::Base64Decode(text);
  if (!gz) return Err("illegal base64 data");
  auto raw = Unzip(*gz, kMaxSignalBytes);
  if (!raw) return std::unexpected(raw.error());
  if (!sutils::JSONDepthWithin(*raw)) return Err(fmt::format("JSON nested deeper than {} levels", sutils::kMaxJSONDepth));
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return Err("invalid JSON");
  return j;
}

namespace {

// Absent and null both give an empty text, so callers cannot tell them apart. They check for an
// object first, as find on an array would make each key look absent.
Result<std::string> TextMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(fmt::format("\"{}\" is not text", key));
  return it->get<std::string>();
}

}  // namespace

Result<SessionDescription> DecodeDescription(std::string_view text) {
  auto j = SDPDecode(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return Err("session description is not an object");
  auto type = TextMember(*j, "type");
  auto sdp = TextMember(*j, "sdp");
  if (!type) return std::unexpected(type.error());
  if (!sdp) return std::unexpected(sdp.error());
  if (*type != "offer" && *type != "answer") return Err(fmt::format("unknown description type \"{}\"", *type));
  if (sdp->empty()) return Err("empty sdp");
  return SessionDescription{*type, *sdp};
}

Result<std::string> EncodeDescription(const SessionDescription& d) {
  return SDPEncode(nlohmann::json{{"type", d.type}, {"sdp", d.sdp}});
}

Result<IceCandidate> DecodeCandidate(std::string_view text) {
  auto j = SDPDecode(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return Err("candidate is not an object");
  IceCandidate c;
  auto cand = TextMember(*j, "candidate");
  auto mid = TextMember(*j, "sdpMid");
  auto ufrag = TextMember(*j, "usernameFragment");
  if (!cand) return std::unexpected(cand.error());
  if (!mid) return std::unexpected(mid.error());
  if (!ufrag) return std::unexpected(ufrag.error());
  c.candidate = *cand;
  c.sdpMid = *mid;
  c.usernameFragment = *ufrag;
  if (auto it = j->find("sdpMLineIndex"); it != j->end() && !it->is_null()) {
    // The range is tested on 64 bits before narrowing: 4294967296 is refused, where a cut to int
    // would give 0. Negative numbers and fractions do not count as unsigned.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535) return Err("\"sdpMLineIndex\" is not a line index");
    c.sdpMLineIndex = it->get<int>();
  }
  return c;
}

std::string ToString(const IceCandidate& c) {
  return fmt::format("{{candidate:{} sdpMid:{} sdpMLineIndex:{} usernameFragment:{}}}", c.candidate, c.sdpMid,
                     c.sdpMLineIndex, c.usernameFragment);
}

Result<std::map<std::string, std::string>> ReadRecord(std::string_view body,
                                                      const std::vector<std::string_view>& keys) {
  if (!sutils::JSONDepthWithin(body)) return Err(fmt::format("JSON nested deeper than {} levels", sutils::kMaxJSONDepth));
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Err("invalid JSON");
  if (!j.is_object()) return Err("not an object");
  std::map<std::string, std::string> out;
  for (auto k : keys) {
    // A string_view need not end in a zero byte, so the key is copied for c_str. Each listed key
    // gets an entry in out, empty when absent.
    auto v = TextMember(j, std::string(k).c_str());
    if (!v) return std::unexpected(v.error());
    out[std::string(k)] = *v;
  }
  return out;
}

bool ParseFlag(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

int RelatedPort(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string tok;
  while (in >> tok) {
    if (tok != "rport") continue;
    if (!(in >> tok)) return 0;
    int port = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), port);
    // The whole word has to be a number: "50000" gives 50000, while "80x" stops from_chars early
    // and gives 0, as does the out-of-range 70000.
    if (ec != std::errc() || p != tok.data() + tok.size() || port < 0 || port > 65535) return 0;
    return port;
  }
  return 0;
}

}  // namespace tvl::core::rtctunnel
