/*
 * Runs WebRTC data channels on GStreamer's webrtcbin and turns its signals into blocking reads,
 * timed waits and callbacks. A peer connection owns the pipeline; its descriptions and candidates
 * are exchanged first, then channels come from either side and are wrapped in the same way. Signal
 * handlers, which may run on threads of the stack, hold weak references, change state under a
 * mutex and wake the waiters, and user callbacks run once that mutex is released. Connection and
 * channels share one activity clock, touched by traffic both ways. Closing the connection closes
 * the channels it holds, and the pipeline must be stopped on a thread that does not belong to it.
 */
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/stack.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "core/internal/gstinit/gstinit.h"

namespace tvl::core::rtctunnel {
namespace {

// What one channel may hold unread before it is closed as flooded.
constexpr size_t kMaxUnreadBytes = 16u << 20;

// Has no default label, so a compiler can warn when an enumerator is missing here; a value outside
// the enum falls through to kNew.
PcState FromGst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PcState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PcState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PcState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PcState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PcState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PcState::kClosed;
  }
  return PcState::kNew;
}

// The text of a promise's error reply, or "" when the reply holds none.
std::string PromiseError(GstPromise* p) {
  // Blocks the calling thread until webrtcbin answers. An interrupted or expired promise takes the
  // same path as no answer. The reply belongs to the promise, so callers read it before they drop
  // their reference.
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return "no reply from webrtcbin";
  const GstStructure* r = gst_promise_get_reply(p);
  if (!r) return "";
  if (gst_structure_has_field(r, "error")) {
    GError* err = nullptr;
    // gst_structure_get hands out a copy of the error, which is why it is freed here while the
    // reply stays untouched.
    gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
    std::string msg = err ? err->message : "webrtcbin error";
    if (err) g_error_free(err);
    return msg;
  }
  return "";
}

// The weak pointer keeps a connected handler from holding its Impl alive. Once the Impl is gone,
// lock() gives null and the signal is ignored.
template <class T>
struct Box {  // the data of a signal handler: freed by GLib when the handler goes
  std::weak_ptr<T> w;
  static void Free(gpointer p, GClosure*) { delete static_cast<Box*>(p); }
};

}  // namespace

std::string_view StateName(PcState s) {
  switch (s) {
    case PcState::kNew: return "new";
    case PcState::kConnecting: return "connecting";
    case PcState::kConnected: return "connected";
    case PcState::kDisconnected: return "disconnected";
    case PcState::kFailed: return "failed";
    case PcState::kClosed: return "closed";
  }
  return "unknown";
}

// ---- Channel ----

using Activity = std::shared_ptr<std::atomic<int64_t>>;  // steady-clock nanoseconds

// Stores the raw tick count of the steady clock; PeerConnection::LastActivity rebuilds a time
// point from the same count, so both must use the same clock.
void Touch(const Activity& a) {
  if (a) a->store(std::chrono::steady_clock::now().time_since_epoch().count());
}

// State shared by the stack's signal handlers and the threads that read, write or close. One
// condition variable serves both Read and WaitSendMore, so wake-ups use notify_all: notify_one
// could wake the wrong waiter.
struct Channel::Impl : std::enable_shared_from_this<Channel::Impl> {
  GstWebRTCDataChannel* dc = nullptr;
  Activity activity;  // of the channel's peer connection
  std::string label;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> unread;
  size_t unread_bytes = 0;
  bool closed = false;
  bool send_more = false;  // the one slot of the wake-up queue
  bool opened = false;
  std::function<void()> on_open;
  std::function<void()> on_close;

  // The first caller does the work and later ones return, so on_close runs at most once, on that
  // caller's thread. It is moved out and called without the lock because it may ask Closed(),
  // which takes mu. Unread messages stay in the queue for Read.
  void MarkClosed() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      f = std::move(on_close);
      on_open = nullptr;  // never runs now; it may hold the channel itself
    }
    cv.notify_all();
    if (f) f();
  }
  // Can be reached twice, from the signal and from the ready-state check in WrapChannel; the flag
  // lets on_open start once. It gets its own thread because an exchange may block for long and
  // would hold up the stack.
  void Opened() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      if (opened) return;
      opened = true;
      f = std::move(on_open);
    }
    if (f) concurrent::SafeGo(std::move(f));
  }
  void Push(std::string msg) {
    Touch(activity);
    bool flood = false;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      unread_bytes += msg.size();
      // The new message counts towards the limit of 16777216 bytes. With 16777000 unread, one of
      // 216 bytes is still queued, while one of 217 is dropped and closes the channel.
      if (unread_bytes > kMaxUnreadBytes) {
        flood = true;
      } else {
        unread.push_back(std::move(msg));
      }
    }
    // Done after the lock is released, since MarkClosed takes the same non-recursive mutex.
    // Messages queued before the flood can still be read.
    if (flood) {
      gst_webrtc_data_channel_close(dc);
      MarkClosed();
      return;
    }
    cv.notify_all();
  }

  static void OnMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer p) {
    if (auto self = static_cast<Box<Impl>*>(p)->w.lock()) {
      gsize n = 0;
      const char* d = data ? static_cast<const char*>(g_bytes_get_data(data, &n)) : nullptr;
      // The explicit length keeps NUL bytes inside binary data. Null data leaves n at 0 and
      // arrives as an empty message.
      self->Push(std::string(d ? d : "", n));
    }
  }
  static void OnMessageString(GstWebRTCDataChannel*, gchar* s, gpointer p) {
    if (auto self = static_cast<Box<Impl>*>(p)->w.lock()) self->Push(s ? std::string(s) : std::string());
  }
  static void OnOpenSig(GstWebRTCDataChannel*, gpointer p) {
    if (auto self = static_cast<Box<Impl>*>(p)->w.lock()) self->Opened();
  }
  static void OnCloseSig(GstWebRTCDataChannel*, gpointer p) {
    // The close travels apart from the data (a stream reset beside the data path), so
    // messages sent just before it may still be on their way: let them land first.
    if (auto self = static_cast<Box<Impl>*>(p)->w.lock()) {
      // The wait has a thread of its own so that the signal returns at once, and the captured self
      // keeps the Impl alive meanwhile. Until it ends, Closed() may still say false and Push still
      // accepts messages.
      concurrent::SafeGo([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        self->MarkClosed();
      });
    }
  }
  static void OnLow(GstWebRTCDataChannel*, gpointer p) {
    if (auto self = static_cast<Box<Impl>*>(p)->w.lock()) {
      {
        std::lock_guard lk(self->mu);
        self->send_more = true;  // a full slot stays full: the stack never waits here
      }
      self->cv.notify_all();
    }
  }

  // Must run after make_shared has finished, because weak_from_this() is empty inside a
  // constructor. Each handler gets its own Box, freed with its closure.
  void Connect() {
    auto con = [&](const char* sig, GCallback cb) {
      g_signal_connect_data(dc, sig, cb, new Box<Impl>{weak_from_this()}, &Box<Impl>::Free, GConnectFlags(0));
    };
    con("on-message-data", G_CALLBACK(&Impl::OnMessageData));
    con("on-message-string", G_CALLBACK(&Impl::OnMessageString));
    con("on-open", G_CALLBACK(&Impl::OnOpenSig));
    con("on-close", G_CALLBACK(&Impl::OnCloseSig));
    con("on-buffered-amount-low", G_CALLBACK(&Impl::OnLow));
    // Half of kMaxBufferedAmount in proxy.h: 524288 of 1048576 bytes. A sender that pauses at the
    // upper mark is woken while there is still data queued, so the line does not run dry.
    g_object_set(dc, "buffered-amount-low-threshold", guint64(512 * 1024), nullptr);
  }

  ~Impl() {
    if (dc) {
      // Handlers are matched by function because neither their ids nor their Box pointers are
      // kept. Disconnecting them also frees the Boxes, and it comes before the reference to dc is
      // dropped.
      g_signal_handlers_disconnect_matched(dc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(&Impl::OnMessageData), nullptr);
      for (auto f : {reinterpret_cast<gpointer>(&Impl::OnMessageString), reinterpret_cast<gpointer>(&Impl::OnOpenSig),
                     reinterpret_cast<gpointer>(&Impl::OnCloseSig), reinterpret_cast<gpointer>(&Impl::OnLow)}) {
        g_signal_handlers_disconnect_matched(dc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, f, nullptr);
      }
      gst_object_unref(dc);
    }
  }
};

namespace {

// Wraps a webrtcbin channel (taking a reference of its own) and starts listening.
std::shared_ptr<Channel> WrapChannel(GstWebRTCDataChannel* dc, Activity activity) {
  auto impl = std::make_shared<Channel::Impl>();
  impl->activity = std::move(activity);
  Touch(impl->activity);
  // The Impl has its own reference, released in its destructor; the caller's reference stays with
  // the caller.
  impl->dc = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc));
  gchar* label = nullptr;
  g_object_get(dc, "label", &label, nullptr);
  impl->label = label ? label : "";
  g_free(label);
  impl->Connect();
  // Read after the handlers are connected. A channel that opened earlier is caught here, one that
  // opens later by the signal, and seeing both is harmless because Opened acts once.
  GstWebRTCDataChannelState st{};
  g_object_get(dc, "ready-state", &st, nullptr);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) impl->Opened();
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) impl->MarkClosed();
  return std::make_shared<Channel>(std::move(impl));
}

}  // namespace

Channel::Channel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::~Channel() = default;

std::string Channel::Label() const { return impl_->label; }

// Waits without a time limit. A closed channel first gives out what is still queued and fails only
// when the queue is empty; an empty message is a success with an empty string, not an end mark.
Result<std::string> Channel::Read() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->unread.empty() || impl_->closed; });
  if (impl_->unread.empty()) return Err("data channel closed");
  std::string m = std::move(impl_->unread.front());
  impl_->unread.pop_front();
  // Gives the bytes back to the flood limit; m already holds the message here, so its size is the
  // one Push added.
  impl_->unread_bytes -= m.size();
  return m;
}

// Queues the message and does not wait until it is sent. Nothing here limits the queue, so a
// caller with much data has to pace itself with BufferedAmount and WaitSendMore.
Status Channel::Write(std::string_view msg) {
  if (Closed()) return Err("data channel closed");
  Touch(impl_->activity);
  // An empty message goes as no bytes at all (the stack's empty binary message).
  GBytes* b = msg.empty() ? nullptr : g_bytes_new(msg.data(), msg.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(impl_->dc, b, &err);
  if (b) g_bytes_unref(b);
  if (!ok) {
    std::string text = err ? err->message : "send failed";
    if (err) g_error_free(err);
    return Err(text);
  }
  return Ok();
}

// May block the caller for up to 500 rounds of 10 ms, so it does not belong on a thread of the
// stack. The loop ends early when the queue is empty or the channel closes from elsewhere.
void Channel::Close() {
  if (Closed()) return;
  // What was written goes out first: the close resets the stream, and a reset sent
  // ahead of queued messages loses them (at most 5 s).
  for (int i = 0; i < 500 && BufferedAmount() > 0 && !Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!Closed()) gst_webrtc_data_channel_close(impl_->dc);
  // Marks the channel closed at once instead of waiting for the delayed close signal; when that
  // arrives, its MarkClosed finds nothing to do.
  impl_->MarkClosed();
}

bool Channel::Closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

uint64_t Channel::BufferedAmount() const {
  guint64 n = 0;
  g_object_get(impl_->dc, "buffered-amount", &n, nullptr);
  return n;
}

// Returns false only for a closed channel; true also covers a limit that ran out, so the caller
// must look at BufferedAmount again. A signal that came before the call is still in the slot and
// ends the wait immediately.
bool Channel::WaitSendMore(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, limit, [&] { return impl_->send_more || impl_->closed; });
  if (impl_->closed) return false;
  impl_->send_more = false;
  return true;
}

// Checks opened under the mutex that Opened uses, so a callback registered while the channel opens
// is either stored in time or started here, not lost. A second call before the opening replaces
// the first callback.
void Channel::OnOpen(std::function<void()> f) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->opened) {
      impl_->on_open = std::move(f);
      return;
    }
  }
  concurrent::SafeGo(std::move(f));
}

// On a channel that is already closed, f runs right here on the caller's thread, unlike a late
// OnOpen, so the caller must not hold a lock that f needs.
void Channel::OnClose(std::function<void()> f) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) {
      impl_->on_close = std::move(f);
      return;
    }
  }
  f();
}

// ---- PeerConnection ----

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  // The bin holds one reference to webrtcbin and wb a second; both go in the destructor. Both
  // pointers stay null if creation fails before the pipeline exists.
  GstElement* pipe = nullptr;
  GstElement* wb = nullptr;
  mutable std::mutex mu;
  std::condition_variable cv;
  PcState state = PcState::kNew;
  bool gathered = false;
  bool closed = false;
  std::vector<std::pair<unsigned, std::string>> candidates;  // gathered: media line, candidate line
  std::function<void(const std::string&)> on_candidate;
  std::function<void(PcState)> on_state;
  std::function<void(std::shared_ptr<Channel>)> on_channel;
  std::vector<std::shared_ptr<Channel>> channels;  // held until they close or the peer does
  GstObject* sctp = nullptr;  // watched once connected: its end is the remote peer's end
  // Starts at the creation time, so a connection without traffic also has a meaningful age.
  // Channels share this atomic and update it without taking mu.
  Activity activity = std::make_shared<std::atomic<int64_t>>(std::chrono::steady_clock::now().time_since_epoch().count());

  // Dropping closed channels at each addition keeps the list from growing over a long connection.
  // Closed() takes the channel's mutex while mu is held, so code that holds a channel's mutex must
  // not take mu.
  void Keep(const std::shared_ptr<Channel>& ch) {  // under mu
    std::erase_if(channels, [](const std::shared_ptr<Channel>& c) { return c->Closed(); });
    channels.push_back(ch);
  }

  static void OnIce(GstElement*, guint mline, gchar* cand, gpointer p) {
    auto self = static_cast<Box<Impl>*>(p)->w.lock();
    if (!self || !cand || !*cand) return;
    std::function<void(const std::string&)> f;
    std::string line = cand;
    // Stored without the prefix, since LocalDescription puts "a=" back: "a=candidate:1 ..."
    // becomes "candidate:1 ...".
    if (line.starts_with("a=")) line = line.substr(2);
    {
      std::lock_guard lk(self->mu);
      self->candidates.emplace_back(mline, line);
      // Candidates found before a callback is set are not replayed to it; they remain in the list
      // that LocalDescription merges.
      f = self->on_candidate;
    }
    if (f) f(line);
  }
  static void OnConnState(GstElement* wb, GParamSpec*, gpointer p) {
    auto self = static_cast<Box<Impl>*>(p)->w.lock();
    if (!self) return;
    GstWebRTCPeerConnectionState gs{};
    g_object_get(wb, "connection-state", &gs, nullptr);
    PcState s = FromGst(gs);
    if (s == PcState::kConnected) self->WatchSctp();
    self->Changed(s);
  }
  // The remote peer ended its association (its side closed): the connection is over,
  // even though ICE alone would not notice for a long time.
  static void OnSctpState(GObject* t, GParamSpec*, gpointer p) {
    auto self = static_cast<Box<Impl>*>(p)->w.lock();
    if (!self) return;
    GstWebRTCSCTPTransportState st{};
    g_object_get(t, "state", &st, nullptr);
    // Changes and reports the state but leaves closed false: WaitState wakes, while WaitClosed
    // goes on waiting until CloseNow runs.
    if (st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) self->Changed(PcState::kClosed);
  }
  void WatchSctp() {
    GstObject* t = nullptr;
    g_object_get(wb, "sctp-transport", &t, nullptr);
    if (!t) return;
    {
      std::lock_guard lk(mu);
      // A connection can reach connected more than once, for example after a disconnect. The first
      // transport is kept with its reference, and later lookups give theirs back so that no second
      // handler is added.
      if (sctp || closed) {
        gst_object_unref(t);
        return;
      }
      sctp = t;
    }
    g_signal_connect_data(t, "notify::state", G_CALLBACK(&Impl::OnSctpState), new Box<Impl>{weak_from_this()},
                          &Box<Impl>::Free, GConnectFlags(0));
  }
  void Changed(PcState s) {
    auto* self = this;
    std::function<void(PcState)> f;
    {
      std::lock_guard lk(self->mu);
      // Repeated states are dropped. After CloseNow nothing passes, and CloseNow sets the state
      // itself, so on_state is not told of a local close.
      if (self->closed || self->state == s) return;
      self->state = s;
      f = self->on_state;
    }
    self->cv.notify_all();
    if (f) f(s);
  }
  static void OnGathering(GstElement* wb, GParamSpec*, gpointer p) {
    auto self = static_cast<Box<Impl>*>(p)->w.lock();
    if (!self) return;
    GstWebRTCICEGatheringState gs{};
    g_object_get(wb, "ice-gathering-state", &gs, nullptr);
    if (gs != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      std::lock_guard lk(self->mu);
      self->gathered = true;
    }
    self->cv.notify_all();
  }
  static void OnChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer p) {
    auto self = static_cast<Box<Impl>*>(p)->w.lock();
    if (!self || !dc) return;
    auto ch = WrapChannel(dc, self->activity);
    std::function<void(std::shared_ptr<Channel>)> f;
    {
      std::lock_guard lk(self->mu);
      // Too late for a closed connection: the wrapper is dropped here without a callback, and its
      // destructor disconnects the handlers.
      if (self->closed) return;
      // The list keeps the channel alive even when no callback is set or the callback does not
      // store it.
      self->Keep(ch);
      f = self->on_channel;
    }
    if (f) f(std::move(ch));
  }

  bool IsClosed() const {
    std::lock_guard lk(mu);
    return closed;
  }

  // Stops the pipeline and wakes everybody (never on a thread of the stack).
  void CloseNow() {
    // Channels are swapped out under the lock and closed after it, because their on_close
    // callbacks may call back into this connection.
    std::vector<std::shared_ptr<Channel>> chs;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      state = PcState::kClosed;
      chs.swap(channels);
    }
    cv.notify_all();
    for (auto& c : chs) {  // at once: the whole connection ends
      // Goes past Channel::Close on purpose, which could spend up to 5 s on each channel to drain
      // it.
      if (!c->Closed()) gst_webrtc_data_channel_close(c->impl().dc);
      c->impl().MarkClosed();
    }
    // Going to NULL waits for the pipeline's threads to finish, so a call from one of them would
    // wait for itself.
    gst_element_set_state(pipe, GST_STATE_NULL);
  }

  ~Impl() {
    if (sctp) {
      g_signal_handlers_disconnect_matched(sctp, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(&Impl::OnSctpState), nullptr);
      gst_object_unref(sctp);
    }
    if (!pipe) return;
    for (auto f : {reinterpret_cast<gpointer>(&Impl::OnIce), reinterpret_cast<gpointer>(&Impl::OnConnState),
                   reinterpret_cast<gpointer>(&Impl::OnGathering), reinterpret_cast<gpointer>(&Impl::OnChannel)}) {
      g_signal_handlers_disconnect_matched(wb, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, f, nullptr);
    }
    // The last holder may be a thread of the stack: stop and free on a thread of our own.
    GstElement* p = pipe;
    GstElement* w = wb;
    // The thread gets plain pointers because this object is gone by the time it runs. Stopping
    // again does no harm after CloseNow, and it is needed when creation failed half way, since
    // elements must be in the NULL state before their last reference goes.
    std::thread([p, w] {
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(w);
      gst_object_unref(p);
    }).detach();
  }

  // A description made from text; null with an error text when the SDP does not parse.
  static GstWebRTCSessionDescription* Make(const SessionDescription& d, std::string& err) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
      err = "invalid sdp";
      return nullptr;
    }
    // Text can parse and still have no "m=" line; such a description is refused here before it
    // reaches webrtcbin.
    if (gst_sdp_message_medias_len(msg) == 0) {
      gst_sdp_message_free(msg);
      err = "sdp without media";
      return nullptr;
    }
    // Any type other than "offer" is taken as an answer. The new description takes over msg, so
    // msg is freed separately only when it is refused above.
    auto t = d.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    return gst_webrtc_session_description_new(t, msg);
  }

  static SessionDescription Text(const GstWebRTCSessionDescription* d) {
    gchar* txt = gst_sdp_message_as_text(d->sdp);
    SessionDescription out{gst_webrtc_sdp_type_to_string(d->type), txt ? txt : ""};
    g_free(txt);
    return out;
  }

  // Asks webrtcbin for a description and blocks until the promise is answered; field names the
  // entry of the reply that holds the result. It does not apply the description: that takes a
  // separate Set.
  Result<SessionDescription> Create(const char* sig, const char* field) {
    if (IsClosed()) return Err("peer connection closed");
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb, sig, nullptr, p);
    std::string err = PromiseError(p);
    GstWebRTCSessionDescription* d = nullptr;
    if (err.empty()) {
      const GstStructure* r = gst_promise_get_reply(p);
      // Gives a copy, which stays valid after the promise is released and is freed once its text
      // is taken.
      if (r) gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    }
    gst_promise_unref(p);
    if (!err.empty()) return Err(err);
    if (!d) return Err(fmt::format("{} failed", sig));
    auto out = Text(d);
    gst_webrtc_session_description_free(d);
    return out;
  }

  // The parsed description stays ours during the call and is freed after the answer, whether it
  // was accepted or not.
  Status Set(const char* sig, const SessionDescription& sd) {
    if (IsClosed()) return Err("peer connection closed");
    std::string err;
    GstWebRTCSessionDescription* d = Make(sd, err);
    if (!d) return Err(err);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb, sig, d, p);
    err = PromiseError(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(d);
    if (!err.empty()) return Err(err);
    return Ok();
  }

  // The caller owns the returned copy and must free it; null means that no such description is
  // set.
  GstWebRTCSessionDescription* Description(const char* prop) const {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(wb, prop, &d, nullptr);
    return d;
  }
};

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(const StackConfig& config) {
  gstinit::InitGst();
  auto impl = std::make_shared<Impl>();
  GstElement* wb = gst_element_factory_make("webrtcbin", nullptr);
  if (!wb) return Err("webrtcbin is not available");
  impl->pipe = gst_pipeline_new(nullptr);
  // Takes over the floating reference as our own, so that gst_bin_add adds another. Without the
  // sink the bin would own the only one.
  impl->wb = GST_ELEMENT(gst_object_ref_sink(wb));
  gst_bin_add(GST_BIN(impl->pipe), impl->wb);
  g_object_set(wb, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!config.stun_server.empty()) g_object_set(wb, "stun-server", config.stun_server.c_str(), nullptr);
  for (const auto& t : config.turn_servers) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(wb, "add-turn-server", t.c_str(), &ok);
  }
  if (!config.local_addresses.empty()) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(wb, "ice-agent", &ice, nullptr);
    if (!ice) return Err("webrtcbin has no ICE agent");
    for (const auto& a : config.local_addresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
      // An address the agent refuses ends the creation, and the Impl's destructor then releases
      // the half-built pipeline. The result for a TURN server is not checked, so a refused one
      // does not stop the setup.
      if (!ok) {
        gst_object_unref(ice);
        return Err(fmt::format("ICE cannot use the address {}", a));
      }
    }
    gst_object_unref(ice);
  }
  // Connected before the pipeline starts, so no early signal is missed. The Box stores a weak
  // pointer, which avoids a cycle between webrtcbin and the Impl.
  auto con = [&](const char* sig, GCallback cb) {
    g_signal_connect_data(wb, sig, cb, new Box<Impl>{impl}, &Box<Impl>::Free, GConnectFlags(0));
  };
  con("on-ice-candidate", G_CALLBACK(&Impl::OnIce));
  con("notify::connection-state", G_CALLBACK(&Impl::OnConnState));
  con("notify::ice-gathering-state", G_CALLBACK(&Impl::OnGathering));
  con("on-data-channel", G_CALLBACK(&Impl::OnChannel));
  if (gst_element_set_state(impl->pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Err("webrtcbin does not start");
  }
  return std::make_shared<PeerConnection>(std::move(impl));
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
  // The last holder may be a callback on a thread of the stack, so closing moves to another
  // thread. The captured impl keeps everything alive there, and the destructor returns before the
  // close is done.
  if (!impl_->IsClosed()) concurrent::SafeGo([impl = impl_] { impl->CloseNow(); });
}

void PeerConnection::OnIceCandidate(std::function<void(const std::string&)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_candidate = std::move(f);
}
void PeerConnection::OnStateChange(std::function<void(PcState)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_state = std::move(f);
}
// Set this before the connection comes up: a channel that arrives earlier is kept in the list but
// not reported later.
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<Channel>)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->on_channel = std::move(f);
}

Result<std::shared_ptr<Channel>> PeerConnection::CreateDataChannel(std::string_view label) {
  if (impl_->IsClosed()) return Err("peer connection closed");
  GstWebRTCDataChannel* dc = nullptr;
  std::string l(label);
  g_signal_emit_by_name(impl_->wb, "create-data-channel", l.c_str(), nullptr, &dc);
  if (!dc) return Err("create-data-channel failed");
  auto ch = WrapChannel(dc, impl_->activity);
  // The signal returned a reference of its own; WrapChannel has taken another, so this one is
  // given back.
  gst_object_unref(dc);
  std::lock_guard lk(impl_->mu);
  impl_->Keep(ch);
  return ch;
}

Result<SessionDescription> PeerConnection::CreateOffer() { return impl_->Create("create-offer", "offer"); }
Result<SessionDescription> PeerConnection::CreateAnswer() { return impl_->Create("create-answer", "answer"); }
Status PeerConnection::SetLocalDescription(const SessionDescription& d) {
  return impl_->Set("set-local-description", d);
}
Status PeerConnection::SetRemoteDescription(const SessionDescription& d) {
  return impl_->Set("set-remote-description", d);
}

bool PeerConnection::HasRemoteDescription() const {
  if (impl_->IsClosed()) return false;
  auto* d = impl_->Description("remote-description");
  if (!d) return false;
  gst_webrtc_session_description_free(d);
  return true;
}

Status PeerConnection::WaitGathered(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  // Both outcomes end the wait, but a closed connection is an error even if gathering had
  // finished.
  if (!impl_->cv.wait_for(lk, limit, [&] { return impl_->gathered || impl_->closed; })) {
    return Err("candidate gathering did not finish in time");
  }
  if (impl_->closed) return Err("peer connection closed");
  return Ok();
}

Result<SessionDescription> PeerConnection::LocalDescription() {
  if (impl_->IsClosed()) return Err("peer connection closed");
  auto* d = impl_->Description("local-description");
  if (!d) return Err("no local description");
  auto out = Impl::Text(d);
  gst_webrtc_session_description_free(d);
  // Candidates the description does not carry yet go under their media line.
  std::vector<std::pair<unsigned, std::string>> cands;
  {
    std::lock_guard lk(impl_->mu);
    // Copied so that the text is built without the lock, which OnIce needs for new candidates.
    cands = impl_->candidates;
  }
  std::vector<std::string> lines;
  std::istringstream in(out.sdp);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  std::vector<std::vector<std::string>> extra;
  for (auto& [m, c] : cands) {
    // The line end is part of the search, so a candidate that is only the beginning of a longer
    // one in the text does not count as present.
    if (out.sdp.find("a=" + c + "\r\n") != std::string::npos) continue;
    if (extra.size() <= m) extra.resize(m + 1);
    extra[m].push_back("a=" + c);
  }
  if (extra.empty()) return out;
  std::string sdp;
  // Stays at -1 through the session lines before the first "m=", where flush adds nothing.
  int media = -1;
  // Ends the current media section by adding its missing candidates. With two sections, those of
  // section 0 are written when the second "m=" line is met, just before it.
  auto flush = [&] {
    if (media >= 0 && size_t(media) < extra.size()) {
      for (auto& e : extra[media]) sdp += e + "\r\n";
    }
  };
  for (auto& l : lines) {
    if (l.starts_with("m=")) {
      flush();
      ++media;
    }
    sdp += l + "\r\n";
  }
  // The last section has no "m=" line after it to trigger this.
  flush();
  out.sdp = sdp;
  return out;
}

Status PeerConnection::AddIceCandidate(const IceCandidate& c) {
  if (impl_->IsClosed()) return Err("peer connection closed");
  auto* d = impl_->Description("remote-description");
  if (!d) return Err("no remote description");
  unsigned medias = gst_sdp_message_medias_len(d->sdp);
  gst_webrtc_session_description_free(d);
  std::string line = c.candidate;
  if (line.starts_with("a=")) line = line.substr(2);
  // Tested after the prefix is cut, so a bare "a=" also counts as the end and succeeds without a
  // call to webrtcbin.
  if (line.empty()) return Ok();  // the end of the remote candidates
  // Line breaks are refused because the text must remain one SDP line and not bring in others.
  if (!line.starts_with("candidate:") || line.find_first_of("\r\n") != std::string::npos) {
    return Err("not a candidate line");
  }
  // A negative index means the first media line. With one media line in the remote description, -1
  // and 0 pass and 1 is refused.
  unsigned mline = c.sdpMLineIndex >= 0 ? unsigned(c.sdpMLineIndex) : 0;
  if (mline >= medias) return Err("no such media line");
  // The signal is emitted without a result, so Ok says that the candidate was handed over, not
  // that it works.
  g_signal_emit_by_name(impl_->wb, "add-ice-candidate", mline, line.c_str());
  return Ok();
}

PcState PeerConnection::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

bool PeerConnection::WaitState(PcState want, std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  // Failed and closed also end the wait, since the wanted state is not expected after them. The
  // answer is the state at the end: false for kConnected after a failure, true for kClosed after
  // CloseNow.
  impl_->cv.wait_for(lk, limit, [&] {
    return impl_->state == want || impl_->closed || impl_->state == PcState::kFailed ||
           impl_->state == PcState::kClosed;
  });
  return impl_->state == want;
}

std::chrono::steady_clock::time_point PeerConnection::LastActivity() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(impl_->activity->load()));
}

// Waits for CloseNow to mark this side closed and returns false at the limit. It can return while
// the channels and the pipeline are still being shut down.
bool PeerConnection::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->closed; });
}

void PeerConnection::Close() { impl_->CloseNow(); }
bool PeerConnection::IsClosed() const { return impl_->IsClosed(); }

}  // namespace tvl::core::rtctunnel
