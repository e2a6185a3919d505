#include "os/internal/osservice/vfs/stream_publisher.h"

#include <vector>

#include "common/log/log.h"

namespace tvl::vfs {

namespace {
// Messages in flight at most before a publish waits for acknowledgements.
constexpr int64_t kMaxInFlight = 8192;
}  // namespace

StreamPublisher::StreamPublisher(std::function<natsasync::SharedConn()> conn, std::chrono::milliseconds deadline,
                                 size_t max_kept)
    : conn_(std::move(conn)), deadline_(deadline), max_kept_(max_kept) {}

StreamPublisher::~StreamPublisher() {
  std::lock_guard l(mu_);
  if (js_) jsCtx_Destroy(js_);
}

void StreamPublisher::OnError(jsCtx*, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<StreamPublisher*>(closure);
  if (!pae || !pae->Msg) return;
  const char* subj = natsMsg_GetSubject(pae->Msg);
  std::string data(natsMsg_GetData(pae->Msg), static_cast<size_t>(natsMsg_GetDataLength(pae->Msg)));
  TVL_LOGW("stream publish failed, sent again later: {}", natsasync::StatusText(pae->Err, pae->ErrCode));
  self->Keep(subj ? subj : "", std::move(data));
}

void StreamPublisher::Keep(std::string subject, std::string data) {
  std::lock_guard l(kept_mu_);
  kept_.emplace_back(std::move(subject), std::move(data));
  while (kept_.size() > max_kept_) {
    kept_.pop_front();
    if (++dropped_ % 1000 == 1) TVL_LOGE("stream publish: {} messages dropped (too many unsent)", dropped_);
  }
}

size_t StreamPublisher::Kept() const {
  std::lock_guard l(kept_mu_);
  return kept_.size();
}

jsCtx* StreamPublisher::Context() {
  natsasync::SharedConn nc = conn_ ? conn_() : nullptr;
  if (!nc) return nullptr;
  if (js_ && nc_ == nc) return js_;
  if (js_) {
    // Messages still waiting on the old connection are kept for the new one.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
      for (int i = 0; i < pending.Count; ++i) {
        natsMsg* m = pending.Msgs[i];
        const char* subj = natsMsg_GetSubject(m);
        Keep(subj ? subj : "", std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))));
      }
      natsMsgList_Destroy(&pending);
    }
    jsCtx_Destroy(js_);
    js_ = nullptr;
  }
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = deadline_.count();
  o.PublishAsync.MaxPending = kMaxInFlight;
  o.PublishAsync.ErrHandler = &StreamPublisher::OnError;
  o.PublishAsync.ErrHandlerClosure = this;
  o.PublishAsync.StallWait = deadline_.count();
  if (natsConnection_JetStream(&js_, nc.get(), &o) != NATS_OK) {
    js_ = nullptr;
    return nullptr;
  }
  nc_ = std::move(nc);
  return js_;
}

Status StreamPublisher::Publish(const std::string& subject, const std::string& data) {
  std::lock_guard l(mu_);
  jsCtx* js = Context();
  natsStatus s = js ? js_PublishAsync(js, subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr)
                    : NATS_CONNECTION_CLOSED;
  if (s != NATS_OK) {
    Keep(subject, data);
    return Err("stream publish: " + natsasync::StatusText(s) + " (kept to be sent again)");
  }
  return Ok();
}

Status StreamPublisher::Flush() {
  std::lock_guard l(mu_);
  jsCtx* js = Context();
  if (!js) return Err("stream publish: no connection to the message server");
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = deadline_.count();
  natsStatus s = js_PublishAsyncComplete(js, &po);
  if (s == NATS_TIMEOUT) {
    // Not acknowledged in time: kept, and sent again below (the stream may then hold
    // some twice).
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) {
      for (int i = 0; i < pending.Count; ++i) {
        natsMsg* m = pending.Msgs[i];
        const char* subj = natsMsg_GetSubject(m);
        Keep(subj ? subj : "", std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))));
      }
      natsMsgList_Destroy(&pending);
    }
  }
  std::deque<std::pair<std::string, std::string>> again;
  {
    std::lock_guard k(kept_mu_);
    again.swap(kept_);
  }
  for (auto& [subj, data] : again) {
    if (js_PublishAsync(js, subj.c_str(), data.data(), static_cast<int>(data.size()), nullptr) != NATS_OK)
      Keep(std::move(subj), std::move(data));
  }
  if (!again.empty()) {
    // The messages sent again are waited for once; what fails again stays kept.
    (void)js_PublishAsyncComplete(js, &po);
  }
  size_t kept = Kept();
  if (s != NATS_OK && s != NATS_TIMEOUT) return Err("stream publish: " + natsasync::StatusText(s));
  if (kept > 0) return Err("stream publish: " + std::to_string(kept) + " messages waiting to be sent again");
  return Ok();
}

}  // namespace tvl::vfs
