// The scanner holder: runs the scanners that apps set on folders of a space. A
// scanner record (table "tarve_app_scan_config" of the space) names a folder, an app
// and a trigger type; a run of it goes to the handler of that type and leaves a run
// record ("tarve_app_scan_history") that ends with status 2 (done) or 3 (failed).
//
// Handlers: 1 (scan event) queues a task of the type "scan_event_progress" that
// announces the folder's files to the app; 2 (rsync) does nothing. A run starts in
// the background; TriggerScanner returns once its run record exists.
//
// Thread-safe. The holder keeps only its handlers and the count of running runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/error.h"
#include "core/internal/model/model.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::application::scanholder {

using UGN = osentity::UserGroupNamespace;
using model::AppScanConfig;
using model::AppScanHistory;

inline constexpr std::string_view kErrNoScanner = "未获取到对应扫描器";
inline constexpr std::string_view kErrNoHandler = "未找到对应处理器";
inline constexpr std::string_view kTaskTypeScanEvent = "scan_event_progress";
inline constexpr int16_t kStatusRunning = 1, kStatusDone = 2, kStatusFailed = 3;

// A run of one scanner: the payload to record and the error, if any.
using Handler = std::function<std::pair<nlohmann::json, Status>(const UGN& owner, const AppScanConfig& scanner)>;

class ScannerHolder {
 public:
  // `pool` null: the core's pool, read at each call.
  explicit ScannerHolder(rdb::PoolI* pool = nullptr);
  ScannerHolder(const ScannerHolder&) = delete;
  ScannerHolder& operator=(const ScannerHolder&) = delete;
  ~ScannerHolder();

  void SetHandler(int16_t trigger_type, Handler h);
  // Starts a run of scanner `id` of the owner's space. Errors: "未获取到对应扫描器",
  // "未找到对应处理器", a database error; nothing runs then.
  Status TriggerScanner(const UGN& owner, int64_t id, int16_t trigger_mode);
  // The scanners of the space, filtered by app code and storage type when given,
  // newest first, one page. A failed read gives an empty list.
  std::vector<AppScanConfig> ListScanner(const UGN& owner, const std::string& app_code,
                                         const std::string& storage_type, const restjson::Pagination& page);
  // The runs of scanner `id`, newest first, one page. "未获取到对应扫描器" when it does
  // not exist.
  Result<std::vector<AppScanHistory>> GetScanHistory(const UGN& owner, int64_t id, const restjson::Pagination& page);
  // Waits (bounded) until no run is going on; false on the limit.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  rdb::PoolI& Pool();
  rdb::PoolI* pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int16_t, Handler> handlers_;
  int running_ = 0;
};

// The process's holder: handlers 1 (scan event, through the task center) and 2.
ScannerHolder& Holder();

}  // namespace tvl::core::application::scanholder
