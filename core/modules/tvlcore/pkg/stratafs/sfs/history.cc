/*
 * Reads a space's transfer history by page and deletes rows that have grown too old. Both getters
 * go through Page, which counts and selects within one pool Exec and turns failures into empty
 * results. The clean lists the spaces, fixes one cutoff with OneWeekBefore, then runs a separate
 * Exec for each space, so a failure in one is logged and the loop goes on.
 */
#include "core/modules/tvlcore/pkg/stratafs/sfs/history.h"

#include <ctime>

#include "common/db/crud.h"
#include "core/internal/gateway/files.h"
#include "core/internal/log/log.h"

namespace tvl::stratafs::sfs {
namespace {

template <class T>
HistoryPage<T> Page(core::rdb::PoolI& pool, const UGN& ugn, const restjson::Pagination& p) {
  // The status of Exec is dropped, so a refused owner gets this initial value back: total 0 and no
  // rows.
  HistoryPage<T> out;
  (void)pool.Exec(ugn, [&](db::Handle& h) -> Status {
    auto n = db::Count(h, T::Def());
    out.Total = n ? *n : 0;
    if (out.Total == 0) return Ok();
    std::string tail = "ORDER BY \"created_at\" DESC";
    db::Params params;
    if (p.PageSize >= 0) {
      int64_t page = p.Page < 1 ? 1 : p.Page;
      tail += " LIMIT ? OFFSET ?";
      // Page 3 of size 10 skips 10 * (3 - 1) = 20 rows. Raising page to at least 1 above keeps the
      // offset from going negative.
      params = {p.PageSize, p.PageSize * (page - 1)};
    }
    auto rows = db::Find(h, T::Def(), tail, params);
    // Rows is set from here on, so a page past the end is an empty list rather than an absent one.
    out.Rows = rows ? std::move(*rows) : std::vector<T>{};
    return Ok();
  });
  return out;
}

}  // namespace

HistoryPage<FileUploadHistory> GetFileUploadHistory(core::rdb::PoolI& pool, const UGN& ugn,
                                                    const restjson::Pagination& p) {
  return Page<FileUploadHistory>(pool, ugn, p);
}

HistoryPage<FileDownloadHistory> GetFileDownloadHistory(core::rdb::PoolI& pool, const UGN& ugn,
                                                        const restjson::Pagination& p) {
  return Page<FileDownloadHistory>(pool, ugn, p);
}

int64_t OneWeekBefore(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // std::tm holds whole seconds, so the milliseconds are set aside here and added back at the end.
  auto sub = std::chrono::duration_cast<std::chrono::milliseconds>(now - std::chrono::system_clock::from_time_t(t));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // mktime normalises a day below 1: 3 March 2026 becomes day -4 of March, which is 24 February.
  // Counting days instead of seconds keeps the local hour across a clock change.
  tm.tm_mday -= 7;
  tm.tm_isdst = -1;  // the day a week ago may be on the other side of a clock change
  std::time_t back = std::mktime(&tm);
  return static_cast<int64_t>(back) * 1000 + sub.count();
}

void CleanFileHistoryOneWeekAgo(const CleanEnv& env) {
  try {
    core::log::Debugf("开始清理一周前的文件传输历史");
    auto names = env.list_usernames ? env.list_usernames() : core::gateway::ListUsername();
    if (names.empty()) return;
    std::vector<UGN> spaces{{"group", "group", "common"}};
    for (const auto& u : names) {
      spaces.push_back({u, u, "main"});
      spaces.push_back({u, u, "private"});
    }
    int64_t cutoff = OneWeekBefore(env.now ? env.now() : std::chrono::system_clock::now());
    core::rdb::PoolI& pool = env.pool ? *env.pool : core::rdb::DefaultPool();
    for (const auto& ugn : spaces) {
      auto st = pool.Exec(ugn, [&](db::Handle& h) -> Status {
        // The comparison is strict, so a row created exactly at the cutoff stays.
        auto d = db::Delete(h, FileDownloadHistory::Def(), "WHERE \"created_at\" < ?", {cutoff});
        if (!d) return std::unexpected(d.error());
        auto u = db::Delete(h, FileUploadHistory::Def(), "WHERE \"created_at\" < ?", {cutoff});
        if (!u) return std::unexpected(u.error());
        return Ok();
      });
      if (!st) core::log::Debugf("clean transfer history of {}: {}", ugn.Owner(), st.error().msg);
    }
  } catch (const std::exception& e) {
    core::log::Errorf("clean transfer history crashed: {}", e.what());
  } catch (...) {
    core::log::Errorf("clean transfer history crashed");
  }
}

}  // namespace tvl::stratafs::sfs
