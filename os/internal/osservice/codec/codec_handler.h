// CodecHandler: the OS service's media handler. It probes videos of the spaces with
// ffprobe, lists their streams with the sizes they can be transcoded to, and runs
// transcodings (one video stream at one level plus every audio track, into Matroska
// with H.264 and AAC) as tasks of the task center, with GStreamer.
//
//   auto h = std::make_shared<codec::CodecHandler>(codec::DefaultDeps(tvlfs, notify));
//   auto s = tvlfs->GetSession(ugn, "syspool");
//   auto info = h->GetStreamList(**s, "/films/a.mp4");       // levels, cached flags
//   h->AddTranscodingTask(param);                            // a task of the center
//   h->GetTranscodingFile(param);                            // "" until it is done
//
// The results live in the file's cache folder as "vs<stream>_vl<level>.mkv"; while a
// task runs it writes "vs<stream>_vl<level>.mkv_temp" and renames it at the end.
// The handler keeps no state of its own: a running transcoding lives on its task.
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/task-center/client.h"
#include "common/task-center/processor.h"
#include "os/internal/pkg/gstmedia/media_tables.h"
#include "os/internal/osservice/codec_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::osservice::codec {

using gstmedia::ElementCheck;

inline constexpr char kTaskType[] = "tarvelle_transcoding";
inline constexpr char kKeyTaskName[] = "message.task.codec_trans_task";
inline constexpr char kKeyTaskTitle[] = "message.task.codec_trans_title";
inline constexpr char kKeyPlayParamErr[] = "error.codec.play_param_err";
inline constexpr char kKeyQueryMediaInfoFail[] = "error.codec.query_media_info_fail";
inline constexpr char kKeyUnsupportedFormat[] = "error.codec.unsupported_video_format";
inline constexpr char kKeyUnsupportedVideoCodec[] = "error.codec.unsupported_vs_format";
inline constexpr char kKeyTransComplete[] = "error.codec.video_trans_complete";
inline constexpr char kErrPathEmpty[] = "path empty";
inline constexpr char kErrTaskCanceled[] = "task canceled";
inline constexpr char kErrTaskCanceledDebug[] = "task canceled by user";

struct CodecDeps {
  std::shared_ptr<TvlFSService> tvlfs;
  std::shared_ptr<NotificationService> notification;  // kept for the container; unused
  // Files a task with the task center (default: the process-wide client).
  std::function<Status(std::shared_ptr<taskcenter::TaskDO>)> request_task;
  // A key of the catalogue in the default language (default: the process's
  // controller; the key itself without catalogues).
  std::function<std::string(std::string_view, const std::vector<std::string>&)> tr_default;
  // Whether a GStreamer element is installed (default: the registry).
  ElementCheck installed;
  // How long the progress reporter waits between its questions (1 s on the appliance).
  std::chrono::milliseconds progress_tick{1000};
  // Destroy de-initialises GStreamer (the service at exit; tests keep it).
  bool deinit_on_destroy = true;
  // Tests: called by Run at "control" (the cancel control is saved, nothing built
  // yet), "bus" (the bus is stored, the pipeline not playing) and "watch" (playing,
  // the progress reporter started, the main loop not yet running).
  std::function<void(std::string_view stage, taskcenter::TaskDO& task)> on_stage;
};

// The service's dependencies with the process-wide defaults filled in.
CodecDeps DefaultDeps(std::shared_ptr<TvlFSService> tvlfs, std::shared_ptr<NotificationService> notification);

// A transcoding's pipeline and files (genTranscodingPipe).
struct TranscodingPipe {
  std::string pipeline;
  std::string temp_path;
  std::string final_path;
};

class CodecHandler : public CodecService,
                     public taskcenter::Processor,
                     public taskcenter::RunProcessor,
                     public taskcenter::CancelProcessor,
                     public taskcenter::ForceRemoveProcessor,
                     public std::enable_shared_from_this<CodecHandler> {
 public:
  explicit CodecHandler(CodecDeps deps);

  void Check() override {}
  // Initialises GStreamer for the process (LIBVA_DRIVERS_PATH is set by the
  // program's entry before any thread starts). Never fails.
  Status Init() override;
  // De-initialises GStreamer (see CodecDeps::deinit_on_destroy) unless a transcoding
  // still runs; later runs fail at once.
  Status Destroy() override;
  // Itself as the processor of "tarvelle_transcoding".
  void RegisterTaskTypes(taskcenter::TaskCenter& center) override;

  Result<osentity::FFProbeInfo> GetVideoInfo(const vfs::Session& session, const std::string& path) override;
  Result<osentity::MediaInfo> GetStreamList(const vfs::Session& session, const std::string& path) override;
  Status AddTranscodingTask(const osentity::PlayParam& param) override;
  std::string GetTranscodingFile(const osentity::PlayParam& param) override;
  Status CleanCache(const vfs::Session& session, const std::vector<std::string>& paths) override;

  // The task type "tarvelle_transcoding": one at a time, progress every second as a
  // speed multiple of real time.
  std::optional<taskcenter::TaskTypeDO> Config() override;
  // Transcodes the task's request; blocks until the pipeline ends. The result is
  // renamed from its temporary name on success; the temporary file is deleted on a
  // failure or a cancel.
  Status Run(taskcenter::TaskDO& task) override;
  // Stops a running transcoding through its bus; a cancel that comes before the
  // pipeline plays is kept and the run ends before it starts. Never fails.
  Status Cancel(taskcenter::TaskDO& task) override;
  // Deletes the finished result of the task's request, if any.
  Status ForceRemove(taskcenter::TaskDO& task) override;

  // The pipeline and files of a request; the i18n errors of a bad request.
  Result<TranscodingPipe> GenTranscodingPipe(const osentity::PlayParam& param);

 private:
  Result<std::shared_ptr<vfs::Session>> SessionOf(const osentity::PlayParam& param, std::string* path) const;
  std::string Tr(std::string_view key, const std::vector<std::string>& args = {}) const;

  CodecDeps deps_;
  std::mutex run_mu_;  // active_runs_, destroyed_
  int active_runs_ = 0;
  bool destroyed_ = false;
};

// Registers the handler as the processor of "tarvelle_transcoding".
void RegisterTranscodingTask(taskcenter::TaskCenter& center, std::shared_ptr<CodecHandler> handler);

}  // namespace tvl::osservice::codec
