// The fake ONVIF camera (platform/sim/onvif/onvifcam.py) for tests: started on an
// address of a network namespace (or of the test's own), stopped by its pid.
//
//   auto cam = FakeCamera::Start("127.0.0.1", "", /*discovery=*/false);
//   cam->SetMode({{"profiles", {{{"token", "main"}, {"uri", "rtsp://..."}}}}});
//   auto calls = cam->Requests();            // every probe and call, in order
//
// With a namespace name ("tvl-…-lan") the program is spawned from a thread that has
// entered that namespace, so it listens and answers probes there. Needs root then.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tvl::core::onvif::testing {

// Starts `args` (the program first) from the calling thread with standard input from
// /dev/null, standard output and error appended to `log`, and no other descriptor of
// the test: its pid, or -1.
inline pid_t SpawnWithLog(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// SIGTERM, then SIGKILL after 5 s; reaped either way.
inline void StopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); ::waitpid(pid, nullptr, WNOHANG) != pid;) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class FakeCamera {
 public:
  // nullptr when it did not come up; `error` then says why.
  static std::unique_ptr<FakeCamera> Start(const std::string& host, const std::string& netns, bool discovery,
                                           std::string* error = nullptr) {
    std::unique_ptr<FakeCamera> f(new FakeCamera);
    char tmpl[] = "/tmp/tvl-onvifcam-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(error, "mkdtemp");
    f->dir_ = tmpl;
    f->host_ = host;
    const char* src = std::getenv("TARVELLE_SOURCE_DIR");
    const std::string prog = std::string(src ? src : ".") + "/platform/sim/onvif/onvifcam.py";
    const std::string port_file = f->dir_ + "/port";
    std::vector<std::string> args = {"/usr/bin/python3", prog, "--host", host, "--port", "0",
                                     "--port-file", port_file, "--dir", f->dir_};
    if (!discovery) args.push_back("--no-discovery");
    std::string spawn_err;
    std::thread([&] {
      if (!netns.empty()) {
        int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
          spawn_err = "cannot enter " + netns;
          if (fd >= 0) ::close(fd);
          return;
        }
        ::close(fd);
      }
      f->pid_ = SpawnWithLog(args, f->dir_ + "/onvifcam.log");
      if (f->pid_ <= 0) spawn_err = "cannot start the fake camera";
    }).join();
    if (f->pid_ <= 0) return Fail(error, spawn_err);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < until;) {
      if (::waitpid(f->pid_, nullptr, WNOHANG) == f->pid_) {
        f->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(port_file) >> f->port_;
    if (f->port_ <= 0) {
      std::ifstream log(f->dir_ + "/onvifcam.log");
      return Fail(error, "the fake camera did not start: " + std::string(std::istreambuf_iterator<char>(log), {}));
    }
    return f;
  }

  ~FakeCamera() {
    StopChild(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  int Port() const { return port_; }
  // "host:port", as a probe reply names the device.
  std::string HostPort() const { return host_ + ":" + std::to_string(port_); }

  // Writes the behaviour (keys of onvifcam.py's mode.json) whole.
  void SetMode(const nlohmann::json& mode) const {
    std::ofstream(dir_ + "/mode.json.tmp", std::ios::trunc) << mode.dump();
    std::filesystem::rename(dir_ + "/mode.json.tmp", dir_ + "/mode.json");
  }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  void ClearRequests() const {
    std::error_code ec;
    std::filesystem::remove(dir_ + "/requests.jsonl", ec);
  }

 private:
  FakeCamera() = default;
  static std::unique_ptr<FakeCamera> Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return nullptr;
  }
  std::string dir_;
  std::string host_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tvl::core::onvif::testing
