// The pool file system handler: sessions per space and the kernel file monitor.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/disk.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/tvlfs_session.h"

namespace tvl::osservice {

class TvlFSService : public OSService {
 public:
  // Adds / removes the space's file system to / from the kernel monitor.
  virtual Status AddFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) = 0;
  virtual Status DeleteFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) = 0;
  // Rebuilds the monitor's map from the mounted spaces and the given group spaces.
  virtual void LoadFSEventMonitor(const std::vector<osentity::GroupStorageSpaceInfo>& spaces) = 0;
  // A write record of a file (from_create false), or a regular file just created
  // (true): its write-finished event follows once it has been quiet.
  virtual void TriggerFileWrite(uint32_t dev, uint64_t ino, bool from_create) = 0;
  // True while the file's writes are being tracked.
  virtual bool CheckFileWriting(uint32_t dev, uint64_t ino) = 0;
  // Waits up to 10 s for the file's tracking to end; true when it ended (or none ran).
  virtual bool WaitFileWriteFinish(uint32_t dev, uint64_t ino) = 0;
  // The number of files being written now (0 before Init).
  virtual int64_t WritingCounter() const = 0;
  // Waits until no file is being written, at most `limit`; false when the limit
  // passed first (true at once before Init).
  virtual bool WaitWriteIdle(std::chrono::milliseconds limit) const = 0;

  // The session of a space on a pool (empty: the system pool). The owner triple and
  // the pool name pass the validator before any path or table name is built.
  virtual Result<std::shared_ptr<vfs::Session>> GetSession(const osentity::UserGroupNamespace& ugn,
                                                           const std::string& pool) const = 0;
  // The session of a request's identity headers (each trimmed but the pool).
  virtual Result<std::shared_ptr<vfs::Session>> GetSessionFromHeaders(std::string_view username, std::string_view group,
                                                                      std::string_view ns,
                                                                      std::string_view pool) const = 0;
};

}  // namespace tvl::osservice
