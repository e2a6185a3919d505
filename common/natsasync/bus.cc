/*
 * Wraps the NATS C client in owning C++ handles and turns its status codes into Status and Result
 * values. A Connection publishes, sends requests and hands out subscriptions and a JetStream
 * handle, which in turn manages streams and consumers and hands out pull subscriptions. What is
 * handed out holds a copy of the handle it came from, so the connection stays open as long as
 * something still uses it. Received messages travel as Msg, which frees them and carries the
 * answers to the server. Public methods check for an empty handle before they reach the client.
 */
#include "common/natsasync/bus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tvl::natsasync {

namespace {

using Clock = std::chrono::steady_clock;
constexpr jsErrCode kNoCode = static_cast<jsErrCode>(0);

// Stream and consumer settings count in nanoseconds, while the client's wait options count in
// milliseconds. Widened before the multiplication: 5000 ms gives 5000000000, more than 32 bits
// hold.
int64_t Nanos(std::chrono::milliseconds d) { return int64_t(d.count()) * 1000000; }

// For a status that a client call has just returned, with the JetStream error code where that call
// gives one. Plain serves the failures found before the client is called.
std::unexpected<Error> Fail(natsStatus s, jsErrCode code = kNoCode) { return tvl::Err(StatusText(s, code)); }

// A handle without its client object: the plain text of the status, never the
// thread's last error (which may be another call's).
std::unexpected<Error> Plain(natsStatus s) { return tvl::Err(natsStatus_GetText(s)); }

// The client gives null for an absent string, from which a std::string must not be built.
std::string Copy(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Copies subject and body, so the result outlives the message, which stays with its owner. The
// body is taken by length, so zero bytes inside it survive.
OutMsg OutOf(natsMsg* m) {
  const char* data = natsMsg_GetData(m);
  return OutMsg{Copy(natsMsg_GetSubject(m)),
                data != nullptr ? std::string(data, static_cast<size_t>(natsMsg_GetDataLength(m))) : std::string()};
}

// Per-call options bounded by a common deadline.
jsOptions Until(Clock::time_point until) {
  jsOptions o;
  jsOptions_Init(&o);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // At least 1 ms: the client takes a Wait of 0 as "use the default", so a spent deadline would
  // otherwise buy a longer wait instead of a short one.
  o.Wait = std::max<int64_t>(ms, 1);
  return o;
}

jsRetentionPolicy RetentionOf(Retention r) {
  switch (r) {
    case Retention::kInterest: return js_InterestPolicy;
    case Retention::kWorkQueue: return js_WorkQueuePolicy;
    // Falls through to the return below, which also serves a value outside the enum. Without a
    // default label the compiler can warn when an enumerator is added and not handled.
    case Retention::kLimits: break;
  }
  return js_LimitsPolicy;
}

// The client's view of the settings; the strings stay with `c`.
jsConsumerConfig ConfigOf(const ConsumerSettings& c) {
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = c.durable.c_str();
  // Left null when empty, which means no filter: the consumer then sees the whole stream.
  if (!c.filter_subject.empty()) cc.FilterSubject = c.filter_subject.c_str();
  // These three policies are fixed and not part of ConsumerSettings. InfoOf reports the first two
  // back as flags, so a caller can tell a consumer that was set up with other ones.
  cc.AckPolicy = js_AckExplicit;
  cc.DeliverPolicy = js_DeliverAll;
  cc.ReplayPolicy = js_ReplayInstant;
  cc.AckWait = Nanos(c.ack_wait);
  cc.MaxDeliver = c.max_deliver;
  cc.MaxAckPending = c.max_ack_pending;
  cc.MaxRequestBatch = c.max_request_batch;
  cc.MaxRequestExpires = Nanos(c.max_request_expires);
  return cc;
}

ConsumerInfo InfoOf(const jsConsumerInfo* ci) {
  ConsumerInfo out;
  out.stream = Copy(ci->Stream);
  if (const jsConsumerConfig* cc = ci->Config; cc != nullptr) {
    out.config.durable = Copy(cc->Durable);
    out.config.filter_subject = Copy(cc->FilterSubject);
    // Back to whole milliseconds, dropping the rest: 1500000 ns reads as 1 ms. A value that
    // ConfigOf wrote comes back unchanged.
    out.config.ack_wait = std::chrono::milliseconds(cc->AckWait / 1000000);
    out.config.max_deliver = cc->MaxDeliver;
    out.config.max_ack_pending = cc->MaxAckPending;
    out.config.max_request_batch = cc->MaxRequestBatch;
    out.config.max_request_expires = std::chrono::milliseconds(cc->MaxRequestExpires / 1000000);
    out.ack_explicit = cc->AckPolicy == js_AckExplicit;
    out.deliver_all = cc->DeliverPolicy == js_DeliverAll;
  }
  // A consumer without a durable name still has a name at the server; it is put here so that the
  // caller can address it.
  if (out.config.durable.empty()) out.config.durable = Copy(ci->Name);
  out.num_pending = ci->NumPending;
  // The client's count is signed; a negative value cast as it is would turn into a huge one.
  out.num_ack_pending = static_cast<uint64_t>(std::max<int64_t>(ci->NumAckPending, 0));
  out.delivered_stream = ci->Delivered.Stream;
  out.ack_floor_stream = ci->AckFloor.Stream;
  return out;
}

}  // namespace

// ---- Msg ------------------------------------------------------------------------------

Msg::~Msg() { natsMsg_Destroy(m_); }

// Frees the message held so far and leaves `o` empty, so that one handle frees each message.
// ack_via_ moves along because it decides how this message has to be answered.
Msg& Msg::operator=(Msg&& o) noexcept {
  if (this != &o) {
    natsMsg_Destroy(m_);
    m_ = std::exchange(o.m_, nullptr);
    ack_via_ = std::exchange(o.ack_via_, nullptr);
  }
  return *this;
}

// Answers by publishing the acknowledgement text to the message's reply subject. This serves
// messages received on a plain subscription, such as the inbox of AsyncHandler::Receive, which the
// client's own ack calls do not accept. Callers have checked m_. Ok means that the client took the
// text, not that the server has acted on it.
Status Msg::Answer(std::string_view body) {
  const char* reply = natsMsg_GetReply(m_);
  if (reply == nullptr || reply[0] == '\0') return Plain(NATS_ILLEGAL_STATE);
  if (natsStatus s = natsConnection_Publish(ack_via_, reply, body.data(), static_cast<int>(body.size())); s != NATS_OK)
    return Fail(s);
  return Ok();
}

// The view points into the client's message: it ends with this Msg or when another is assigned to
// it. Copy the bytes to keep them longer.
std::string_view Msg::Data() const {
  if (m_ == nullptr) return {};
  const char* d = natsMsg_GetData(m_);
  return d != nullptr ? std::string_view(d, static_cast<size_t>(natsMsg_GetDataLength(m_))) : std::string_view();
}

std::string Msg::Subject() const { return m_ != nullptr ? Copy(natsMsg_GetSubject(m_)) : std::string(); }
std::string Msg::Reply() const { return m_ != nullptr ? Copy(natsMsg_GetReply(m_)) : std::string(); }

std::optional<std::string> Msg::Header(std::string_view key) const {
  if (m_ == nullptr) return std::nullopt;
  const char* v = nullptr;
  // The client needs a terminated key, which a string_view does not promise. A header that is
  // present but empty gives an empty string, an absent one gives nothing.
  std::string k(key);
  if (natsMsgHeader_Get(m_, k.c_str(), &v) != NATS_OK || v == nullptr) return std::nullopt;
  return std::string(v);
}

// Counts from 1 at the first delivery; 0 stands for "not known", when there is no message or no
// JetStream metadata. AsyncHandler::Dispatch compares the result with max_deliver, so an unknown
// count is treated there like an early delivery.
uint64_t Msg::NumDelivered() const {
  if (m_ == nullptr) return 0;
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, m_) != NATS_OK || meta == nullptr) return 0;
  uint64_t n = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  return n;
}

// This and the four answers below share one scheme: with ack_via_ set the protocol text is
// published directly, otherwise the client's call sends it. Neither way waits for the server to
// confirm.
Status Msg::Ack() {
  if (m_ == nullptr) return Plain(NATS_INVALID_ARG);
  if (ack_via_ != nullptr) return Answer("+ACK");
  if (natsStatus s = natsMsg_Ack(m_, nullptr); s != NATS_OK) return Fail(s);
  return Ok();
}
// Asks for redelivery without a delay; NakWithDelay is the choice when a handler needs time to
// recover.
Status Msg::Nak() {
  if (m_ == nullptr) return Plain(NATS_INVALID_ARG);
  if (ack_via_ != nullptr) return Answer("-NAK");
  if (natsStatus s = natsMsg_Nak(m_, nullptr); s != NATS_OK) return Fail(s);
  return Ok();
}
// The two ways differ in unit: the published text carries nanoseconds, the client's call takes
// milliseconds. A delay of 5000 ms is published as {"delay":5000000000}.
Status Msg::NakWithDelay(std::chrono::milliseconds delay) {
  if (m_ == nullptr) return Plain(NATS_INVALID_ARG);
  if (ack_via_ != nullptr)
    return Answer("-NAK {\"delay\":" + std::to_string(std::chrono::nanoseconds(delay).count()) + "}");
  if (natsStatus s = natsMsg_NakWithDelay(m_, delay.count(), nullptr); s != NATS_OK) return Fail(s);
  return Ok();
}
// Restarts the ack wait without settling the message. A handler that runs longer than the ack wait
// has to call this in time, or the server redelivers while it still works.
Status Msg::InProgress() {
  if (m_ == nullptr) return Plain(NATS_INVALID_ARG);
  if (ack_via_ != nullptr) return Answer("+WPI");
  if (natsStatus s = natsMsg_InProgress(m_, nullptr); s != NATS_OK) return Fail(s);
  return Ok();
}
// Ends the message for this consumer: the server does not redeliver it, however many deliveries
// are left.
Status Msg::Term() {
  if (m_ == nullptr) return Plain(NATS_INVALID_ARG);
  if (ack_via_ != nullptr) return Answer("+TERM");
  if (natsStatus s = natsMsg_Term(m_, nullptr); s != NATS_OK) return Fail(s);
  return Ok();
}

// ---- Connection --------------------------------------------------------------------------

Result<Connection> Dial(const std::string& url, std::chrono::milliseconds deadline) {
  auto c = Connect(url, deadline);
  if (!c) return std::unexpected(c.error());
  // From here on the connection is shared: copies of this handle, and the subscriptions and
  // contexts made from it, hold it open.
  return Connection(Share(std::move(*c)));
}

// False while the client is reconnecting too, although the client may still accept and buffer what
// is published then.
bool Connection::Connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED;
}

// Ok means that the client has taken the data, not that the server has it; Flush tells that.
Status Connection::Publish(std::string_view subject, std::string_view data) const {
  if (!nc_) return Plain(NATS_CONNECTION_CLOSED);
  // The subject is copied to get a terminating zero. The data needs none, since its length is
  // passed along.
  std::string subj(subject);
  natsStatus s = natsConnection_Publish(nc_.get(), subj.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return Fail(s);
  return Ok();
}

Status Connection::Publish(std::string_view subject, std::string_view data, const Headers& headers) const {
  if (!nc_) return Plain(NATS_CONNECTION_CLOSED);
  std::string subj(subject);
  natsMsg* msg = nullptr;
  if (natsStatus s = natsMsg_Create(&msg, subj.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
      s != NATS_OK)
    return Fail(s);
  // Frees the message on every way out from here; the client does not take it over when it
  // publishes.
  Msg owned(msg);
  for (const auto& [k, v] : headers) natsMsgHeader_Set(msg, k.c_str(), v.c_str());
  if (natsStatus s = natsConnection_PublishMsg(nc_.get(), msg); s != NATS_OK) return Fail(s);
  return Ok();
}

// Reports through `kind` rather than a Result, so that a caller can tell a request nobody answered
// in time from one that failed outright. A subject without listeners counts as kFailed, since the
// client reports that with a status of its own.
RequestOutcome Connection::Request(std::string_view subject, std::string_view data, const Headers& headers,
                                   std::chrono::milliseconds timeout) const {
  RequestOutcome out;
  if (!nc_) {
    out.error = natsStatus_GetText(NATS_CONNECTION_CLOSED);
    return out;
  }
  std::string subj(subject);
  natsMsg* msg = nullptr;
  if (natsStatus s = natsMsg_Create(&msg, subj.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
      s != NATS_OK) {
    out.error = StatusText(s);
    return out;
  }
  Msg req(msg);
  for (const auto& [k, v] : headers) natsMsgHeader_Set(msg, k.c_str(), v.c_str());
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_RequestMsg(&reply, nc_.get(), msg, static_cast<int64_t>(timeout.count()));
  // Takes the reply before the status is looked at, so that it is freed on each return; it is
  // empty when none came.
  Msg got(reply);
  if (s == NATS_TIMEOUT) {
    out.kind = RequestOutcome::kTimeout;
    out.error = StatusText(s);
    return out;
  }
  if (s != NATS_OK || !got) {
    out.kind = RequestOutcome::kFailed;
    out.error = StatusText(s);
    return out;
  }
  out.kind = RequestOutcome::kReply;
  out.reply = std::move(got);
  return out;
}

// Waits for a round trip to the server, so Ok means that what this connection published before has
// reached it.
Status Connection::Flush(std::chrono::milliseconds timeout) const {
  if (!nc_) return Plain(NATS_CONNECTION_CLOSED);
  if (natsStatus s = natsConnection_FlushTimeout(nc_.get(), timeout.count()); s != NATS_OK) return Fail(s);
  return Ok();
}

Result<SyncSubscription> Connection::SubscribeSync(std::string_view subject) const {
  if (!nc_) return Plain(NATS_CONNECTION_CLOSED);
  std::string subj(subject);
  SyncSubscription out;
  if (natsStatus s = natsConnection_SubscribeSync(&out.sub_, nc_.get(), subj.c_str()); s != NATS_OK) {
    // Keeps the destructor of `out` from destroying something that was not made.
    out.sub_ = nullptr;
    return Fail(s);
  }
  // Holds the connection open for as long as the subscription lives, even when the caller drops
  // its own handle.
  out.nc_ = *this;
  return out;
}

// ---- Subscription --------------------------------------------------------------------------

// Shared by the handle and the client: the client's closure is a heap copy of a
// pointer to it, released when the client reports the subscription complete (closed,
// its last callback returned).
struct Subscription::State {
  Connection nc;
  natsSubscription* sub = nullptr;
  std::function<void(Msg)> on_msg;
  // Guards complete, unsubscribed and delivering. It is not held while on_msg runs, so the
  // callback may itself call Active or Unsubscribe.
  std::mutex mu;
  std::condition_variable cv;
  // Set once by OnComplete; Unsubscribe waits for it.
  bool complete = false;
  // Set by the first Unsubscribe, before the client's subscription is destroyed.
  bool unsubscribed = false;
  std::thread::id delivering;  // the thread inside the callback, if any

  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    // A reference is enough: the heap copy behind `closure` keeps the State alive until OnComplete
    // deletes it.
    auto& st = **static_cast<std::shared_ptr<State>*>(closure);
    {
      std::lock_guard lk(st.mu);
      st.delivering = std::this_thread::get_id();
    }
    st.on_msg(Msg(m));
    std::lock_guard lk(st.mu);
    st.delivering = {};
  }
  static void OnComplete(void* closure) {
    auto* keep = static_cast<std::shared_ptr<State>*>(closure);
    {
      auto& st = **keep;
      std::lock_guard lk(st.mu);
      st.complete = true;
      st.cv.notify_all();
    }
    // The lock has to be released first. When the handle has already let go, this drops the last
    // reference and destroys the State together with its mutex.
    delete keep;
  }
};

Result<Subscription> Connection::Subscribe(std::string_view subject, std::function<void(Msg)> on_msg) const {
  if (!nc_) return Plain(NATS_CONNECTION_CLOSED);
  auto st = std::make_shared<Subscription::State>();
  st->nc = *this;
  // Has to be set before the client subscribes: messages can reach OnMsg on the client's thread
  // before this method returns.
  st->on_msg = std::move(on_msg);
  auto* keep = new std::shared_ptr<Subscription::State>(st);
  std::string subj(subject);
  if (natsStatus s = natsConnection_Subscribe(&st->sub, nc_.get(), subj.c_str(), &Subscription::State::OnMsg, keep);
      s != NATS_OK) {
    // No subscription was made, so neither callback will run and the closure has to be freed here.
    delete keep;
    st->sub = nullptr;
    return Fail(s);
  }
  if (natsStatus s = natsSubscription_SetOnCompleteCB(st->sub, &Subscription::State::OnComplete, keep);
      s != NATS_OK) {
    // Closed already (the connection went): no callback comes any more, and the
    // client never calls the completion; its closure is ours to free.
    natsSubscription_Destroy(st->sub);
    st->sub = nullptr;
    delete keep;
    return Fail(s);
  }
  Subscription out;
  out.st_ = std::move(st);
  return out;
}

Subscription::~Subscription() { Unsubscribe(); }

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Letting go of st_ alone would not end the old subscription, since the client's closure keeps
    // its State. May wait for a running callback, as Unsubscribe does.
    Unsubscribe();
    st_ = std::move(o.st_);
  }
  return *this;
}

bool Subscription::Active() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  // The flag is tested first on purpose: Unsubscribe sets it under this lock before it destroys
  // the subscription, so IsValid is not asked about a destroyed one.
  return !st_->unsubscribed && !st_->complete && natsSubscription_IsValid(st_->sub);
}

void Subscription::Unsubscribe() {
  if (!st_) return;
  // Empties the handle, so that a second call returns at once, while the local pointer keeps the
  // State for the rest of this method.
  std::shared_ptr<State> st = std::move(st_);
  bool in_callback = false;
  {
    std::lock_guard lk(st->mu);
    if (st->unsubscribed) return;
    st->unsubscribed = true;
    // Called from inside on_msg, the wait below would be for this very thread: the completion
    // comes only after the callback has returned, so the full 30 seconds would pass.
    in_callback = st->delivering == std::this_thread::get_id();
  }
  // Fails only when the subscription is closed already; the completion comes then
  // (or has come) all the same.
  (void)natsSubscription_Unsubscribe(st->sub);
  if (!in_callback) {
    std::unique_lock lk(st->mu);
    // Bounded: the client reports the completion once its delivery thread has
    // left the callback; a callback that never returns keeps its state alive.
    st->cv.wait_for(lk, std::chrono::seconds(30), [&] { return st->complete; });
  }
  natsSubscription_Destroy(st->sub);
  st->sub = nullptr;
}

// ---- SyncSubscription ----------------------------------------------------------------------

SyncSubscription::~SyncSubscription() { natsSubscription_Destroy(sub_); }

SyncSubscription::SyncSubscription(SyncSubscription&& o) noexcept
    : nc_(std::move(o.nc_)), sub_(std::exchange(o.sub_, nullptr)) {}

SyncSubscription& SyncSubscription::operator=(SyncSubscription&& o) noexcept {
  if (this != &o) {
    natsSubscription_Destroy(sub_);
    sub_ = std::exchange(o.sub_, nullptr);
    // Assigned last: the old subscription must be destroyed before the connection it belongs to is
    // released.
    nc_ = std::move(o.nc_);
  }
  return *this;
}

// When nothing arrives in time the caller gets an error with the timeout's text, not an empty Msg.
Result<Msg> SyncSubscription::NextMsg(std::chrono::milliseconds timeout) {
  if (sub_ == nullptr) return Plain(NATS_INVALID_SUBSCRIPTION);
  natsMsg* m = nullptr;
  if (natsStatus s = natsSubscription_NextMsg(&m, sub_, timeout.count()); s != NATS_OK) return Fail(s);
  return Msg(m);
}

// ---- JetStream -------------------------------------------------------------------------------

struct JetStream::Impl {
  // Runs before the members are destroyed, so the connection is still open when the context goes.
  ~Impl() { jsCtx_Destroy(js); }
  static void OnAsyncError(jsCtx*, jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    // The error is passed on only together with its message, since the handler's use lies in
    // knowing what was not stored. OutOf copies, because the client keeps the original.
    if (pae == nullptr || pae->Msg == nullptr || !self->on_async_error) return;
    self->on_async_error(OutOf(pae->Msg), StatusText(pae->Err, pae->ErrCode));
  }

  Connection nc;  // kept open while the context lives
  jsCtx* js = nullptr;
  std::function<void(OutMsg, std::string)> on_async_error;
};

Result<JetStream> Connection::JetStream(JetStreamOptions opts) const {
  if (!nc_) return Plain(NATS_CONNECTION_CLOSED);
  auto impl = std::make_shared<natsasync::JetStream::Impl>();
  impl->nc = *this;
  impl->on_async_error = std::move(opts.on_async_error);
  jsOptions o;
  jsOptions_Init(&o);
  // Values that are not positive leave the defaults set by jsOptions_Init in place.
  if (opts.wait.count() > 0) o.Wait = opts.wait.count();
  if (opts.async_max_pending > 0) o.PublishAsync.MaxPending = opts.async_max_pending;
  if (opts.async_stall_wait.count() > 0) o.PublishAsync.StallWait = opts.async_stall_wait.count();
  if (impl->on_async_error) {
    o.PublishAsync.ErrHandler = &natsasync::JetStream::Impl::OnAsyncError;
    // A bare pointer, valid because the Impl sits on the heap: copying or moving the JetStream
    // handle does not move it, and the context is destroyed in ~Impl, before the handler member.
    o.PublishAsync.ErrHandlerClosure = impl.get();
  }
  if (natsStatus s = natsConnection_JetStream(&impl->js, nc_.get(), &o); s != NATS_OK) {
    impl->js = nullptr;
    return Fail(s);
  }
  natsasync::JetStream out;
  out.impl_ = std::move(impl);
  return out;
}

jsCtx* JetStream::Native() const { return impl_ ? impl_->js : nullptr; }

// Tries to add the stream, then to update it, and recreates it when both fail or when a consumer
// turns out to be ahead of it. The calls share one deadline: each gets what the earlier ones left,
// and at least 1 ms.
Status JetStream::EnsureStream(const StreamSettings& st, std::chrono::milliseconds deadline,
                               const std::function<void(StreamRecreate, const std::string&)>& before_recreate) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsCtx* js = impl_->js;
  const auto until = Clock::now() + deadline;
  // cfg points into this array and into the strings of `st`; both must stay unchanged until the
  // last use of cfg, which may be in recreate.
  std::vector<const char*> subjects;
  for (const auto& s : st.subjects) subjects.push_back(s.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = st.name.c_str();
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  cfg.Retention = RetentionOf(st.retention);
  cfg.Storage = js_FileStorage;

  // Deleting takes the stored messages and the stream's consumers along, so consumers have to be
  // set up again afterwards. The result of the delete is ignored: when the stream could not be
  // removed, the add that follows reports it.
  auto recreate = [&]() -> Status {
    jsOptions o = Until(until);
    (void)js_DeleteStream(js, st.name.c_str(), &o, nullptr);
    o = Until(until);
    jsStreamInfo* fresh = nullptr;
    jsErrCode code = kNoCode;
    natsStatus s = js_AddStream(&fresh, js, &cfg, &o, &code);
    jsStreamInfo_Destroy(fresh);
    if (s != NATS_OK) return Fail(s, code);
    return Ok();
  };

  jsStreamInfo* si = nullptr;
  jsErrCode code = kNoCode;
  jsOptions o = Until(until);
  // Succeeds for a new stream and for one that already has exactly these settings; for one with
  // other settings the update below takes over.
  natsStatus s = js_AddStream(&si, js, &cfg, &o, &code);
  if (s != NATS_OK) {
    // Cleared so that the text reported below belongs to the update and not to the failed add.
    code = kNoCode;
    o = Until(until);
    s = js_UpdateStream(&si, js, &cfg, &o, &code);
  }
  jsStreamInfo_Destroy(si);
  si = nullptr;
  if (s != NATS_OK) {
    // Called before anything is deleted; the error text is that of the update.
    if (before_recreate) before_recreate(StreamRecreate::kUpdateFailed, StatusText(s, code));
    return recreate();
  }

  // A stream wiped while its consumers survived starts afresh: ahead of the stream by
  // what they acknowledged or by what they were handed, they would wait for sequences
  // the stream gives out again.
  o = Until(until);
  // The stream itself is in place by now, so a check that cannot be made does not turn the result
  // into a failure.
  if (js_GetStreamInfo(&si, js, st.name.c_str(), &o, nullptr) != NATS_OK || si == nullptr) return Ok();
  const uint64_t last_seq = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  jsConsumerInfoList* list = nullptr;
  o = Until(until);
  if (js_Consumers(&list, js, st.name.c_str(), &o, nullptr) != NATS_OK || list == nullptr) return Ok();
  bool ahead = false;
  for (int i = 0; i < list->Count && !ahead; ++i) {
    const jsConsumerInfo* c = list->List[i];
    // Strictly greater, since a consumer that has caught up stands exactly at last_seq. With
    // last_seq 3 and an ack floor of 57 the consumer would skip messages 4 to 57. Delivered is
    // tested as well because messages handed out but not acknowledged leave the floor behind.
    ahead = c->AckFloor.Stream > last_seq || c->Delivered.Stream > last_seq;
  }
  jsConsumerInfoList_Destroy(list);
  if (!ahead) return Ok();
  if (before_recreate) before_recreate(StreamRecreate::kConsumersAhead, "");
  return recreate();
}

Result<StreamInfo> JetStream::GetStreamInfo(const std::string& stream) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsStreamInfo* si = nullptr;
  jsErrCode code = kNoCode;
  // Null options mean the context's own wait applies, as in the other administrative calls below.
  if (natsStatus s = js_GetStreamInfo(&si, impl_->js, stream.c_str(), nullptr, &code); s != NATS_OK)
    return Fail(s, code);
  StreamInfo out{si->State.Msgs, si->State.FirstSeq, si->State.LastSeq};
  jsStreamInfo_Destroy(si);
  return out;
}

// Removes the stream's messages and consumers too. A stream that does not exist is an error.
Status JetStream::DeleteStream(const std::string& stream) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsErrCode code = kNoCode;
  if (natsStatus s = js_DeleteStream(impl_->js, stream.c_str(), nullptr, &code); s != NATS_OK) return Fail(s, code);
  return Ok();
}

Status JetStream::AddConsumer(const std::string& stream, const ConsumerSettings& c) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsConsumerConfig cc = ConfigOf(c);
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = kNoCode;
  natsStatus s = js_AddConsumer(&ci, impl_->js, stream.c_str(), &cc, nullptr, &code);
  // The returned info is not needed; freeing it before the status check covers both outcomes.
  jsConsumerInfo_Destroy(ci);
  if (s != NATS_OK) return Fail(s, code);
  return Ok();
}

Status JetStream::UpdateConsumer(const std::string& stream, const ConsumerSettings& c) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsConsumerConfig cc = ConfigOf(c);
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = kNoCode;
  natsStatus s = js_UpdateConsumer(&ci, impl_->js, stream.c_str(), &cc, nullptr, &code);
  jsConsumerInfo_Destroy(ci);
  if (s != NATS_OK) return Fail(s, code);
  return Ok();
}

Status JetStream::UpsertConsumer(const std::string& stream, const ConsumerSettings& c) {
  // The error of a failed update is dropped, so what the caller sees on failure is the reason the
  // add gave.
  if (UpdateConsumer(stream, c)) return Ok();
  return AddConsumer(stream, c);
}

// The messages stay in the stream, but the consumer's position is lost: one made again under this
// name starts as its deliver policy says.
Status JetStream::DeleteConsumer(const std::string& stream, const std::string& durable) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsErrCode code = kNoCode;
  if (natsStatus s = js_DeleteConsumer(impl_->js, stream.c_str(), durable.c_str(), nullptr, &code); s != NATS_OK)
    return Fail(s, code);
  return Ok();
}

Result<ConsumerInfo> JetStream::GetConsumerInfo(const std::string& stream, const std::string& durable) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = kNoCode;
  if (natsStatus s = js_GetConsumerInfo(&ci, impl_->js, stream.c_str(), durable.c_str(), nullptr, &code);
      s != NATS_OK)
    return Fail(s, code);
  // InfoOf copies every string, so the client's object can be freed right after.
  ConsumerInfo out = InfoOf(ci);
  jsConsumerInfo_Destroy(ci);
  return out;
}

Result<std::vector<ConsumerInfo>> JetStream::Consumers(const std::string& stream) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsConsumerInfoList* list = nullptr;
  jsErrCode code = kNoCode;
  if (natsStatus s = js_Consumers(&list, impl_->js, stream.c_str(), nullptr, &code); s != NATS_OK)
    return Fail(s, code);
  std::vector<ConsumerInfo> out;
  // Without a list the result is an empty vector, not an error. The entries belong to the list and
  // are freed with it.
  if (list != nullptr) {
    for (int i = 0; i < list->Count; ++i) out.push_back(InfoOf(list->List[i]));
    jsConsumerInfoList_Destroy(list);
  }
  return out;
}

// Ok means that the stream has stored the message. After a timeout it may or may not be stored,
// and as no message id is sent, publishing it again can store it twice.
Result<PubAck> JetStream::Publish(std::string_view subject, std::string_view data, std::chrono::milliseconds wait) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = wait.count();
  std::string subj(subject);
  jsPubAck* ack = nullptr;
  jsErrCode code = kNoCode;
  natsStatus s = js_Publish(&ack, impl_->js, subj.c_str(), data.data(), static_cast<int>(data.size()), &po, &code);
  if (s != NATS_OK) {
    jsPubAck_Destroy(ack);
    return Fail(s, code);
  }
  PubAck out{Copy(ack->Stream), ack->Sequence, ack->Duplicate};
  jsPubAck_Destroy(ack);
  return out;
}

// Returns before the server has answered; a refusal arrives later at on_async_error. The call can
// block for up to the stall wait when async_max_pending messages are unanswered.
Status JetStream::PublishAsync(std::string_view subject, std::string_view data) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  std::string subj(subject);
  natsStatus s = js_PublishAsync(impl_->js, subj.c_str(), data.data(), static_cast<int>(data.size()), nullptr);
  if (s != NATS_OK) return Fail(s);
  return Ok();
}

// False means that answers were still outstanding when the time ran out. True means that none are,
// not that each message was stored: refused ones went to on_async_error.
Result<bool> JetStream::WaitAsyncComplete(std::chrono::milliseconds wait) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = wait.count();
  natsStatus s = js_PublishAsyncComplete(impl_->js, &po);
  if (s == NATS_TIMEOUT) return false;
  if (s != NATS_OK) return Fail(s);
  return true;
}

// Takes the unanswered messages over from the client, so a second call does not return them again.
// Meant for the time after WaitAsyncComplete gave false, when the caller wants to keep or resend
// them. Empty also when the client has no list to give.
std::vector<OutMsg> JetStream::AsyncPending() {
  std::vector<OutMsg> out;
  if (!impl_) return out;
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, impl_->js) != NATS_OK) return out;
  for (int i = 0; i < pending.Count; ++i) out.push_back(OutOf(pending.Msgs[i]));
  natsMsgList_Destroy(&pending);
  return out;
}

Result<PullSubscription> JetStream::PullSubscribe(const std::string& stream, const std::string& durable,
                                                  const std::string& subject) {
  if (!impl_) return Plain(NATS_CONNECTION_CLOSED);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  // Naming stream and consumer binds to a consumer that exists; it is not created here, so
  // AddConsumer or UpsertConsumer has to come first.
  so.Consumer = durable.c_str();
  so.ManualAck = true;
  PullSubscription out;
  jsErrCode code = kNoCode;
  if (natsStatus s = js_PullSubscribe(&out.sub_, impl_->js, subject.c_str(), durable.c_str(), nullptr, &so, &code);
      s != NATS_OK) {
    out.sub_ = nullptr;
    return Fail(s, code);
  }
  // Keeps the context, and through it the connection, alive for as long as the subscription.
  out.js_ = *this;
  return out;
}

// ---- PullSubscription ----------------------------------------------------------------------

PullSubscription::~PullSubscription() { natsSubscription_Destroy(sub_); }

PullSubscription::PullSubscription(PullSubscription&& o) noexcept
    : js_(std::move(o.js_)), sub_(std::exchange(o.sub_, nullptr)) {}

PullSubscription& PullSubscription::operator=(PullSubscription&& o) noexcept {
  if (this != &o) {
    natsSubscription_Destroy(sub_);
    sub_ = std::exchange(o.sub_, nullptr);
    // After the destroy, for the old subscription still needs its context and connection.
    js_ = std::move(o.js_);
  }
  return *this;
}

// The handle keeps its pointer, which the destructor frees; it cannot be used for fetching
// afterwards.
void PullSubscription::Unsubscribe() {
  if (sub_ != nullptr) natsSubscription_Unsubscribe(sub_);
}

namespace {

natsStatus FetchInto(natsSubscription* sub, const PullRequest& req, natsMsgList* list, jsErrCode* code) {
  // A batch of 0 or less asks for one message.
  const int batch = std::max(1, req.batch);
  // Waits up to req.wait for messages. The no_wait request below is answered with what the server
  // has at hand; it takes its limit in nanoseconds and leaves `code` as it was.
  if (!req.no_wait) return natsSubscription_Fetch(list, sub, batch, static_cast<int64_t>(req.wait.count()), code);
  jsFetchRequest fr;
  jsFetchRequest_Init(&fr);
  fr.Batch = batch;
  fr.NoWait = true;
  fr.Expires = Nanos(req.wait);
  return natsSubscription_FetchRequest(list, sub, &fr);
}

}  // namespace

Result<std::vector<Msg>> PullSubscription::Fetch(const PullRequest& req) {
  if (sub_ == nullptr) return Plain(NATS_INVALID_SUBSCRIPTION);
  natsMsgList list{};
  jsErrCode code = kNoCode;
  natsStatus s = FetchInto(sub_, req, &list, &code);
  std::vector<Msg> out;
  for (int i = 0; i < list.Count; ++i) {
    out.emplace_back(list.Msgs[i]);
    // The Msg owns it now; an entry left in the list would be freed a second time by the destroy
    // below.
    list.Msgs[i] = nullptr;
  }
  natsMsgList_Destroy(&list);
  if (s != NATS_OK) return Fail(s, code);
  return out;
}

// Runs the pull loop on the calling thread and returns when the loop ends. The handle must neither
// be moved nor destroyed meanwhile, since the loop works on a plain copy of sub_. The lambdas may
// refer to `hooks` because they live no longer than this call.
void PullSubscription::Run(std::stop_token st, const PullLoopOptions& opts, const PullHooks& hooks) {
  if (sub_ == nullptr) return;
  natsSubscription* sub = sub_;
  PullLoopHooks low;
  low.on_messages = [&hooks](std::vector<natsMsg*> raw) {
    std::vector<Msg> msgs;
    msgs.reserve(raw.size());
    // Each raw message gets its owner here; the hook then takes them over as a whole.
    for (natsMsg* m : raw) msgs.emplace_back(m);
    hooks.on_messages(std::move(msgs));
  };
  // An unset hook stays unset in `low`, so that the loop can tell it is missing instead of calling
  // into an empty function.
  if (hooks.on_error) {
    low.on_error = [&hooks](natsStatus s, jsErrCode code, std::chrono::milliseconds pause) {
      hooks.on_error(StatusText(s, code), pause);
    };
  }
  if (hooks.next) {
    // Asks hooks.next() anew for each fetch, so batch size and wait may change from one to the
    // next.
    low.fetch = [&hooks, sub](natsMsgList* list, jsErrCode* code) { return FetchInto(sub, hooks.next(), list, code); };
  }
  RunPullLoop(st, sub, opts, low);
}

}  // namespace tvl::natsasync
