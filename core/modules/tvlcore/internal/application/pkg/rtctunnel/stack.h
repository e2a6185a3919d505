// The WebRTC stack the tunnel asks for its peer connections: one GStreamer webrtcbin
// (with libnice for ICE) per peer connection, each in a pipeline of its own, and its
// data channels handed over "detached", as message-oriented streams.
//
//   auto pc = PeerConnection::Create(config);          // error: no webrtcbin here
//   (*pc)->OnDataChannel([](std::shared_ptr<Channel> ch) { ... });
//   (*pc)->SetRemoteDescription({"offer", sdp});
//   auto answer = (*pc)->CreateAnswer();
//   (*pc)->SetLocalDescription(*answer);
//   (*pc)->WaitGathered(10s);
//   auto local = (*pc)->LocalDescription();            // every local candidate in it
//
// The stack calls the handlers on its own threads; a handler must not block for long
// and must not call Close. Close (any other thread) stops the pipeline, closes every
// channel of the peer connection and wakes whoever waits on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/codec.h"

namespace tvl::core::rtctunnel {

struct StackConfig {
  std::string stun_server;                   // "stun://host:port"; "" for none
  std::vector<std::string> turn_servers;     // "turn://user:credential@host:port"
  std::vector<std::string> local_addresses;  // ICE gathers only on these; empty: every interface
};

enum class PcState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view StateName(PcState s);

// One data channel, detached: Read returns one whole message, Write sends one binary
// message. Thread-safe; reads are meant for one reader at a time.
class Channel {
 public:
  struct Impl;
  explicit Channel(std::shared_ptr<Impl> impl);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string Label() const;
  // The next message (text and binary alike), waiting for it. Messages that arrived
  // before the channel closed are still handed out; after them every read fails.
  Result<std::string> Read();
  // Sends one binary message; fails once the channel is closed.
  Status Write(std::string_view msg);
  // Closes the channel (idempotent) once what was written has gone out (at most
  // 5 s); wakes every waiting reader and writer.
  void Close();
  bool Closed() const;
  // Bytes handed to the channel and not yet sent on.
  uint64_t BufferedAmount() const;
  // The one-slot wake-up queue: waits for a buffered-amount-low signal for at most
  // `limit`; false once the channel is closed.
  bool WaitSendMore(std::chrono::milliseconds limit);
  // Runs `f` once when the channel is open (at once, on a thread of its own, when it
  // already is).
  void OnOpen(std::function<void()> f);
  // Runs `f` once when the channel closes.
  void OnClose(std::function<void()> f);

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerConnection {
 public:
  struct Impl;
  // A new peer connection; an error when webrtcbin cannot be made or started.
  static Result<std::shared_ptr<PeerConnection>> Create(const StackConfig& config);
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  ~PeerConnection();  // closes (the pipeline is stopped on a thread of its own)
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Handlers, set before the first description: every gathered local candidate line
  // (never the end-of-gathering mark), every state change, every channel the remote
  // peer opens.
  void OnIceCandidate(std::function<void(const std::string& line)> f);
  void OnStateChange(std::function<void(PcState)> f);
  void OnDataChannel(std::function<void(std::shared_ptr<Channel>)> f);

  Result<std::shared_ptr<Channel>> CreateDataChannel(std::string_view label);
  Result<SessionDescription> CreateOffer();
  Result<SessionDescription> CreateAnswer();
  Status SetLocalDescription(const SessionDescription& d);
  Status SetRemoteDescription(const SessionDescription& d);
  bool HasRemoteDescription() const;
  // Waits until candidate gathering has finished; an error after `limit`.
  Status WaitGathered(std::chrono::milliseconds limit);
  // The current local description, holding every gathered local candidate.
  Result<SessionDescription> LocalDescription();
  // Adds a remote candidate; an error without a remote description or for a line
  // that is not a candidate.
  Status AddIceCandidate(const IceCandidate& c);
  PcState State() const;
  // Waits until the state is `want` or the connection ended; true when reached.
  bool WaitState(PcState want, std::chrono::milliseconds limit);
  // When a message last went either way on any channel, or a channel last opened
  // (the creation before that).
  std::chrono::steady_clock::time_point LastActivity() const;
  // Waits until the peer connection is closed; true when it is.
  bool WaitClosed(std::chrono::milliseconds limit);
  // Stops the peer connection (idempotent). Never from a handler of the stack.
  void Close();
  bool IsClosed() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvl::core::rtctunnel
