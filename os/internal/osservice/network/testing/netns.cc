/*
 * Builds a throwaway network namespace through a shell script and runs test code inside it. Start
 * makes a temporary root, has the script bring the namespace up and keeps the name it prints. Ip
 * then arranges links from outside, while Run forks a child that joins the namespace and sends its
 * text back through a pipe. The destructor passes the same root to the script's down step before
 * deleting the directory. The name is also published in the process environment, which instances
 * share.
 */
#include "os/internal/osservice/network/testing/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"

namespace tvl::osservice::network::testing {

namespace {
}  // namespace

Result<std::unique_ptr<VirtualNetwork>> VirtualNetwork::Start() {
  const char* src = std::getenv("TARVELLE_SOURCE_DIR");
  if (!src) return Err("TARVELLE_SOURCE_DIR is not set");
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<VirtualNetwork> n(new VirtualNetwork());
  n->script_ = std::string(src) + "/scripts/netns.sh";
  char tmpl[] = "/tmp/tvl-net-XXXXXX";
  if (!mkdtemp(tmpl)) return Err(fmt::format("mkdtemp: {}", std::strerror(errno)));
  n->root_ = tmpl;
  auto up = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("bash", {n->script_, "up", "--root", n->root_}),
                                                      std::chrono::seconds(60)));
  // Returning here destroys n, and its destructor runs the down step for whatever was already set
  // up.
  if (!up.ok()) return Err(fmt::format("netns.sh up: {}{}", up.err, up.status.error().msg));
  n->name_ = std::string(sutils::TrimRight(up.out, " \n"));
  n->scoped_root_.emplace(n->root_);
  setenv("TARVELLE_NETNS", n->name_.c_str(), 1);
  return n;
}

VirtualNetwork::~VirtualNetwork() {
  (void)sutils::RunCmd(
      sutils::WithTimeout(sutils::Cmd("bash", {script_, "down", "--root", root_}), std::chrono::seconds(60)));
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  unsetenv("TARVELLE_NETNS");
}

Status VirtualNetwork::Ip(std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", name_});
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("/usr/sbin/ip", std::move(args)), std::chrono::seconds(30)));
}

Result<std::string> VirtualNetwork::Run(const std::function<std::string()>& fn, std::chrono::seconds limit) {
  int fds[2];
  // Close-on-exec keeps programs started by fn from holding the write end open, which would delay
  // end of file in the parent.
  if (pipe2(fds, O_CLOEXEC) != 0) return Err(fmt::format("pipe: {}", std::strerror(errno)));
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Err(fmt::format("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    close(fds[0]);
    auto write_all = [&](const std::string& s) {
      size_t off = 0;
      while (off < s.size()) {
        ssize_t w = write(fds[1], s.data() + off, s.size() - off);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
    };
    std::string ns = "/run/netns/" + name_;
    int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    // The order matters: a private mount namespace with slave propagation comes first, so that
    // detaching /sys does not reach the host. Sysfs is mounted after setns because it shows the
    // network namespace of the process that mounts it.
    if (nsfd < 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
        setns(nsfd, CLONE_NEWNET) != 0 || umount2("/sys", MNT_DETACH) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      write_all(fmt::format("entering the namespace failed: {}", std::strerror(errno)));
      // _exit skips the exit handlers and static destructors inherited from the parent.
      _exit(3);
    }
    int code = 0;
    try {
      write_all(fn());
    } catch (const std::exception& e) {
      write_all(fmt::format("exception: {}", e.what()));
      code = 2;
    } catch (...) {
      write_all("exception");
      code = 2;
    }
    close(fds[1]);
    _exit(code);
  }
  // While the parent kept its own write end open, read would never report end of file.
  close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[8192];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  // The pipe is drained before this wait; otherwise a child with more text than the pipe holds
  // would block in write and never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Err(fmt::format("the code inside the namespace ran past {} s", limit.count()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Err(fmt::format("the code inside the namespace failed (status {}): {}", status, out));
  }
  return out;
}

}  // namespace tvl::osservice::network::testing
