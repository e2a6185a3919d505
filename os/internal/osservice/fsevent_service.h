// The file-event handler: the pipeline from the kernel monitor into the metadata and to apps.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"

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
};

}  // namespace tvl::osservice
