#include "common/natsasync/async.h"

#include <fmt/format.h>

#include <algorithm>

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

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kStreamName;
  so.Consumer = durable.c_str();
  natsSubscription* sub = nullptr;
  o = JsOpts(until);
  code = static_cast<jsErrCode>(0);
  s = js_PullSubscribe(&sub, js_.Native(), subject->c_str(), durable.c_str(), &o, &so, &code);
  if (s != NATS_OK) return tvl::Err(StatusText(s, code));
  std::lock_guard lk(mu_);
  sub_ = sub;
  reception_ = std::jthread([this](std::stop_token st) { Receive(st); });
  return tvl::Ok();
}

void AsyncHandler::Receive(std::stop_token st) {
  const int batch = static_cast<int>(std::max<int64_t>(opts_.max_ack_pending, 1));
  while (!st.stop_requested()) {
    natsMsgList list{};
    natsStatus s = natsSubscription_Fetch(&list, sub_, batch, opts_.fetch_wait.count(), nullptr);
    if (s != NATS_OK) {
      natsMsgList_Destroy(&list);
      if (s != NATS_TIMEOUT) {
        // Server away or reconnecting: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    for (int i = 0; i < list.Count; ++i) {
      Dispatch(Msg(list.Msgs[i]));
      list.Msgs[i] = nullptr;
    }
    natsMsgList_Destroy(&list);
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
