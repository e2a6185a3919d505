// The async event bus: one-way events between the system's processes with
// at-least-once delivery, over the JetStream work-queue stream "TVL_ASYNC_STREAM".
//
// A sender names the receiving process (its consumer) and an event name and hands over
// a payload; the receiving process runs the handler it registered for that name, even
// when it was down at the time of sending. Each process keeps one durable pull consumer
// whose handlers run one at a time, in delivery order, on the consumer's own thread.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/natsasync/bus.h"
#include "common/tvlerrors/error.h"

namespace tvl::natsasync {

inline constexpr char kStreamName[] = "TVL_ASYNC_STREAM";
inline constexpr char kStreamSubjects[] = "async.>";

inline constexpr char kOSConsumer[] = "tarvelleOSConsumer";
inline constexpr char kCoreConsumer[] = "tarvelleCoreConsumer";
inline constexpr char kAppConsumer[] = "appConsumer";
inline constexpr char kOSSubject[] = "async.tarvelle.os";
inline constexpr char kCoreSubject[] = "async.tarvelle.core";
inline constexpr char kAppSubjectPrefix[] = "async.app.";
// Durable name under which an app binds its consumer ("appConsumer_" + app code).
inline constexpr char kAppDurablePrefix[] = "appConsumer_";

// Event names of the system.
inline constexpr char kEventBlockDeviceMount[] = "block_device_mount_event";
inline constexpr char kEventBlockDeviceUmount[] = "block_device_umount_event";
inline constexpr char kEventDiskPoolPwdUpdate[] = "disk_storage_pool_pwd_update";
inline constexpr char kEventUserRegister[] = "user_register";
inline constexpr char kEventGroupSpaceAdd[] = "group_space_add";
inline constexpr char kEventAppMigration[] = "app_migration";
inline constexpr char kEventAppCleanup[] = "app_cleanup";

// Error texts.
inline constexpr char kErrNatsConnNil[] = "nats conn is nil";
inline constexpr char kErrAppConsumerNeedArgs[] = "app consumer need args";
inline constexpr char kErrConsumerUndefined[] = "the consumer has not yet been defined";
inline constexpr char kErrNoEventName[] = "no event name";

// The body of every message: {"eventName": ..., "payload": <base64 of the JSON value>}.
struct ProcessingEvent {
  std::string eventName;
  std::string payload;  // the JSON encoding of the event's value (raw bytes)
};
std::string EncodeProcessingEvent(const ProcessingEvent& ev);
// A body that is not a JSON object of that shape gives nothing.
std::optional<ProcessingEvent> DecodeProcessingEvent(std::string_view body);

// A handler takes the payload bytes (the JSON encoding of the value). An error makes
// the bus redeliver the message after the nak delay; an exception is a crash: it is
// logged and the message is redelivered once the acknowledgement wait has passed.
using Handler = std::function<tvl::Status(std::string_view payload)>;

// ConsumerSubject("tarvelleOSConsumer") -> "async.tarvelle.os"; "appConsumer" needs the
// app code as first argument. Errors: "app consumer need args",
// "the consumer has not yet been defined".
tvl::Result<std::string> ConsumerSubject(std::string_view consumer,
                                         const std::vector<std::string>& args = {});

// How the reception answers what no handler took and what crashed.
enum class DispatchRules {
  // The system's processes: an event with a name but no handler waits (naked) until its
  // last delivery, since a handler may be registered later; a crash is left to the
  // ack wait.
  kSystem,
  // Apps: an event without a handler is reported and acknowledged at once; a crash is
  // reported and naked with the nak delay.
  kApp,
};

// Settings of the bus. The defaults are the system's; tests shorten the waits.
struct Options {
  DispatchRules rules = DispatchRules::kSystem;
  // kApp: told of each event that no handler took (its name, "" when the body did
  // not decode) before it is acknowledged; and of each crash before the nak, called
  // inside the catch block (concurrent::CrashValue and LastThrowTrace work there).
  // Empty: the crash goes to concurrent::ReportCrash, the rest is silent.
  std::function<void(const std::string& event_name)> on_unhandled;
  std::function<void(const std::exception_ptr& crash)> on_crash;
  std::chrono::milliseconds ack_wait{60000};   // redelivery after a crash
  std::chrono::milliseconds nak_delay{5000};   // redelivery after a handler error
  int64_t max_deliver = 10;
  int64_t max_ack_pending = 20;
  std::chrono::milliseconds stream_timeout{10000};     // CreateOrUpdateStream, all calls
  std::chrono::milliseconds subscribe_timeout{30000};  // consumer set-up
  std::chrono::milliseconds publish_timeout{10000};    // wait for the server's ack
  std::chrono::milliseconds fetch_wait{500};           // one wait for messages; bounds Stop()
  // How long one pull request of the reception waits at the server; the next one goes
  // out at half of it, so that one always waits there.
  std::chrono::milliseconds pull_expires{30000};
};

// The process's handle of the bus. Thread-safe: handlers may be registered while the
// reception runs, publishing may happen from any thread. Does not own the connection,
// which must outlive the handle.
class AsyncHandler {
 public:
  // A handle on an open connection; nullptr gives "nats conn is nil".
  static tvl::Result<std::shared_ptr<AsyncHandler>> Create(natsConnection* nc, Options opts = {});
  ~AsyncHandler();
  AsyncHandler(const AsyncHandler&) = delete;
  AsyncHandler& operator=(const AsyncHandler&) = delete;

  // Stores the handler under the event name, replacing an earlier one.
  void RegisterHandler(const std::string& event_name, Handler handler);

  // Ensures the stream: creates it or updates it to the bus's settings, recreating it
  // when that fails or when a consumer's ack floor lies beyond the stream's last
  // sequence (the stream was wiped while consumers survived). Failures are logged only.
  void CreateOrUpdateStream();

  // Creates or updates the process's durable consumer and starts its reception thread.
  // "tarvelleOSConsumer" and "tarvelleCoreConsumer" bind under their own names; an
  // app's "appConsumer" takes its app code as first argument and binds the durable
  // "appConsumer_<code>" filtered on "async.app.<code>" ("app consumer need args"
  // without one). When neither creating nor updating the consumer works, it is
  // deleted and made anew. A second call for a running reception does nothing.
  tvl::Status SubscribeAsyncConsumer(std::string_view consumer, const std::vector<std::string>& args = {});

  // Sends one event: `payload_json` is the JSON encoding of the event's value.
  // Waits for the server's acknowledgement (bounded). `args` carries the app code for
  // "appConsumer".
  tvl::Status PublishAsyncEventRaw(std::string_view consumer, std::string_view event_name,
                                   std::string payload_json,
                                   const std::vector<std::string>& args = {});

  // As above, encoding `value` as JSON first (an encoding error is returned).
  template <class T>
  tvl::Status PublishAsyncEvent(std::string_view consumer, std::string_view event_name,
                                const T& value, const std::vector<std::string>& args = {}) {
    std::string bytes;
    try {
      bytes = nlohmann::json(value).dump();
    } catch (const std::exception& e) {
      return tvl::Err(e.what());
    }
    return PublishAsyncEventRaw(consumer, event_name, std::move(bytes), args);
  }

  // Stops the reception thread (at most one fetch wait) and waits for it. The
  // consumer stays on the server. Called by the destructor.
  void Stop();

  jsCtx* JetStream() const { return js_.Native(); }

 private:
  AsyncHandler(natsConnection* nc, natsasync::JetStream js, Options opts);
  void Receive(std::stop_token st);
  void Dispatch(Msg msg);
  void DispatchApp(Msg msg, const ProcessingEvent& ev, const Handler& h);
  Handler Lookup(const std::string& name);

  natsConnection* nc_;
  natsasync::JetStream js_;
  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Handler> handlers_;
  natsSubscription* sub_ = nullptr;  // the reception's inbox
  std::string inbox_;
  std::string next_subject_;  // where the consumer takes pull requests
  std::jthread reception_;
};

// The process-wide handle: InitHolder creates it on an open connection and keeps it;
// Holder() returns it (nullptr before). Call InitHolder on the main thread at start.
tvl::Result<std::shared_ptr<AsyncHandler>> InitHolder(natsConnection* nc, Options opts = {});
std::shared_ptr<AsyncHandler> Holder();

}  // namespace tvl::natsasync
