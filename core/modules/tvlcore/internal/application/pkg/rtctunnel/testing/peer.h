// The far end of the tunnel in tests: a second webrtcbin in the test process, on
// loopback only, with helpers that speak the data channels' framing.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/codec.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/proxy.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/stack.h"

namespace tvl::core::rtctunnel::testing {

using namespace std::chrono_literals;

// What came back over one channel.
struct Exchange {
  bool head_ok = false;
  nlohmann::json head;          // {"statusCode","headers"}
  std::string body;             // the raw messages after the head
  std::vector<size_t> sizes;    // the size of each body message
  bool ended = false;           // the end marker came
  bool closed = false;          // the channel closed
};

class TestPeer {
 public:
  explicit TestPeer(StackConfig cfg) {
    auto pc = PeerConnection::Create(cfg);
    if (pc) pc_ = *pc;
  }
  ~TestPeer() {
    if (pc_) pc_->Close();
  }
  PeerConnection* operator->() { return pc_.get(); }
  std::shared_ptr<PeerConnection> pc() { return pc_; }

  // An offer carrying the data-channel transport (a channel "init" is made for it),
  // with every candidate, encoded.
  Result<std::string> Offer() {
    auto ch = pc_->CreateDataChannel("init");
    if (!ch) return std::unexpected(ch.error());
    init_ = *ch;
    auto o = pc_->CreateOffer();
    if (!o) return std::unexpected(o.error());
    return Local(*o);
  }
  // The answer to an encoded offer, with every candidate, encoded.
  Result<std::string> Answer(const std::string& encoded_offer) {
    auto d = DecodeDescription(encoded_offer);
    if (!d) return std::unexpected(d.error());
    if (auto s = pc_->SetRemoteDescription(*d); !s) return std::unexpected(s.error());
    auto a = pc_->CreateAnswer();
    if (!a) return std::unexpected(a.error());
    return Local(*a);
  }
  Status Apply(const std::string& encoded_answer) {
    auto d = DecodeDescription(encoded_answer);
    if (!d) return std::unexpected(d.error());
    return pc_->SetRemoteDescription(*d);
  }
  bool Connected(std::chrono::milliseconds limit = 20s) { return pc_->WaitState(PcState::kConnected, limit); }

  // A new channel, open (nullptr when it did not open within 10 s).
  std::shared_ptr<Channel> Open(const std::string& label) {
    auto ch = pc_->CreateDataChannel(label);
    if (!ch) return nullptr;
    auto opened = std::make_shared<std::promise<void>>();
    (*ch)->OnOpen([opened] { opened->set_value(); });
    if (opened->get_future().wait_for(10s) != std::future_status::ready) return nullptr;
    return *ch;
  }

  // Sends a request head as a frame: the gzip stream in messages of about `chunk`
  // bytes (none beginning with "\n", which would end the frame), then "\n".
  static Status SendHead(Channel& ch, const nlohmann::json& head, size_t chunk = 32 * 1024) {
    return SendFrame(ch, head.dump(), chunk);
  }
  // Sends `content` as a frame, cut as SendHead cuts it.
  static Status SendFrame(Channel& ch, std::string_view content, size_t chunk = 32 * 1024) {
    std::string gz;
    if (auto z = Zip(content, gz); !z) return z;
    for (size_t off = 0; off < gz.size();) {
      size_t n = std::min(chunk, gz.size() - off);
      while (off + n < gz.size() && gz[off + n] == '\n') ++n;
      if (auto w = ch.Write(std::string_view(gz).substr(off, n)); !w) return w;
      off += n;
    }
    return ch.Write("\n");
  }

  // Reads the reply head, then raw messages until the end marker or the close; each
  // read waits at most `limit`.
  static Exchange ReadReply(const std::shared_ptr<Channel>& ch, std::chrono::milliseconds limit = 20s) {
    Exchange ex;
    auto head = ReadWithin(ch, limit, true);
    if (!head) {
      ex.closed = true;
      return ex;
    }
    auto j = nlohmann::json::parse(*head, nullptr, false);
    ex.head_ok = !j.is_discarded();
    ex.head = j;
    for (;;) {
      auto m = ReadWithin(ch, limit, false);
      if (!m) {
        ex.closed = true;
        return ex;
      }
      if (*m == kBodyEnd) {
        ex.ended = true;
        // The proxy closes the channel after the marker.
        ex.closed = !ReadWithin(ch, limit, false).has_value();
        return ex;
      }
      ex.sizes.push_back(m->size());
      ex.body += *m;
    }
  }

  // One message (or one frame when `frame`), or nothing when the channel closed or
  // nothing came within `limit` (the channel is then closed).
  static std::optional<std::string> ReadWithin(const std::shared_ptr<Channel>& ch, std::chrono::milliseconds limit,
                                               bool frame) {
    auto p = std::make_shared<std::promise<std::optional<std::string>>>();
    auto f = p->get_future();
    std::thread([ch, p, frame] {
      if (frame) {
        // The core sends a frame as one message: the gzip stream and "\n".
        auto m = ch->Read();
        if (!m || m->empty() || m->back() != '\n') return p->set_value(std::nullopt);
        m->pop_back();
        auto r = Unzip(*m, kMaxFrameBytes);
        p->set_value(r ? std::optional<std::string>(*r) : std::nullopt);
      } else {
        auto r = ch->Read();
        p->set_value(r ? std::optional<std::string>(*r) : std::nullopt);
      }
    }).detach();
    if (f.wait_for(limit) != std::future_status::ready) {
      ch->Close();
      return std::nullopt;
    }
    return f.get();
  }

 private:
  Result<std::string> Local(const SessionDescription& d) {
    if (auto s = pc_->SetLocalDescription(d); !s) return std::unexpected(s.error());
    if (auto s = pc_->WaitGathered(15s); !s) return std::unexpected(s.error());
    auto l = pc_->LocalDescription();
    if (!l) return std::unexpected(l.error());
    return EncodeDescription(*l);
  }

  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<Channel> init_;
};

}  // namespace tvl::core::rtctunnel::testing
