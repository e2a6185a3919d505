/*
 * Turns requests about videos into ffprobe calls, cache lookups and tasks of the task center. A
 * request carries a serialised UFI and a UGN; SessionOf resolves them to a session and a path, and
 * the session's GetCachePath names the folder where results are looked for. A finished file there
 * stops a new task from being filed and is what GetTranscodingFile hands back. Init and Destroy
 * bracket the use of GStreamer, with a mutex guarding the destroyed mark and the count of running
 * transcodings that Destroy consults.
 */
#include "os/internal/osservice/codec/codec_handler.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <gst/gst.h>

#include "common/jsonrec/jsonrec.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "os/internal/pkg/gstmedia/gst_util.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::osservice::codec {

using namespace ::tvl::gstmedia;

namespace fs = std::filesystem;

namespace {

Error CodecError(const char* key) { return I18nError(std::string(codes::kFail), key); }

// Looks at the entry itself, not at what it links to, so a symbolic link to a file counts as
// absent. A missing path or a failed lookup also gives false, since the error goes into ec instead
// of being thrown.
bool RegularFileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// GStreamer goes once a process: it cannot come back, and a second gst_deinit ends the
// process. Process-wide because GStreamer's own state is (several containers are
// built and destroyed in one process, as the start-up road of each mode does).
void DeinitGstOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gst_deinit(); });
}

}  // namespace

CodecDeps DefaultDeps(std::shared_ptr<TvlFSService> tvlfs, std::shared_ptr<NotificationService> notification) {
  CodecDeps d;
  d.tvlfs = std::move(tvlfs);
  d.notification = std::move(notification);
  return d;
}

// Fills in just the function hooks that came empty, so a caller's own stay in place. The task
// center client and the localize controller are looked up inside the lambdas, at call time, so the
// handler can be built before either is ready.
CodecHandler::CodecHandler(CodecDeps deps) : deps_(std::move(deps)) {
  if (!deps_.request_task) {
    deps_.request_task = [](std::shared_ptr<taskcenter::TaskDO> t) -> Status {
      auto c = taskcenter::Client();
      if (!c) return Err("task center not ready");
      return c->RequestTask(std::move(t));
    };
  }
  if (!deps_.tr_default) {
    deps_.tr_default = [](std::string_view key, const std::vector<std::string>& args) -> std::string {
      if (localize::Controller && localize::Controller->HasCatalogues()) return localize::Controller->TrDefault(key, args);
      return std::string(key);
    };
  }
  if (!deps_.installed) deps_.installed = ElementInstalled;
}

Status CodecHandler::Init() {
  EnsureGstInit();
  return Ok();
}

Status CodecHandler::Destroy() {
  // The lock is held through the de-initialisation, so the count cannot change under run_mu_
  // between the test and the call. The destroyed mark is set first and therefore stays set on the
  // early return too.
  std::lock_guard lk(run_mu_);
  destroyed_ = true;
  // A pipeline that still plays would crash inside a de-initialised GStreamer.
  if (active_runs_ > 0) {
    TVL_LOGW("codec: {} transcoding(s) still running, GStreamer stays initialised", active_runs_);
    return Ok();
  }
  if (deps_.deinit_on_destroy && GstInitialised()) DeinitGstOnce();
  return Ok();
}

std::string CodecHandler::Tr(std::string_view key, const std::vector<std::string>& args) const {
  return deps_.tr_default(key, args);
}

Result<osentity::FFProbeInfo> CodecHandler::GetVideoInfo(const vfs::Session& session, const std::string& path) {
  if (!session.FileExists(path)) {
    TVL_LOGE("GetVideoInfo file not exists, path: {}", path);
    return Err(CodecError(kKeyQueryMediaInfoFail));
  }
  // ffprobe is a separate process, so it gets the real path instead of the session's own. "-v
  // quiet" silences its log, and the JSON it prints is parsed below.
  auto out = sutils::RunCmdWithRes(sutils::Cmd(
      "ffprobe", {"-v", "quiet", "-show_format", "-show_streams", "-print_format", "json", session.GetRealPath({path})}));
  if (!out.ok()) return Err(CodecError(kKeyQueryMediaInfoFail));
  auto info = jsonrec::Parse<osentity::FFProbeInfo>(out.out);
  if (!info) {
    TVL_LOGE("GetVideoInfo json unmarshal err: {}", info.error().Text());
    return Err(CodecError(kKeyQueryMediaInfoFail));
  }
  return info;
}

Result<osentity::MediaInfo> CodecHandler::GetStreamList(const vfs::Session& session, const std::string& path) {
  auto probe = GetVideoInfo(session, path);
  if (!probe) return std::unexpected(probe.error());
  return MediaInfoOf(*probe, session.GetCachePath(path));
}

// Writes *path only on success. Success also means that param.UGN holds a value, which
// AddTranscodingTask relies on when it dereferences it.
Result<std::shared_ptr<vfs::Session>> CodecHandler::SessionOf(const osentity::PlayParam& param, std::string* path) const {
  auto u = ufi::NewUFIFromSerialize(param.UFI);
  if (!u) return std::unexpected(u.error());
  if (!param.UGN) return Err(taskcenter::kErrUgnEmpty);
  if (!deps_.tvlfs) return Err("file system service not ready");
  auto s = deps_.tvlfs->GetSession(*param.UGN, u->UUID);
  if (!s) return std::unexpected(s.error());
  *path = u->FullPath;
  return s;
}

Status CodecHandler::AddTranscodingTask(const osentity::PlayParam& param) {
  std::string path;
  auto s = SessionOf(param, &path);
  if (!s) return std::unexpected(s.error());
  const std::string cache = (*s)->GetCachePath(path);
  // An empty cache path skips this check, and the task is still filed.
  if (!cache.empty() && RegularFileExists(fs::path(cache) / CacheFileName(param.VideoStreamIndex, param.VideoLevel))) {
    return Err(CodecError(kKeyTransComplete));
  }
  auto task = taskcenter::NewTaskDOBuilder()
                  .TaskType(kTaskType)
                  .UGN(*param.UGN)
                  .TaskTitle(Tr(kKeyTaskTitle, {path}))
                  .Build();
  task->Payload = jsonrec::ToJson(param);
  return deps_.request_task(std::move(task));
}

std::string CodecHandler::GetTranscodingFile(const osentity::PlayParam& param) {
  std::string path;
  auto s = SessionOf(param, &path);
  if (!s) return "";
  const std::string cache = (*s)->GetCachePath(path);
  if (cache.empty()) return "";
  fs::path result = fs::path(cache) / CacheFileName(param.VideoStreamIndex, param.VideoLevel);
  return RegularFileExists(result) ? result.string() : "";
}

Status CodecHandler::CleanCache(const vfs::Session& session, const std::vector<std::string>& paths) {
  if (paths.empty()) return Err(kErrPathEmpty);
  for (const auto& p : paths) {
    const std::string cache = session.GetCachePath(p);
    if (cache.empty()) continue;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) {
      const std::string name = e.path().filename().string();
      // "vs0_vl1.mkv" is deleted, while "vs0_vl1.mkv_temp" has another ending and stays, so a
      // running transcoding keeps the file it writes. A failed removal lands in rm and does not
      // stop the loop.
      if (!name.ends_with(".mkv")) continue;
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  }
  return Ok();
}

std::optional<taskcenter::TaskTypeDO> CodecHandler::Config() {
  return taskcenter::NewTaskTypeDOBuilder()
      .TaskType(kTaskType)
      .TaskName(Tr(kKeyTaskName))
      .NotifyType(taskcenter::NotifyUGN)
      .NotifyTimeInterval(1000)
      .NotifyRate(true)
      .RateType(taskcenter::RateMultiple)
      .Limit(1)
      .Persistent(true)
      .NewInstance(false)
      .Build();
}

void RegisterTranscodingTask(taskcenter::TaskCenter& center, std::shared_ptr<CodecHandler> handler) {
  center.RegisterTaskType(std::move(handler));
}

// The handler must already be owned by a shared_ptr, otherwise shared_from_this throws
// std::bad_weak_ptr.
void CodecHandler::RegisterTaskTypes(taskcenter::TaskCenter& center) { RegisterTranscodingTask(center, shared_from_this()); }

}  // namespace tvl::osservice::codec
