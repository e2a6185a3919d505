// The reception loop of a JetStream pull subscription: pull, hand the messages on,
// pull again, until stopped. A pull that finds nothing (its wait ran out, or the
// stream had nothing at once) just pulls again; a pull that fails (server away,
// subscription gone) pauses first, twice as long each time up to a bound, so that a
// failing pull never spins. Any pull that succeeds starts the pauses over.
//
//   natsasync::PullLoopOptions o{.batch = 10, .wait = 500ms};
//   natsasync::RunPullLoop(st, sub, o, {.on_messages = [&](std::vector<natsMsg*> msgs) {
//     for (auto* m : msgs) { Handle(m); natsMsg_Ack(m, nullptr); natsMsg_Destroy(m); }
//   }});
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

namespace tvl::natsasync {

struct PullLoopOptions {
  int batch = 1;                               // messages one pull asks for (at least 1)
  std::chrono::milliseconds wait{500};         // how long one pull waits for messages
  std::chrono::milliseconds backoff_min{100};  // the pause after a first failed pull
  std::chrono::milliseconds backoff_max{5000};  // the longest pause
};

struct PullLoopHooks {
  // Takes the messages of one pull that brought any, in stream order; they are the
  // callee's to acknowledge and destroy. Required.
  std::function<void(std::vector<natsMsg*> msgs)> on_messages;
  // Told of each failed pull (not a timeout, not an empty stream) with the pause the
  // loop takes before the next one. Optional.
  std::function<void(natsStatus s, jsErrCode code, std::chrono::milliseconds pause)> on_error;
  // One pull into `list`; empty: natsSubscription_Fetch of `batch` messages waiting up
  // to `wait`. A pull of its own (a no-wait request, another batch) goes here.
  std::function<natsStatus(natsMsgList* list, jsErrCode* code)> fetch;
};

// Pulls from `sub` on the calling thread until `st` is stopped. A stop unsubscribes
// `sub`, so that a pull waiting for messages ends at once; the loop then returns
// without handing on what that pull brought (those messages come again after their
// acknowledgement wait). The subscription stays the caller's to destroy, after this
// returns. Exceptions of the hooks pass through to the caller.
void RunPullLoop(std::stop_token st, natsSubscription* sub, const PullLoopOptions& opts,
                 const PullLoopHooks& hooks);

}  // namespace tvl::natsasync
