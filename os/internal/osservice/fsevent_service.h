// The file-event handler: the pipeline from the kernel monitor into the metadata and to apps.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"

namespace tvl::fsevent {

// Whether a file gets a preview image ("hasAvatar" of its record, which the thumbnails
// follow): images over 2 MiB, and camera RAW and the special photo types whatever
// their size. `ext` with its dot, in any case.
inline bool IfFileHasAvatar(std::string_view mime_group, std::string_view ext, int64_t size) {
  if (mime_group != "image") return false;
  if (size > 2 * 1024 * 1024) return true;
  if (ext.empty()) return false;
  static const std::set<std::string, std::less<>> kExts{".cr2", ".cr3", ".dng", ".nrw", ".raf", ".raw", ".rw2",
                                                        ".arw", ".srf", ".sr2", ".kdc", ".dcr", ".crw", ".pef",
                                                        ".tif", ".nef", ".tiff", ".heic", ".heif", ".avif"};
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return kExts.contains(lower);
}

}  // namespace tvl::fsevent

namespace tvl::osservice {

struct RawFileEvent;

class FSEventService : public OSService {
 public:
  // Registers / unregisters a folder (space-relative path) of a space and pool whose
  // changes go out as folder-change messages on "task.dir-watcher-pipe". A folder may
  // be registered more than once; removal drops every entry of it.
  virtual void AddDirWatcher(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                             const std::string& dir) = 0;
  virtual void RemoveDirWatcher(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                const std::string& dir) = 0;
  // Publishes a raw file event on the task stream (10 s limit); the error is logged
  // and returned.
  virtual Status PublishRaw(const RawFileEvent& ev) = 0;
  // Puts unfinished app events back into delivery, in the background.
  virtual void ReloadEvent() = 0;
  // Deletes finished app events older than a week in every space (scheduled).
  virtual void CleanUpOldAppEvents() = 0;
  // Delivers the app event with that id of the space again.
  virtual void ExecSpreadEvent(const osentity::UserGroupNamespace& ugn, uint64_t app_event_id) = 0;
  // Stores and queues the app events of a file change (the event's "ugn" names the
  // space); runs on the caller's thread.
  virtual void NewAppSpreadEvent(osentity::FileEvent ev) = 0;
  // Rebuilds the metadata of a file or folder of a space from the disk (the space's
  // pool and space-relative folder in `param`) on a task of its own, between a start
  // and a finish notice to the space; returns once it has started. "the file-event
  // service is not ready", and nothing started, while the handler does not run
  // (before Init, in system mode 99, after Destroy).
  virtual Status RestoreMeta(const osentity::UserGroupNamespace& ugn, const osentity::RestoreMetaParam& param) = 0;
  // At start: when the marker file asks for it, rebuilds the rows of every space of
  // the system pool. Nothing while the handler does not run.
  virtual void CheckAndRefreshAllMeta() = 0;
  // The metadata self-test on the caller's thread: makes, renames, removes and trashes
  // files in a test folder of the shared group space on the system pool, waits for the
  // pipeline and compares the rows with the disk (a little over three minutes with the
  // full waits); the outcome goes to the log. Ok when every check passed, else the
  // first failure; kErrSelfTestBusy at once while another run goes, and "no database
  // service" without one.
  virtual Status RunMetaSelfTest() = 0;
};

inline constexpr std::string_view kErrSelfTestBusy = "meta test already running";

// The answer of RestoreMeta while the handler does not run.
inline constexpr std::string_view kErrFSEventNotReady = "the file-event service is not ready";

}  // namespace tvl::osservice
