/*
 * Builds the list of spaces from the user names and lets a few threads migrate them. The threads
 * share one atomic index, so each space is claimed by exactly one of them; the space list and the
 * pool names are complete before the first thread starts and are only read afterwards. An invalid
 * name, an error or an exception ends the work on that one space, and the thread goes on with the
 * next index.
 */
#include "os/internal/application/metamigrate.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/log/log.h"

#include "common/concurrent/crash_trace.h"

namespace tvl::application {

std::vector<osentity::UserGroupNamespace> SpacesOf(const std::vector<std::string>& usernames) {
  std::vector<osentity::UserGroupNamespace> out;
  out.push_back({std::string(osentity::kGroupOwner), std::string(osentity::kGroupOwner),
                 std::string(osentity::kNamespaceCommon)});
  for (const auto& u : usernames) {
    out.push_back({u, u, std::string(osentity::kNamespaceMain)});
    out.push_back({u, u, std::string(osentity::kNamespacePrivate)});
  }
  return out;
}

void MigrateUserDB(osservice::UserService& users, const PoolNames& pools, osservice::RDBService& rdb) {
  const std::vector<std::string> names = users.ListUsername();
  // With no users not even the group space is migrated, and the pool names are not asked for.
  if (names.empty()) return;
  const std::vector<std::string> pool_names = pools ? pools() : std::vector<std::string>{};
  const auto spaces = SpacesOf(names);
  TVL_LOGD("OS迁移数据开始====>");

  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < spaces.size(); i = next++) {
      const auto& ugn = spaces[i];
      try {
        // An invalid name (a user row that does not pass the validator) is skipped.
        if (auto st = osentity::ValidateUserGroupNamespace(ugn); !st) {
          TVL_LOGW("MigrateUserDB skip {}: {}", ugn.String(), st.error().msg);
          continue;
        }
        (void)rdb.CreateSchema(ugn.SchemaName());
        auto st = rdb.Exec(ugn, [&](db::Handle& h) { return rdb.MigrateUserSchemaToLatest(h, pool_names); });
        if (!st) TVL_LOGD("MigrateUserDB {}: {}", ugn.String(), st.error().msg);
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is caught
        // here, per space.
        concurrent::ReportCrash(std::current_exception());
      }
    }
  };
  const int n = static_cast<int>(std::min<size_t>(kMaxParallelSpaces, spaces.size()));
  {
    // jthread joins in its destructor, so leaving this block waits for the workers, which use
    // next, spaces and pool_names by reference.
    std::vector<std::jthread> threads;
    for (int t = 0; t < n; ++t) threads.emplace_back(worker);
  }
  TVL_LOGD("OS迁移数据完成<====");
}

}  // namespace tvl::application
