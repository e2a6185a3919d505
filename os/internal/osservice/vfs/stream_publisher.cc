/*
 * Sends messages to JetStream asynchronously and holds on to those that failed. Context() checks
 * the connection at the start of each Publish and Flush and rebuilds the JetStream context when it
 * changed. Failures from the send itself, the error callback and a timed-out wait end in one
 * queue, kept_, which Flush drains. mu_ covers the context and kept_mu_ the queue; where both are
 * held, mu_ is taken first.
 */
#include "os/internal/osservice/vfs/stream_publisher.h"

#include <vector>

#include "common/log/log.h"

namespace tvl::vfs {

namespace {
// Messages in flight at most before a publish waits for acknowledgements.
constexpr int64_t kMaxInFlight = 8192;
}  // namespace

StreamPublisher::StreamPublisher(std::function<natsasync::Connection()> conn, std::chrono::milliseconds deadline,
                                 size_t max_kept)
    : conn_(std::move(conn)), deadline_(deadline), max_kept_(max_kept) {}

StreamPublisher::~StreamPublisher() {
  std::lock_guard l(mu_);
  // js_ goes first, while kept_ and kept_mu_ still exist: its error callback calls Keep, and by
  // member order those two would otherwise be destroyed before it.
  js_ = {};
}

// Takes only kept_mu_, so the error callback can call it while Publish or Flush holds mu_.
void StreamPublisher::Keep(std::string subject, std::string data) {
  std::lock_guard l(kept_mu_);
  kept_.emplace_back(std::move(subject), std::move(data));
  while (kept_.size() > max_kept_) {
    kept_.pop_front();
    // Logs the 1st, 1001st, 2001st drop and so on, so a long outage does not flood the log.
    if (++dropped_ % 1000 == 1) TVL_LOGE("stream publish: {} messages dropped (too many unsent)", dropped_);
  }
}

size_t StreamPublisher::Kept() const {
  std::lock_guard l(kept_mu_);
  return kept_.size();
}

natsasync::JetStream* StreamPublisher::Context() {
  natsasync::Connection nc = conn_ ? conn_() : natsasync::Connection();
  if (!nc) return nullptr;
  if (js_ && nc_ == nc) return &js_;
  if (js_) {
    // Messages still waiting on the old connection are kept for the new one.
    for (auto& m : js_.AsyncPending()) Keep(std::move(m.subject), std::move(m.data));
    js_ = {};
  }
  auto js = nc.JetStream({.wait = deadline_,
                          .async_max_pending = kMaxInFlight,
                          .async_stall_wait = deadline_,
                          .on_async_error = [this](natsasync::OutMsg m, std::string error) {
                            TVL_LOGW("stream publish failed, sent again later: {}", error);
                            Keep(std::move(m.subject), std::move(m.data));
                          }});
  if (!js) return nullptr;
  js_ = std::move(*js);
  nc_ = std::move(nc);
  return &js_;
}

Status StreamPublisher::Publish(const std::string& subject, const std::string& data) {
  std::lock_guard l(mu_);
  natsasync::JetStream* js = Context();
  Status s = js ? js->PublishAsync(subject, data) : Err("Connection Closed");
  if (!s) {
    Keep(subject, data);
    return Err("stream publish: " + s.error().msg + " (kept to be sent again)");
  }
  return Ok();
}

Status StreamPublisher::Flush() {
  std::lock_guard l(mu_);
  natsasync::JetStream* js = Context();
  if (!js) return Err("stream publish: no connection to the message server");
  Result<bool> done = js->WaitAsyncComplete(deadline_);
  if (done && !*done) {
    // Not acknowledged in time: kept, and sent again below (the stream may then hold
    // some twice).
    for (auto& m : js->AsyncPending()) Keep(std::move(m.subject), std::move(m.data));
  }
  std::deque<std::pair<std::string, std::string>> again;
  {
    // Swapped out first, so a message that fails again waits in kept_ for the next Flush instead
    // of being retried in this loop.
    std::lock_guard k(kept_mu_);
    again.swap(kept_);
  }
  for (auto& [subj, data] : again) {
    if (!js->PublishAsync(subj, data)) Keep(std::move(subj), std::move(data));
  }
  if (!again.empty()) {
    // The messages sent again are waited for once; what fails again stays kept.
    (void)js->WaitAsyncComplete(deadline_);
  }
  size_t kept = Kept();
  if (!done) return Err("stream publish: " + done.error().msg);
  if (kept > 0) return Err("stream publish: " + std::to_string(kept) + " messages waiting to be sent again");
  return Ok();
}

}  // namespace tvl::vfs
