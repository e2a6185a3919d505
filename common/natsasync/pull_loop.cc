/*
 * Each round of the loop fetches a batch, then hands its messages to the hook, pulls again at
 * once, or pauses with a growing backoff. The stop token ends a pause as well as a waiting pull.
 */
#include "common/natsasync/pull_loop.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tvl::natsasync {

void RunPullLoop(std::stop_token st, natsSubscription* sub, const PullLoopOptions& opts,
                 const PullLoopHooks& hooks) {
  // Closing the subscription is what wakes a pull in progress.
  std::stop_callback close_on_stop(st, [sub] { natsSubscription_Unsubscribe(sub); });
  const int batch = std::max(1, opts.batch);
  const auto wait_ms = static_cast<int64_t>(opts.wait.count());
  std::mutex pause_mu;
  std::condition_variable_any pause_cv;
  auto backoff = opts.backoff_min;
  while (!st.stop_requested()) {
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = hooks.fetch ? hooks.fetch(&list, &code) : natsSubscription_Fetch(&list, sub, batch, wait_ms, &code);
    if (st.stop_requested()) {
      natsMsgList_Destroy(&list);
      break;
    }
    if (s != NATS_OK) {
      natsMsgList_Destroy(&list);
      if (s == NATS_TIMEOUT || s == NATS_NOT_FOUND) {
        backoff = opts.backoff_min;
        continue;
      }
      if (hooks.on_error) hooks.on_error(s, code, backoff);
      std::unique_lock l(pause_mu);
      // The predicate is always false, so the wait returns false even on a stop, and the second
      // check notices it.
      if (pause_cv.wait_for(l, st, backoff, [] { return false; }) || st.stop_requested()) break;
      // With the default bounds the pauses run 100, 200, 400, 800, 1600, 3200, then 5000 ms.
      backoff = std::min(backoff * 2, opts.backoff_max);
      continue;
    }
    backoff = opts.backoff_min;
    std::vector<natsMsg*> msgs;
    msgs.reserve(static_cast<size_t>(std::max(list.Count, 0)));
    for (int i = 0; i < list.Count; ++i) {
      msgs.push_back(list.Msgs[i]);
      // Clearing the slot moves ownership to msgs; otherwise destroying the list would free
      // messages the hook still needs.
      list.Msgs[i] = nullptr;
    }
    natsMsgList_Destroy(&list);
    if (!msgs.empty()) hooks.on_messages(std::move(msgs));
  }
}

}  // namespace tvl::natsasync
