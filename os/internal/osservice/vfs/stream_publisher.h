// StreamPublisher: publishes to a JetStream stream without waiting for each message's
// acknowledgement, and waits for all of them at once when the caller says a batch is
// complete.
//
//   vfs::StreamPublisher pub(conn_source, 10s);
//   for (auto& ev : events) pub.Publish("task.raw-file-event-pipe", ev.ToJSON());
//   pub.Flush();            // every message so far stored, or queued to be sent again
//
// A message the server refused, or whose acknowledgement did not come within the
// deadline, is kept and sent again by the next Flush (so it may be stored twice, or
// after messages published later: readers of the stream settle both). Kept messages
// are bounded; past the bound the oldest are dropped with an error line.
// Thread-safe. The connection comes from `conn` at each call, so a connection made
// anew (the message service restarted it) is taken up.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "common/natsasync/bus.h"
#include "common/tvlerrors/error.h"

namespace tvl::vfs {

class StreamPublisher {
 public:
  StreamPublisher(std::function<natsasync::Connection()> conn, std::chrono::milliseconds deadline,
                  size_t max_kept = 1 << 20);
  ~StreamPublisher();
  StreamPublisher(const StreamPublisher&) = delete;
  StreamPublisher& operator=(const StreamPublisher&) = delete;

  // Sends one message (blocks only while too many wait for their acknowledgement).
  // When there is no connection or the client refuses the message at once, the
  // message is kept for the next Flush and the error says so.
  Status Publish(const std::string& subject, const std::string& data);
  // Waits (up to the deadline) until every message sent so far is acknowledged, then
  // sends the kept ones again. Fails when some are still unacknowledged or kept.
  Status Flush();
  // Messages kept to be sent again.
  size_t Kept() const;

 private:
  // The context of the current connection (made anew when the connection changed);
  // null when there is none.
  natsasync::JetStream* Context();
  void Keep(std::string subject, std::string data);

  std::function<natsasync::Connection()> conn_;
  const std::chrono::milliseconds deadline_;
  const size_t max_kept_;
  std::mutex mu_;  // the context
  natsasync::Connection nc_;
  natsasync::JetStream js_;
  mutable std::mutex kept_mu_;
  std::deque<std::pair<std::string, std::string>> kept_;
  uint64_t dropped_ = 0;
};

}  // namespace tvl::vfs
