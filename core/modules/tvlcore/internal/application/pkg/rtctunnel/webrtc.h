// The WebRTC tunnel: a client signals through the core's routes under /tvl/webrtc,
// gets a peer connection of the core, and carries HTTP requests, websockets and TCP
// streams over its data channels (proxy.h).
//
//   auto& t = rtctunnel::Default();     // the process's tunnel, from the settings
//   app.POST("/tvl/webrtc/client/offer", [&](web::Context& c) { t.ClientOfferRequestV2(c); });
//
// Two generations of links: version 1 (`LinkedClient`: the client's offer answered
// on one peer connection plus an offer of the server's own on a second one) and
// version 2 (`LinkedConn`: one peer connection, answered or offered, with trickled
// client candidates). Every route answers HTTP 200 with "A00200" "ok" or "A00500" and
// its message; a version-1 offer that yields neither description is a failure.
//
// Peer connections are capped; one that is not connected within the connect limit,
// idle past the idle limit, or whose state becomes "failed" or "closed", is closed, leaves its link and gets
// the firewall ports it opened closed again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/network.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/proxy.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/stack.h"

namespace tvl::core::rtctunnel {

// The routes.
inline constexpr std::string_view kRouteOffer = "/tvl/webrtc/offer";
inline constexpr std::string_view kRouteAnswer = "/tvl/webrtc/answer";
inline constexpr std::string_view kRouteClientOffer = "/tvl/webrtc/client/offer";
inline constexpr std::string_view kRouteServerOffer = "/tvl/webrtc/server/offer";
inline constexpr std::string_view kRouteServerOfferReply = "/tvl/webrtc/server/offer/reply";
inline constexpr std::string_view kRouteCandidate = "/tvl/webrtc/candidate";

// The failure messages.
inline constexpr std::string_view kMsgParam = "参数错误";
inline constexpr std::string_view kMsgLinkExists = "已经存在链接";
inline constexpr std::string_view kMsgNoLink = "不存在链接";
inline constexpr std::string_view kMsgAnswer = "Answer错误";
inline constexpr std::string_view kMsgLinkFailed = "链接失败";
inline constexpr std::string_view kMsgCandidate = "添加信令失败";

// The settings (their environment names in TunnelSettings::FromEnv).
struct TunnelSettings {
  // The makers' STUN server ("stun:" host ":" port, with a user and a credential);
  // no host: none. With a credential it serves as a TURN server too.
  std::string relay_host;
  int relay_port = 43478;
  std::string relay_user = "admin";
  std::string relay_credential;
  std::vector<std::string> public_stun;      // "host:port" each
  std::vector<std::string> local_addresses;  // ICE only on these; empty: every interface
  size_t max_peers = 32;                     // live peer connections at once
  std::chrono::milliseconds gather_timeout{10000};
  std::chrono::milliseconds connect_timeout{60000};
  // A connected peer connection without a message or a new channel for this long is
  // closed: the stack does not notice a peer that vanished without a word.
  std::chrono::milliseconds idle_timeout{600000};
  ProxySettings proxy;
  // The firewall (default: the OS service's port routes).
  std::function<Status(const std::vector<osentity::PortsReqEntity>&)> allow_ports;
  std::function<Status(const std::vector<int64_t>&)> disable_ports;

  // From the environment; a set but unreadable value is an error naming it.
  static Result<TunnelSettings> FromEnv();
  StackConfig Stack() const;
};

class WebRTC {
 public:
  explicit WebRTC(TunnelSettings s);
  ~WebRTC();  // closes every peer connection
  WebRTC(const WebRTC&) = delete;
  WebRTC& operator=(const WebRTC&) = delete;

  // The six handlers.
  void ClientOfferRequest(web::Context& ctx);
  void ClientAnswerResponse(web::Context& ctx);
  void ClientOfferRequestV2(web::Context& ctx);
  void RequestServerOffer(web::Context& ctx);
  void ClientAnswerResponseV2(web::Context& ctx);
  void AddCandidate(web::Context& ctx);

  // What the tables hold now.
  size_t LinkedClients() const;
  size_t LinkedConns() const;
  bool HasLinkedConn(const std::string& biz_uuid) const;
  size_t LivePeers() const;
  // Closes every peer connection and empties both tables.
  void CloseAll();

  struct State;  // shared with the stack's handlers, which may outlive a call

 private:
  std::shared_ptr<State> st_;
};

// The process's tunnel, made from the settings on first use (an unreadable setting
// is logged and its default used).
WebRTC& Default();

}  // namespace tvl::core::rtctunnel
