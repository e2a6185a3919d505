// What happens on a data channel that the remote peer of a tunnel opens: it carries
// one proxied exchange. The peer's first frame is the request head (JSON, gzip,
// ended by a message that begins with "\n"); its "proxyMode" picks the proxy:
//   0 HTTP: one request to the core's marked listener (never local), the reply head
//     as a frame, the body as raw messages, then the message "0\r\n\r\n";
//   1 WS:   one websocket to the same marked listener; the handshake reply head as a
//     frame, then each websocket message as a frame towards the peer and each frame
//     of the peer as a message upstream (text, or binary when it is not UTF-8); the
//     end of either side ends the other, and so does a frame larger than the peer
//     takes in one message;
//   2 TCP:  a raw stream to a port of the allow-list on 127.0.0.1 (never a local
//     service port), closed after 10 s without a read in either direction;
//   other:  nothing (the channel stays open).
// Every proxy closes both of its sides when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/codec.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/stack.h"

namespace tvl::core::rtctunnel {

inline constexpr size_t kReadBufferSize = 32 * 1024;
inline constexpr uint64_t kMaxBufferedAmount = 1024 * 1024;
inline constexpr std::string_view kBodyEnd = "0\r\n\r\n";
// Largest websocket message taken from the local server (one frame towards the peer).
inline constexpr size_t kMaxWsMessage = kMaxFrameBytes;

enum ProxyMode : int64_t { kModeHTTP = 0, kModeWS = 1, kModeTCP = 2 };
std::string_view ProxyModeText(int64_t mode);  // "HTTP", "WS", "TCP", "Unknown"

// Ports that TCP mode never reaches, whatever the allow-list says: the local
// service ports and the core's own listeners.
const std::set<int>& DeniedTCPPorts();

struct ProxySettings {
  std::string http_host = "127.0.0.1";  // the core's marked (relayed) listener
  int http_port = 40101;
  std::chrono::milliseconds http_timeout{60000};  // limit of each read of the local call
                                                  // (and of each websocket write)
  std::chrono::milliseconds ws_handshake{45000};  // connecting and the websocket handshake
  std::set<int> tcp_ports;                        // TCP mode's allow-list
  std::chrono::milliseconds tcp_idle{10000};
  std::chrono::milliseconds tcp_first{30000};
};

// The request head.
struct TvlRequest {
  int64_t proxyMode = 0;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  int64_t proxyPort = 0;
};

// Registers the open and close handling of a channel the remote peer opened; the
// exchange runs on a thread of its own once the channel is open.
void AddDataChannelHandler(std::shared_ptr<Channel> ch, std::shared_ptr<const ProxySettings> s);

// Reads the head and runs its proxy.
Status DoProxy(const std::shared_ptr<Channel>& ch, const ProxySettings& s);

// One compressed frame: messages of at most 32 KiB until a message that begins with
// "\n" (or an empty one), inflated as one gzip stream (bounded).
Result<std::string> ReadBytesUnGzip(Channel& ch);
// Writes a frame: gzip of `content` and "\n", as one message.
Status WriteFrame(Channel& ch, std::string_view content);
// The reply head {"statusCode","headers"} as one frame.
Status SendRespInfos(int status, const std::map<std::string, std::string>& headers, Channel& ch);

// The canonical form of a header name ("content-type" -> "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tvl::core::rtctunnel
