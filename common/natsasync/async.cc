#include "common/natsasync/async.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/plain_log.h"
#include "common/natsasync/base64.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/conn.h"

namespace tvl::natsasync {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Remaining(Clock::time_point until) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return std::max<int64_t>(ms, 1);
}

jsOptions JsOpts(Clock::time_point until) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = Remaining(until);
  return o;
}

constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr auto kRetryPauseMax = std::chrono::milliseconds(5000);

uint64_t Reconnects(natsConnection* nc) {
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return 0;
  uint64_t n = 0;
  if (natsConnection_GetStats(nc, stats) == NATS_OK)
    natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &n);
  natsStatistics_Destroy(stats);
  return n;
}

std::mutex g_holder_mu;
std::shared_ptr<AsyncHandler> g_holder;

}  // namespace

std::string EncodeProcessingEvent(const ProcessingEvent& ev) {
  nlohmann::json j = {{"eventName", ev.eventName}, {"payload", Base64Encode(ev.payload)}};
  return j.dump();
}

std::optional<ProcessingEvent> DecodeProcessingEvent(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  ProcessingEvent ev;
  if (auto it = j.find("eventName"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    ev.eventName = it->get<std::string>();
  }
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto raw = Base64Decode(it->get<std::string>());
    if (!raw) return std::nullopt;
    ev.payload = std::move(*raw);
  }
  return ev;
}

tvl::Result<std::string> ConsumerSubject(std::string_view consumer,
                                         const std::vector<std::string>& args) {
  if (consumer == kOSConsumer) return std::string(kOSSubject);
  if (consumer == kCoreConsumer) return std::string(kCoreSubject);
  if (consumer == kAppConsumer) {
    if (args.empty()) return tvl::Err(kErrAppConsumerNeedArgs);
    return std::string(kAppSubjectPrefix) + args.front();
  }
  return tvl::Err(kErrConsumerUndefined);
}

tvl::Result<std::shared_ptr<AsyncHandler>> AsyncHandler::Create(natsConnection* nc, Options opts) {
  if (nc == nullptr) return tvl::Err(kErrNatsConnNil);
  // The handle does not own the connection: a holder that never closes it.
  Connection borrowed(SharedConn(nc, [](natsConnection*) {}));
  auto js = borrowed.JetStream();
  if (!js) return tvl::Err(js.error());
  return std::shared_ptr<AsyncHandler>(new AsyncHandler(nc, std::move(*js), opts));
}

AsyncHandler::AsyncHandler(natsConnection* nc, natsasync::JetStream js, Options opts)
    : nc_(nc), js_(std::move(js)), opts_(opts) {}

AsyncHandler::~AsyncHandler() { Stop(); }

void AsyncHandler::RegisterHandler(const std::string& event_name, Handler handler) {
  std::lock_guard lk(mu_);
  handlers_[event_name] = std::move(handler);
}

Handler AsyncHandler::Lookup(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? Handler() : it->second;
}

void AsyncHandler::CreateOrUpdateStream() {
  StreamSettings st{.name = kStreamName, .subjects = {kStreamSubjects}, .retention = Retention::kWorkQueue};
  auto reported = [](StreamRecreate why, const std::string& error) {
    if (why == StreamRecreate::kUpdateFailed)
      concurrent::PlainPrintf("[ERROR] NATS流[{}]更新失败,重新创建该持久化流: {}", kStreamName, error);
    else
      concurrent::PlainPrintf("[WARN] NATS流[{}]序号错乱,重新创建该持久化流", kStreamName);
  };
  if (auto s = js_.EnsureStream(st, opts_.stream_timeout, reported); !s)
    concurrent::PlainPrintf("[ERROR] NATS流[{}]更新失败: {}", kStreamName, s.error().msg);
}

tvl::Status AsyncHandler::SubscribeAsyncConsumer(std::string_view consumer, const std::vector<std::string>& args) {
  auto subject = ConsumerSubject(consumer, args);
  if (!subject) return tvl::Err(subject.error());
  if (consumer == kAppConsumer && args.front().empty()) return tvl::Err(kErrAppConsumerNeedArgs);
  {
    std::lock_guard lk(mu_);
    if (sub_ != nullptr) return tvl::Ok();
  }
  const std::string durable =
      consumer == kAppConsumer ? std::string(kAppDurablePrefix) + args.front() : std::string(consumer);
  const auto until = Clock::now() + opts_.subscribe_timeout;

  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.ack_wait).count();
  cc.MaxDeliver = opts_.max_deliver;
  cc.MaxAckPending = opts_.max_ack_pending;
  cc.DeliverPolicy = js_DeliverAll;
  cc.FilterSubject = subject->c_str();

  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  jsOptions o = JsOpts(until);
  natsStatus s = js_AddConsumer(&ci, js_.Native(), kStreamName, &cc, &o, &code);
  if (s != NATS_OK) {
    o = JsOpts(until);
    code = static_cast<jsErrCode>(0);
    s = js_UpdateConsumer(&ci, js_.Native(), kStreamName, &cc, &o, &code);
  }
  if (s != NATS_OK) {
    // Settings that cannot be changed differ: start the consumer afresh.
    o = JsOpts(until);
    js_DeleteConsumer(js_.Native(), kStreamName, durable.c_str(), &o, nullptr);
    o = JsOpts(until);
    code = static_cast<jsErrCode>(0);
    s = js_AddConsumer(&ci, js_.Native(), kStreamName, &cc, &o, &code);
    if (s != NATS_OK) return tvl::Err(StatusText(s, code));
  }
  jsConsumerInfo_Destroy(ci);

  // The reception pulls on an inbox of its own (see Receive).
  natsInbox* inbox = nullptr;
  if (s = natsInbox_Create(&inbox); s != NATS_OK) return tvl::Err(StatusText(s));
  std::string inbox_name(inbox);
  natsInbox_Destroy(inbox);
  natsSubscription* sub = nullptr;
  if (s = natsConnection_SubscribeSync(&sub, nc_, inbox_name.c_str()); s != NATS_OK) return tvl::Err(StatusText(s));
  std::lock_guard lk(mu_);
  sub_ = sub;
  inbox_ = std::move(inbox_name);
  next_subject_ = fmt::format("$JS.API.CONSUMER.MSG.NEXT.{}.{}", kStreamName, durable);
  reception_ = std::jthread([this](std::stop_token st) { Receive(st); });
  return tvl::Ok();
}

// The reception keeps a pull request of its own waiting at the server at all times
// rather than pulling in short fetches one after another. The server hands a message
// that comes due again (its nak delay or ack wait ran out) to the oldest request that
// waits; when the only requests it finds have just expired, it drops that delivery
// until the ack wait has passed once more, and the message has lost one of its
// deliveries. Each request asks for a batch and waits `pull_expires`; the next one
// goes out when the newest is half way through, when less than half a batch is still
// asked for, after a reconnect (the server may have lost its requests) and after the
// server refused one.
void AsyncHandler::Receive(std::stop_token st) {
  const int64_t batch = std::max<int64_t>(opts_.max_ack_pending, 1);
  const std::string request = fmt::format(R"({{"batch":{},"expires":{}}})", batch,
                                          std::chrono::nanoseconds(opts_.pull_expires).count());
  int64_t asked = 0;  // messages the standing requests may still bring
  Clock::time_point renew_at{};
  uint64_t reconnects = Reconnects(nc_);
  auto pause = kRetryPause;
  std::mutex pause_mu;
  std::condition_variable_any pause_cv;
  while (!st.stop_requested()) {
    if (const uint64_t now = Reconnects(nc_); now != reconnects) {
      reconnects = now;
      asked = 0;
    }
    if (asked <= batch / 2 || Clock::now() >= renew_at) {
      if (natsConnection_PublishRequestString(nc_, next_subject_.c_str(), inbox_.c_str(), request.c_str()) ==
          NATS_OK) {
        asked += batch;
        renew_at = Clock::now() + opts_.pull_expires / 2;
      }
    }
    natsMsg* raw = nullptr;
    natsStatus s = natsSubscription_NextMsg(&raw, sub_, opts_.fetch_wait.count());
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      // Server away or reconnecting: try again shortly.
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    Msg msg(raw, nc_);
    if (auto status = msg.Header("Status"); status && msg.Reply().empty()) {
      // A request ended without its batch: what it still asked for is no longer.
      if (*status == "408") {
        auto left = msg.Header("Nats-Pending-Messages");
        asked -= left ? std::max<int64_t>(std::strtoll(left->c_str(), nullptr, 10), 0) : asked;
        asked = std::max<int64_t>(asked, 0);
      } else if (*status != "100") {
        // Refused (the consumer is gone, too many requests wait): ask anew after a pause.
        asked = 0;
        std::unique_lock l(pause_mu);
        if (pause_cv.wait_for(l, st, pause, [] { return false; })) break;
        pause = std::min(pause * 2, kRetryPauseMax);
      }
      continue;
    }
    pause = kRetryPause;
    asked = std::max<int64_t>(asked - 1, 0);
    Dispatch(std::move(msg));
  }
}

void AsyncHandler::Dispatch(Msg msg) {
  auto ev = DecodeProcessingEvent(msg.Data());
  if (!ev) ev = ProcessingEvent{};
  Handler h = Lookup(ev->eventName);
  if (opts_.rules == DispatchRules::kApp) {
    DispatchApp(std::move(msg), *ev, h);
    return;
  }
  if (!h) {
    // A handler may be registered after the reception started: keep an event with a
    // name for later until its last delivery, then drop it. Undecodable bodies go now.
    if (!ev->eventName.empty() && msg.NumDelivered() < static_cast<uint64_t>(opts_.max_deliver)) {
      (void)msg.NakWithDelay(opts_.nak_delay);
    } else {
      (void)msg.Ack();
    }
    return;
  }
  try {
    auto st = h(ev->payload);
    if (st) {
      (void)msg.Ack();
    } else {
      (void)msg.NakWithDelay(opts_.nak_delay);
    }
  } catch (...) {
    // Neither acked nor naked: the server redelivers once the ack wait has passed.
    concurrent::ReportCrash(std::current_exception());
  }
}

void AsyncHandler::DispatchApp(Msg msg, const ProcessingEvent& ev, const Handler& h) {
  if (!h) {
    if (opts_.on_unhandled) opts_.on_unhandled(ev.eventName);
    (void)msg.Ack();
    return;
  }
  try {
    auto st = h(ev.payload);
    if (st) {
      (void)msg.Ack();
    } else {
      (void)msg.NakWithDelay(opts_.nak_delay);
    }
  } catch (...) {
    if (opts_.on_crash) {
      opts_.on_crash(std::current_exception());
    } else {
      concurrent::ReportCrash(std::current_exception());
    }
    (void)msg.NakWithDelay(opts_.nak_delay);
  }
}

tvl::Status AsyncHandler::PublishAsyncEventRaw(std::string_view consumer, std::string_view event_name,
                                               std::string payload_json,
                                               const std::vector<std::string>& args) {
  auto subject = ConsumerSubject(consumer, args);
  if (!subject) return tvl::Err(subject.error());
  if (event_name.empty()) return tvl::Err(kErrNoEventName);
  std::string body = EncodeProcessingEvent({std::string(event_name), std::move(payload_json)});
  auto ack = js_.Publish(*subject, body, opts_.publish_timeout);
  if (!ack) return tvl::Err(ack.error());
  return tvl::Ok();
}

void AsyncHandler::Stop() {
  if (reception_.joinable()) {
    reception_.request_stop();
    reception_.join();
  }
  std::lock_guard lk(mu_);
  if (sub_ != nullptr) {
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }
}

tvl::Result<std::shared_ptr<AsyncHandler>> InitHolder(natsConnection* nc, Options opts) {
  auto h = AsyncHandler::Create(nc, opts);
  if (!h) return h;
  std::lock_guard lk(g_holder_mu);
  g_holder = *h;
  return h;
}

std::shared_ptr<AsyncHandler> Holder() {
  std::lock_guard lk(g_holder_mu);
  return g_holder;
}

}  // namespace tvl::natsasync
