/*
 * Puts four maintenance jobs on a cron scheduler and keeps a record of them so that they can be
 * taken off again. StartCron fills in the callbacks the caller left empty, picks the process
 * scheduler or builds a private one, adds the jobs and swaps the new record into the shared
 * `running` slot. The record it displaces goes to End, which is also where Stop sends the current
 * one. The mutex covers only that slot, so ending jobs happens outside the lock.
 */
#include "core/modules/tvlcore/pkg/dailyjobs/dailyjobs.h"

#include <mutex>
#include <vector>

#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/autoupdate/autoupdate.h"
#include "core/modules/tvlcore/pkg/stratafs/sfs/history.h"
#include "core/modules/tvlcore/pkg/stratafs/shards/chunker/sfs/sfschunk.h"
#include "core/modules/tvlcore/pkg/stratafs/share/share.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/chunk_cache.h"

namespace tvl::core::dailyjobs {
namespace {

// The jobs of the running start: on the process scheduler (own == null) or on a
// scheduler of their own.
struct Running {
  std::unique_ptr<cron::Scheduler> own;
  std::vector<cron::EntryId> ids;
};

// Guards `running` alone. Both users move the pointer out under the lock and do the slow work
// afterwards.
std::mutex mu;
std::unique_ptr<Running> running;

int64_t NowMs(const cron::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

void DefaultCleanChunks(int64_t now_ms) {
  stratafs::vfs::CleanExpiredChunks(now_ms, [](std::string_view id) { return stratafs::sfschunk::IsLive(id); });
}

// A private scheduler holds nothing but these jobs and is stopped whole. The process scheduler is
// shared, so only the recorded ids are removed from it.
void End(std::unique_ptr<Running> r) {
  if (!r) return;
  if (r->own) {
    r->own->Stop();
    return;
  }
  for (auto id : r->ids) cron::ProcessScheduler().Remove(id);
}

}  // namespace

Status StartCron(Env env) {
  if (!env.clean_history) env.clean_history = [] { stratafs::sfs::CleanFileHistoryOneWeekAgo(); };
  if (!env.clean_chunks) env.clean_chunks = DefaultCleanChunks;
  if (!env.check_auto_update) env.check_auto_update = autoupdate::CheckAutoUpdate;
  if (!env.clean_once_shares) env.clean_once_shares = [](int64_t now) { stratafs::sfsshare::CleanExpiredOnceShare(now); };
  auto r = std::make_unique<Running>();
  std::shared_ptr<cron::Clock> clock = env.clock;
  cron::Scheduler* sched = &cron::ProcessScheduler();
  // Either one is enough for a private scheduler; the other falls back to its default. A clock
  // without a zone, for example, is read in the local zone.
  if (env.clock || env.zone) {
    if (!clock) clock = std::make_shared<cron::SystemClock>();
    r->own = std::make_unique<cron::Scheduler>(clock, env.zone ? env.zone : cron::LocalZone(), kFieldCount);
    sched = r->own.get();
  } else {
    clock = std::make_shared<cron::SystemClock>();
  }
  struct Job {
    std::string_view spec;
    std::function<void()> fn;
  } jobs[] = {
      {kHistoryCleanSpec, env.clean_history},
      {kChunkCleanSpec,
       [clock, fn = env.clean_chunks] {
         log::Debugf("开始清理过期的分片缓存文件");
         fn(NowMs(*clock));
       }},
      {kOnceShareCleanSpec, [clock, fn = env.clean_once_shares] { fn(NowMs(*clock)); }},
      {kAutoUpdateSpec, env.check_auto_update},
  };
  Status out = Ok();
  for (auto& j : jobs) {
    auto id = sched->AddFunc(j.spec, std::move(j.fn), kFieldCount);
    if (!id) {
      if (out) out = std::unexpected(id.error());
      // One refused expression does not keep the later jobs from being added. The first error is
      // the one returned, and `running` still records the jobs that were accepted.
      continue;
    }
    r->ids.push_back(*id);
  }
  if (r->own) r->own->Start();
  std::unique_ptr<Running> old;
  {
    std::lock_guard lk(mu);
    old = std::move(running);
    running = std::move(r);
  }
  End(std::move(old));
  return out;
}

void Stop() {
  std::unique_ptr<Running> r;
  {
    std::lock_guard lk(mu);
    r = std::move(running);
  }
  // Comes before End, because stopping a private scheduler waits for a job under way, and that job
  // may be an update check that is itself waiting.
  autoupdate::Stop();
  End(std::move(r));
}

}  // namespace tvl::core::dailyjobs
