// Copying and moving files as tasks of the task center ("tarvelle_sfs_copy"): a
// request is checked at once (sources, destination, permissions, a folder never into
// itself), the sources are scanned for their number and size, and the task is
// queued; a run copies through one of three executors and can be paused, resumed and
// cancelled.
//
// Moves never lose data: a source is removed only after everything below it was
// copied completely, and entries that cannot be copied (links, devices, pipes,
// failures) keep their source in place and fail the task. A resumed run passes over
// what the earlier runs completed and continues a paused file at its offset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/task-center/processor.h"
#include "common/task-center/task.h"
#include "common/tvlerrors/error.h"
#include "common/ufi/ufi.h"

namespace tvl::stratafs::task {

using UGN = osentity::UserGroupNamespace;

inline constexpr std::string_view kTaskTypeSFSCopy = "tarvelle_sfs_copy";
// The error that ends a stream copy whose task was paused or cancelled.
inline constexpr std::string_view kErrPause = "pause";

// The body of the rename and copy routes.
struct SFSCopyTaskReq {
  std::vector<std::string> SrcUFIs;  // "srcUFIs"
  std::string DestUFI;               // "destUFI"
  std::string DestNamespace;         // "destNamespace"
  bool PreferRename = false;         // "preferRename": true move, false copy
  std::string TaskUUID;              // "taskUUID"
  std::string DeviceId;              // not in JSON: the "x-device-id" header
};
void from_json(const nlohmann::json& j, SFSCopyTaskReq& r);

// The task's record: its payload, and after a pause its saved state.
struct SFSCopyTask {
  UGN SrcUGN;
  std::vector<ufi::UFI> SrcUFIs;
  UGN DestUGN;
  ufi::UFI DestUFI;
  int64_t TotalSize = 0;
  int64_t TotalFile = 0;
  int64_t CurrentSize = 0;
  int64_t CurrentOffset = 0;  // not saved: entries passed over in this run
  int64_t Offset = 0;         // files completed by the stream copy over all runs
  bool PreferRename = false;
  std::string PauseFile;
  int64_t PauseFileOffset = 0;
  // Sources a move has completed (copied and removed); a resumed run passes them over.
  int64_t DoneSources = 0;
  // The destination path holds the target resolved by the first run.
  bool DestResolved = false;
};
void to_json(nlohmann::json& j, const SFSCopyTask& t);
void from_json(const nlohmann::json& j, SFSCopyTask& t);

// True when source and destination are the same storage of the same space: equal
// owner triples, and the first source on the destination's storage (same type and
// uuid, or "pool-meta"/"pool-raw" views of one pool). A trash is never the same
// storage as its space: its paths are not the space's paths.
bool IsNative(const SFSCopyTask& t);

// What the copy task reads from outside (tests replace it).
struct CopyEnv {
  // Write permission on a space for a device (default: the verifier's check).
  std::function<Status(const UGN&, const std::string& device_id)> check_write;
  // Whether the caller may remove in a space (bit 4; default: the verifier's cached
  // group-space permission; own spaces always).
  std::function<bool(const UGN&)> can_remove;
  // Files a task (default: the process's task-center client).
  std::function<Status(std::shared_ptr<taskcenter::TaskDO>)> request_task;
  // Scan progress to the caller's space (default: none).
  std::function<void(const UGN&, int notify_type, const taskcenter::ProgressRecord&)> publish;
  // Called after each block a stream copy wrote, with the run's context (tests hold a
  // run at a known point with it).
  std::function<void(std::stop_token)> on_block;
};
void SetCopyEnv(CopyEnv env);

// Checks a copy or move request of `caller` and queues its task. Errors are i18n
// errors (code and key) or plain ones; nothing is queued or copied on an error.
Status NewSFSCopyTask(const UGN& caller, SFSCopyTaskReq req);

// The processor of "tarvelle_sfs_copy": a fresh record per task.
class SFSCopyTaskProcessor : public taskcenter::Processor,
                             public taskcenter::RunProcessor,
                             public taskcenter::PauseProcessor,
                             public taskcenter::ResumeProcessor,
                             public taskcenter::CancelProcessor {
 public:
  SFSCopyTaskProcessor() = default;
  explicit SFSCopyTaskProcessor(SFSCopyTask t) : t_(std::move(t)) {}
  std::optional<taskcenter::TaskTypeDO> Config() override;
  std::shared_ptr<taskcenter::Processor> NewInstance(const nlohmann::json& payload) override;
  Status Run(taskcenter::TaskDO& task) override;
  Status Pause(taskcenter::TaskDO& task) override;
  Status Resume(taskcenter::TaskDO& task) override;
  Status Cancel(taskcenter::TaskDO&) override { return Ok(); }

  const SFSCopyTask& Record() const { return t_; }

 private:
  SFSCopyTask t_;
};

}  // namespace tvl::stratafs::task
