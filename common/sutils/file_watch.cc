/*
 * Watches the folders of the given files through one inotify descriptor and passes on the events
 * whose folder and file name match. Add records which watch descriptor and name belong to each
 * path, and Run reads the kernel's events and looks them up in that list. Run therefore sees what
 * was added before it started. It ends on a stop request or when no folder watch is left.
 */
#include "common/sutils/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace tvl::sutils {
namespace {

constexpr uint32_t kDirMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                              IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

bool FileEvent::IsWriteOrAttrib() const { return (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO)) != 0; }

Result<std::unique_ptr<FileWatcher>> FileWatcher::Create() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Err(fmt::format("inotify_init1: {}", std::strerror(errno)));
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd));
}

FileWatcher::~FileWatcher() { ::close(fd_); }

Status FileWatcher::Add(const std::string& path) {
  size_t slash = path.rfind('/');
  // "/etc/a.conf" splits into "/etc" and "a.conf", "/a" into "/" and "a", and a bare "a" is looked
  // for in ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // inotify returns the same descriptor for a folder already watched, so several entries may share
  // one wd and are told apart by name.
  int wd = inotify_add_watch(fd_, dir.c_str(), kDirMask);
  if (wd < 0) return Err(fmt::format("watch {}: {}", dir, std::strerror(errno)));
  watches_.push_back({wd, dir, name, path});
  return Ok();
}

void FileWatcher::Run(std::stop_token stop, const std::function<void(const FileEvent&)>& on_event,
                      const std::function<void(const Error&)>& on_error) {
  // A set, because files of one folder share a descriptor and its end is reported once. With
  // nothing added the loop does not start.
  std::set<int> live;
  for (const auto& w : watches_) live.insert(w.wd);
  alignas(inotify_event) char buf[16 * 1024];
  // The loop sleeps until an event or the stop request, which wakes it through an
  // eventfd: an idle watcher costs no wake-up. Without an eventfd (descriptor
  // limits) it looks at `stop` every 100 ms instead.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // If the stop was requested already, the callback runs right here; the eventfd must exist before
  // this point.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake >= 0)
    on_stop.emplace(stop, std::function<void()>([wake] {
                      const uint64_t one = 1;
                      (void)!::write(wake, &one, sizeof one);
                    }));
  while (!stop.stop_requested() && !live.empty()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100);
    if (r < 0) {
      if (errno != EINTR && on_error) on_error(Error(fmt::format("poll: {}", std::strerror(errno))));
      continue;
    }
    if (r == 0 || p[0].revents == 0) continue;  // the stop's wake-up alone
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR && on_error) on_error(Error(fmt::format("read: {}", std::strerror(errno))));
      continue;
    }
    for (char* ptr = buf; ptr < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(ptr);
      // `len` counts the padding after the name too, so this lands on the next event. It must move
      // before the branches below, which continue the loop.
      ptr += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: report a change of every watched file.
        for (const auto& w : watches_) on_event(FileEvent{w.path, IN_MODIFY});
        continue;
      }
      // The kernel sends this when a watch is gone, for instance after its folder was deleted; no
      // more events come for that wd.
      if (ev->mask & IN_IGNORED) {
        live.erase(ev->wd);
        continue;
      }
      // The name is padded with NULs and is cut at the first. Events about the folder itself carry
      // none, so they do not match a named file.
      std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      for (const auto& w : watches_) {
        if (w.wd == ev->wd && w.name == name) on_event(FileEvent{w.path, ev->mask});
      }
    }
  }
  on_stop.reset();  // before the descriptor it writes to goes
  if (wake >= 0) ::close(wake);
}

}  // namespace tvl::sutils
