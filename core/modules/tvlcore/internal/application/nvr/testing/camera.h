// The test camera and other ready-line programs for the cameras' tests.
//
//   auto cam = nvr::testing::StartTestCamera();            // null when it did not start
//   std::string url = "rtsp://127.0.0.1:" + cam->line + "/h264";
//
// A Child is ended (SIGTERM, then reaped) by its pid when destroyed or stopped. Not
// thread-safe; one owner each.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace tvl::core::nvr::testing {

// A child program that prints one line when it is ready; ended by its pid.
class Child {
 public:
  static std::unique_ptr<Child> Start(std::vector<std::string> argv, const std::string& ready_prefix) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    auto c = std::unique_ptr<Child>(new Child(pid));
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[256];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!line.starts_with(ready_prefix)) return nullptr;
    c->line = line.substr(ready_prefix.size());
    return c;
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
  }
  // What followed the ready prefix on the ready line (its line feed included).
  std::string line;

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// <build>/platform/sim/rtspcam/tvlrtspcam on a free port, with `extra` arguments;
// `prefix` goes before the program (e.g. "ip netns exec <name>").
inline std::unique_ptr<Child> StartTestCamera(std::vector<std::string> extra = {},
                                              std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(std::string(std::getenv("TARVELLE_BUILD_DIR")) + "/platform/sim/rtspcam/tvlrtspcam");
  argv.push_back("--port");
  argv.push_back("0");
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Child::Start(argv, "ready ");
}

}  // namespace tvl::core::nvr::testing
