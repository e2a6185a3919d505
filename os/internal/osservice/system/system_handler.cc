#include "os/internal/osservice/system/system_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/sutils/root.h"

namespace tvl::osservice {

std::optional<UdevEvent> ParseUdevLine(std::string_view line) {
  if (!line.starts_with("KERNEL[")) return std::nullopt;
  std::istringstream in{std::string(line)};
  std::string stamp, action, devpath, subsystem;
  if (!(in >> stamp >> action >> devpath >> subsystem) || subsystem != "(block)") return std::nullopt;
  if (action != "add" && action != "remove") return std::nullopt;
  UdevEvent ev{action, devpath, ""};
  if (devpath.find("/usb") != std::string::npos) {
    ev.kind = "usb";
  } else if (devpath.find("/nvme/") != std::string::npos) {
    ev.kind = "nvme";
  } else if (devpath.find("/ata") != std::string::npos) {
    ev.kind = "sata";
  } else {
    return std::nullopt;
  }
  return ev;
}

SystemHandler::SystemHandler(std::function<void(std::function<void()>)> go) : go_(std::move(go)) {
  if (!go_) go_ = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
}

SystemHandler::~SystemHandler() { (void)Destroy(); }

Status SystemHandler::Init() {
  follower_ = std::jthread([this](std::stop_token stop) { Follow(stop); });
  return Ok();
}

Status SystemHandler::Destroy() {
  if (follower_.joinable()) {
    follower_.request_stop();
    {
      std::lock_guard l(mu_);
      if (child_ > 0) {
        kill(-child_, SIGKILL);
        kill(child_, SIGKILL);
      }
    }
    follower_.join();
  }
  return Ok();
}

void SystemHandler::UdevRegister(const std::string& kind, const std::string& action,
                                 std::function<void(const std::string&)> callback) {
  std::lock_guard l(mu_);
  callbacks_[kind + "/" + action].push_back(std::move(callback));
}

void SystemHandler::Dispatch(const UdevEvent& ev) {
  std::vector<std::function<void(const std::string&)>> cbs;
  {
    std::lock_guard l(mu_);
    auto it = callbacks_.find(ev.kind + "/" + ev.action);
    if (it != callbacks_.end()) cbs = it->second;
  }
  for (auto& cb : cbs) {
    go_([cb, path = ev.devpath] { cb(path); });
  }
}

void SystemHandler::Follow(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Prepared before the fork: the child only calls exec. The environment carries
    // this process's root (see sutils::ChildEnvironment).
    const std::vector<std::string> env_s = sutils::ChildEnvironment();
    std::vector<char*> envp;
    for (const auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("udevadm"), const_cast<char*>("monitor"), const_cast<char*>("--kernel"),
                          const_cast<char*>("--subsystem-match=block/disk"), nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      // The follower never outlives the service, however the service ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], STDOUT_FILENO);
      setpgid(0, 0);
      execvpe("udevadm", argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return;
    }
    {
      std::lock_guard l(mu_);
      child_ = pid;
    }
    if (stop.stop_requested()) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    FILE* f = fdopen(fds[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    while (f && getline(&line, &cap, f) > 0) {
      if (auto ev = ParseUdevLine(line)) Dispatch(*ev);
    }
    free(line);
    if (f) fclose(f);
    waitpid(pid, nullptr, 0);
    {
      std::lock_guard l(mu_);
      child_ = -1;
    }
    if (stop.stop_requested()) return;
    TVL_LOGE("udevadm monitor ended; starting it again");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace tvl::osservice
