#include "core/modules/tvlcore/pkg/dailyjobs/dailyjobs.h"

#include <mutex>

#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/shards/chunker/sfs/sfschunk.h"
#include "core/modules/tvlcore/pkg/stratafs/share/share.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/chunk_cache.h"

namespace tvl::core::dailyjobs {
namespace {

std::mutex mu;
std::unique_ptr<cron::Scheduler> running;

int64_t NowMs(const cron::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

void DefaultCleanChunks(int64_t now_ms) {
  stratafs::vfs::CleanExpiredChunks(now_ms, [](std::string_view id) { return stratafs::sfschunk::IsLive(id); });
}

}  // namespace

Status Start(Env env) {
  if (!env.clock) env.clock = std::make_shared<cron::SystemClock>();
  if (!env.zone) env.zone = cron::LocalZone();
  if (!env.clean_chunks) env.clean_chunks = DefaultCleanChunks;
  if (!env.clean_once_shares) env.clean_once_shares = [](int64_t now) { stratafs::sfsshare::CleanExpiredOnceShare(now); };
  auto sched = std::make_unique<cron::Scheduler>(env.clock, env.zone);
  auto clock = env.clock;
  auto chunks = sched->AddFunc(kChunkCleanSpec, [clock, fn = env.clean_chunks] {
    log::Debugf("开始清理过期的分片缓存文件");
    fn(NowMs(*clock));
  });
  if (!chunks) return std::unexpected(chunks.error());
  auto once = sched->AddFunc(kOnceShareCleanSpec, [clock, fn = env.clean_once_shares] { fn(NowMs(*clock)); });
  if (!once) return std::unexpected(once.error());
  sched->Start();
  std::unique_ptr<cron::Scheduler> old;
  {
    std::lock_guard lk(mu);
    old = std::move(running);
    running = std::move(sched);
  }
  if (old) old->Stop();
  return Ok();
}

void Stop() {
  std::unique_ptr<cron::Scheduler> s;
  {
    std::lock_guard lk(mu);
    s = std::move(running);
  }
  if (s) s->Stop();
}

}  // namespace tvl::core::dailyjobs
