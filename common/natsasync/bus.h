// Typed handles of the message bus, so that no caller drives the C client itself.
//
//   natsasync::Connection nc = message->GetNatsConn();       // shared; empty when none
//   auto js = nc.JetStream({.wait = 10s});                    // a context of its own
//   js->EnsureStream({.name = "TVL_TASK_STREAM", .subjects = {"task.>"},
//                     .retention = natsasync::Retention::kInterest}, 10s);
//   js->UpsertConsumer("TVL_TASK_STREAM", {.durable = "c", .filter_subject = "task.x", ...});
//   auto sub = js->PullSubscribe("TVL_TASK_STREAM", "c", "task.x");
//   sub->Run(st, {.batch = 1}, {.on_messages = [](std::vector<natsasync::Msg> msgs) {
//     for (auto& m : msgs) { Handle(m.Data()); m.Ack(); }
//   }});
//
// Connection and JetStream are cheap shared handles: a copy refers to the same client
// connection (or context), which stays open while any holder has it. Every call may be
// made from any thread (the client serialises its own writes). Failures come back as
// errors with the client's status text; nothing here throws.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/natsasync/conn.h"
#include "common/natsasync/pull_loop.h"
#include "common/tvlerrors/error.h"

namespace tvl::natsasync {

class JetStream;
class PullSubscription;
class Subscription;
class SyncSubscription;

// One received message; owns the client's message and frees it when it goes.
// Move-only. The acknowledgements answer JetStream deliveries; on a plain message they
// fail.
class Msg {
 public:
  Msg() = default;
  explicit Msg(natsMsg* m) : m_(m) {}
  // A JetStream delivery read from a plain subscription (a pull of one's own): its
  // acknowledgements are published on `ack_via` to its reply subject.
  Msg(natsMsg* m, natsConnection* ack_via) : m_(m), ack_via_(ack_via) {}
  ~Msg();
  Msg(Msg&& o) noexcept : m_(std::exchange(o.m_, nullptr)), ack_via_(std::exchange(o.ack_via_, nullptr)) {}
  Msg& operator=(Msg&& o) noexcept;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  explicit operator bool() const { return m_ != nullptr; }
  // The body (valid while the message lives); "" for an empty message.
  std::string_view Data() const;
  std::string Subject() const;
  // The reply subject ("" when none).
  std::string Reply() const;
  // A header's first value, or none.
  std::optional<std::string> Header(std::string_view key) const;
  // How many times the server has handed this message out (1 the first time); 0 when
  // the message carries no JetStream metadata.
  uint64_t NumDelivered() const;

  Status Ack();
  Status Nak();
  // Delivered again after `delay`.
  Status NakWithDelay(std::chrono::milliseconds delay);
  // Tells the server the message is still being worked on (its ack wait starts again).
  Status InProgress();
  // Never delivered again.
  Status Term();

 private:
  // Sends an acknowledgement body ("+ACK", "-NAK", ...) on ack_via_.
  Status Answer(std::string_view body);

  natsMsg* m_ = nullptr;
  natsConnection* ack_via_ = nullptr;
};

// A message waiting for its acknowledgement, or kept to be sent again.
struct OutMsg {
  std::string subject;
  std::string data;
};

// Settings of a JetStream context.
struct JetStreamOptions {
  // The longest wait of one call to the server (stream and consumer management, a
  // pull subscription's set-up); 0: the client's default (5 s).
  std::chrono::milliseconds wait{0};
  // Asynchronous publishing: messages in flight at most before PublishAsync blocks
  // (0: the client's default), and how long it then blocks at most.
  int64_t async_max_pending = 0;
  std::chrono::milliseconds async_stall_wait{0};
  // Told of each asynchronous publish the server refused or never acknowledged, with
  // the message and the error text; on one of the client's threads.
  std::function<void(OutMsg msg, std::string error)> on_async_error = {};
};

// Message headers, in order: (key, value).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The outcome of a request: the reply, or why none came.
struct RequestOutcome {
  enum Kind { kReply, kTimeout, kFailed } kind = kFailed;
  Msg reply;          // kReply
  std::string error;  // the client's text otherwise
};

// The process's connection to the message server, shared by its holders.
class Connection {
 public:
  Connection() = default;
  explicit Connection(SharedConn nc) : nc_(std::move(nc)) {}

  explicit operator bool() const { return nc_ != nullptr; }
  bool operator==(const Connection& o) const { return nc_ == o.nc_; }
  // True while the client is connected (not closed, not reconnecting).
  bool Connected() const;

  // A plain (non-JetStream) message without headers.
  Status Publish(std::string_view subject, std::string_view data) const;
  // The same with headers (an answer to a request goes to the request's Reply()).
  Status Publish(std::string_view subject, std::string_view data, const Headers& headers) const;
  // Sends a request with the headers given and waits up to `timeout` for one reply.
  // No responder, a closed connection: kFailed.
  RequestOutcome Request(std::string_view subject, std::string_view data, const Headers& headers,
                         std::chrono::milliseconds timeout) const;
  // Waits until the server has seen everything sent so far.
  Status Flush(std::chrono::milliseconds timeout) const;
  // A subscription whose messages are taken one by one (NextMsg).
  Result<SyncSubscription> SubscribeSync(std::string_view subject) const;
  // A subscription whose messages the client hands to `on_msg`, one after another on
  // a delivery thread of the client (a slow callback holds up the next message).
  // The callback must not throw.
  Result<Subscription> Subscribe(std::string_view subject, std::function<void(Msg)> on_msg) const;
  // A JetStream context of its own on this connection.
  Result<natsasync::JetStream> JetStream(JetStreamOptions opts = {}) const;

  // The client's connection, for the packages that drive the client themselves (the
  // async bus, the task center). Valid while this handle lives.
  natsConnection* Native() const { return nc_.get(); }

 private:
  SharedConn nc_;
};

// Connects (as Connect) and shares the connection.
Result<Connection> Dial(const std::string& url, std::chrono::milliseconds deadline);

// A subscription on a plain subject, read one message at a time. Move-only; closed
// when it goes.
class SyncSubscription {
 public:
  SyncSubscription() = default;
  ~SyncSubscription();
  SyncSubscription(SyncSubscription&& o) noexcept;
  SyncSubscription& operator=(SyncSubscription&& o) noexcept;
  SyncSubscription(const SyncSubscription&) = delete;
  SyncSubscription& operator=(const SyncSubscription&) = delete;

  // The next message, waiting up to `timeout`.
  Result<Msg> NextMsg(std::chrono::milliseconds timeout);

 private:
  friend class Connection;
  Connection nc_;
  natsSubscription* sub_ = nullptr;
};

// A subscription on a plain subject with a message callback. Move-only.
// Unsubscribe (also at the end of the handle) stops the deliveries and, unless it is
// called from inside the callback, waits until a callback that is running has
// returned, so that nothing the callback uses is needed afterwards. One owner uses the
// handle; its Unsubscribe may run while the client delivers on its own thread.
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& o) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // True while subscribed (not yet unsubscribed, the connection not closed).
  bool Active() const;
  void Unsubscribe();

  struct State;  // internal

 private:
  friend class Connection;
  std::shared_ptr<State> st_;
};

enum class Retention { kLimits, kInterest, kWorkQueue };

// A file-stored stream.
struct StreamSettings {
  std::string name = {};
  std::vector<std::string> subjects = {};
  Retention retention = Retention::kLimits;
};

struct StreamInfo {
  uint64_t msgs = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
};

// A durable pull consumer with explicit acknowledgements, delivering from the stream's
// start and replaying at once. Zero values leave the server's defaults.
struct ConsumerSettings {
  std::string durable = {};
  std::string filter_subject = {};
  std::chrono::milliseconds ack_wait{0};
  int64_t max_deliver = 0;
  int64_t max_ack_pending = 0;
  int64_t max_request_batch = 0;
  std::chrono::milliseconds max_request_expires{0};
};

struct ConsumerInfo {
  std::string stream;
  ConsumerSettings config;
  uint64_t num_pending = 0;        // messages not yet delivered
  uint64_t num_ack_pending = 0;    // delivered, not yet acknowledged
  uint64_t delivered_stream = 0;   // last stream sequence handed out
  uint64_t ack_floor_stream = 0;   // stream sequence up to which all is acknowledged
  // The server's record of the policies ConsumerSettings always asks for.
  bool ack_explicit = false;
  bool deliver_all = false;
};

// Why EnsureStream makes the stream anew.
enum class StreamRecreate {
  kUpdateFailed,    // neither created nor updated (settings the server cannot change)
  kConsumersAhead,  // a consumer is past the stream's last sequence (the store was wiped)
};

// A JetStream context, shared by its holders; it keeps its connection open.
class JetStream {
 public:
  JetStream() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Makes sure the stream exists with these settings: creates it or updates it; when
  // neither works, deletes it and creates it anew. Then, when a consumer of the stream
  // acknowledged or was handed sequences past the stream's last one (the store was
  // wiped while the consumers survived), the stream is made anew, empty, without its
  // consumers. `before_recreate` hears of each remaking with its reason and (for a
  // failed update) the error. All calls together take at most `deadline`. The error
  // is that of the last creation that failed.
  Status EnsureStream(const StreamSettings& s, std::chrono::milliseconds deadline,
                      const std::function<void(StreamRecreate why, const std::string& error)>& before_recreate = {});
  Result<StreamInfo> GetStreamInfo(const std::string& stream);
  Status DeleteStream(const std::string& stream);

  Status AddConsumer(const std::string& stream, const ConsumerSettings& c);
  Status UpdateConsumer(const std::string& stream, const ConsumerSettings& c);
  // Updates the consumer, creating it when that fails; the error is the creation's.
  Status UpsertConsumer(const std::string& stream, const ConsumerSettings& c);
  Status DeleteConsumer(const std::string& stream, const std::string& durable);
  Result<ConsumerInfo> GetConsumerInfo(const std::string& stream, const std::string& durable);
  Result<std::vector<ConsumerInfo>> Consumers(const std::string& stream);

  // Publishes and waits up to `wait` for the stream's acknowledgement.
  Result<PubAck> Publish(std::string_view subject, std::string_view data, std::chrono::milliseconds wait);
  // Publishes without waiting; a failure the server reports later goes to the
  // context's on_async_error. Blocks only while too many wait for their acknowledgement.
  Status PublishAsync(std::string_view subject, std::string_view data);
  // Waits up to `wait` until every asynchronous publish is acknowledged (or failed):
  // true when all are, false when some are still waiting at the end.
  Result<bool> WaitAsyncComplete(std::chrono::milliseconds wait);
  // The asynchronous publishes still waiting for their acknowledgement.
  std::vector<OutMsg> AsyncPending();

  // Binds to the durable pull consumer of the stream (which must exist).
  Result<PullSubscription> PullSubscribe(const std::string& stream, const std::string& durable,
                                         const std::string& subject);

  jsCtx* Native() const;

 private:
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One pull, as a pull loop asks for it.
struct PullRequest {
  int batch = 1;
  std::chrono::milliseconds wait{500};
  // Take what waits now; do not wait for more.
  bool no_wait = false;
};

struct PullHooks {
  // The messages of one pull that brought any, in stream order. Required.
  std::function<void(std::vector<Msg> msgs)> on_messages;
  // Each failed pull (not a time-out, not an empty stream), with the client's text
  // and the pause before the next pull. Optional.
  std::function<void(const std::string& error, std::chrono::milliseconds pause)> on_error = {};
  // The next pull; empty: `batch` messages waiting up to `wait` of the options.
  std::function<PullRequest()> next = {};
};

// A bound pull subscription. Move-only; closed and freed when it goes.
class PullSubscription {
 public:
  PullSubscription() = default;
  ~PullSubscription();
  PullSubscription(PullSubscription&& o) noexcept;
  PullSubscription& operator=(PullSubscription&& o) noexcept;
  PullSubscription(const PullSubscription&) = delete;
  PullSubscription& operator=(const PullSubscription&) = delete;

  explicit operator bool() const { return sub_ != nullptr; }
  // Runs the pull loop (RunPullLoop) on the calling thread until `st` is stopped; a
  // stop unsubscribes, so a pull in progress ends at once.
  void Run(std::stop_token st, const PullLoopOptions& opts, const PullHooks& hooks);
  // One pull.
  Result<std::vector<Msg>> Fetch(const PullRequest& req);
  // Closes the subscription from any thread: a running pull ends, Run returns once
  // its stop is requested.
  void Unsubscribe();

 private:
  friend class JetStream;
  JetStream js_;
  natsSubscription* sub_ = nullptr;
};

}  // namespace tvl::natsasync
