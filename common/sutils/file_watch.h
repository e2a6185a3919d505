// Change notification for single files (inotify).
//
// A file is watched through its folder, so that a file replaced by an atomic rename,
// or created after the watch began, is still seen. Events of other files in the folder
// are filtered out.
//
// One thread calls Run; Add may be called before Run. Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

struct FileEvent {
  std::string path;   // the watched path the event is about
  uint32_t mask = 0;  // inotify bits

  // Content written (in place or by a rename over it) or attributes changed.
  bool IsWriteOrAttrib() const;
};

class FileWatcher {
 public:
  // Errors: the inotify instance cannot be made (limits).
  static Result<std::unique_ptr<FileWatcher>> Create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `path` (a host path). Error when its folder cannot be watched (missing).
  Status Add(const std::string& path);

  // Calls on_event for each event of a watched file until `stop` is requested or every
  // folder watch has ended (folder removed); read errors go to on_error and the loop
  // goes on. Returns soon after `stop` is requested; waits in the kernel without
  // waking between events.
  void Run(std::stop_token stop, const std::function<void(const FileEvent&)>& on_event,
           const std::function<void(const Error&)>& on_error);

 private:
  explicit FileWatcher(int fd) : fd_(fd) {}
  struct Watch {
    int wd;
    std::string dir;
    std::string name;
    std::string path;
  };
  int fd_;
  std::vector<Watch> watches_;
};

}  // namespace tvl::sutils
