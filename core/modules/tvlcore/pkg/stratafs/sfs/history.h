// The transfer history of a space: its upload and download tables, read a page at a
// time, and the daily clean of rows older than a week. Nothing here writes rows.
//
// Reads never fail: a failed count or read, or a refused owner triple, reads as an
// empty history. The clean is a job of the core's cron scheduler (01:10 local time);
// its clock, user list and pool are injectable so tests can run it at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "core/internal/model/model.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::stratafs::sfs {

using core::model::FileDownloadHistory;
using core::model::FileUploadHistory;
using UGN = osentity::UserGroupNamespace;

// The cron expression of the clean (seconds first).
inline constexpr std::string_view kCleanCron = "0 10 1 * * ?";

// One page: the number of rows of the table, and the rows newest first; the rows are
// absent (null in a reply) when the table is empty.
template <class T>
struct HistoryPage {
  int64_t Total = 0;
  std::optional<std::vector<T>> Rows;
};

// Page "page" (at least 1) of "pageSize" rows; a size of 0 reads none, a negative
// size every row.
HistoryPage<FileUploadHistory> GetFileUploadHistory(core::rdb::PoolI& pool, const UGN& ugn,
                                                    const restjson::Pagination& p);
HistoryPage<FileDownloadHistory> GetFileDownloadHistory(core::rdb::PoolI& pool, const UGN& ugn,
                                                        const restjson::Pagination& p);

struct CleanEnv {
  // Every user name of the appliance (default: the OS service's list).
  std::function<std::vector<std::string>()> list_usernames;
  // The present (default: the system clock).
  std::function<std::chrono::system_clock::time_point()> now;
  // The pool (default: the core's).
  core::rdb::PoolI* pool = nullptr;
};

// The cutoff of a clean at `now`: the same local time 7 calendar days earlier, in ms.
int64_t OneWeekBefore(std::chrono::system_clock::time_point now);

// Removes the rows created before one week ago from the group space and each user's
// "main" and "private" spaces; with no users nothing is cleaned. A space whose
// transaction fails is skipped (its upload rows stay when the download delete fails).
// Never throws: a crash inside is logged.
void CleanFileHistoryOneWeekAgo(const CleanEnv& env = {});

}  // namespace tvl::stratafs::sfs
