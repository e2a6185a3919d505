// The text form in which the tunnel's session descriptions and ICE candidates travel
// (Base64 of a gzip stream of their JSON), the gzip helpers that the data channels'
// frames use too, and the signalling records of the six routes.
//
//   auto text = SDPEncode(nlohmann::json{{"type", "offer"}, {"sdp", sdp}});
//   auto back = SDPDecode(*text);          // the JSON object again
//
// Every decompression is bounded: a stream that inflates past its limit is an error,
// whatever its compressed size.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::core::rtctunnel {

// Upper bound of what one signalling text may inflate to.
inline constexpr size_t kMaxSignalBytes = 1u << 20;
// Upper bound of one inflated frame of a data channel (request and reply heads,
// websocket messages).
inline constexpr size_t kMaxFrameBytes = 8u << 20;

// Appends the gzip stream of `data` to `out`: default level; written, flushed (an
// empty sync-flush block) and then finished.
Status Zip(std::string_view data, std::string& out);

// The whole decompressed content of one gzip stream; an error for a broken or
// truncated stream, or one whose content exceeds `limit` bytes.
Result<std::string> Unzip(std::string_view gz, size_t limit);

// JSON, then gzip, then standard Base64 with "=" padding.
Result<std::string> SDPEncode(const nlohmann::json& value);
// Base64, then gunzip (at most kMaxSignalBytes), then JSON. Errors name the step.
Result<nlohmann::json> SDPDecode(std::string_view text);

// A session description (RTCSessionDescriptionInit): "type" "offer" or "answer" and
// "sdp". Decoding refuses anything else.
struct SessionDescription {
  std::string type;
  std::string sdp;
};
Result<SessionDescription> DecodeDescription(std::string_view text);
Result<std::string> EncodeDescription(const SessionDescription& d);

// An ICE candidate (RTCIceCandidateInit).
struct IceCandidate {
  std::string candidate;
  std::string sdpMid;       // "" when absent
  int sdpMLineIndex = -1;   // -1 when absent
  std::string usernameFragment;
};
Result<IceCandidate> DecodeCandidate(std::string_view text);
std::string ToString(const IceCandidate& c);  // the members with their names, for logs

// Reads a signalling record: a JSON object whose listed keys, where present, hold
// text (null reads as empty); other keys are ignored. Anything else is an error
// (the routes answer it "参数错误").
Result<std::map<std::string, std::string>> ReadRecord(std::string_view body, const std::vector<std::string_view>& keys);

// The query flag "isTarvelle": true for "1", "t", "T", "true", "TRUE" and "True".
bool ParseFlag(std::string_view v);

// The related port of a candidate line ("... raddr <ip> rport <port>"); 0 when absent.
int RelatedPort(std::string_view candidate_line);

}  // namespace tvl::core::rtctunnel
