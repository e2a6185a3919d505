/*
 * Runs a nats-server for tests by calling a shell script in child processes. The constructor
 * settles the port and root, which later starts use again, so a restarted server keeps its address
 * and store. Start launches the watcher before the server; the destructor stops the server, then
 * ends the watcher, then removes the root.
 */
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/testing/ports.h"

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tvl::natsasync::testing {

namespace {

std::string Script() {
  const char* src = std::getenv("TARVELLE_SOURCE_DIR");
  std::string dir = src != nullptr ? src : TVL_SOURCE_DIR;
  return dir + "/scripts/nats.sh";
}

// Waits for bash to finish and returns its exit code: 127 when it could not be executed, -1 when
// the fork failed or a signal ended it.
int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    syscall(SYS_close_range, 3u, ~0u, 0u);  // the server gets none of the test's sockets
    execv("/bin/bash", args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int FreePort() {
  return sutils::testing::FreeServerPort();
}

NatsServer::NatsServer() : port_(FreePort()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvl-nats-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
}

NatsServer::~NatsServer() {
  Stop();
  if (reaper_ > 0) {
    kill(reaper_, SIGKILL);
    waitpid(reaper_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

bool NatsServer::Start() {
  if (reaper_ <= 0) StartReaper();
  return Run({"bash", Script(), "start", "--root", root_, "--port", std::to_string(port_)}) == 0;
}

// A watcher in a session of its own: once this process has gone (also by a crash),
// it stops the server by its PID file and removes the root.
void NatsServer::StartReaper() {
  // Read before the fork, because getpid in the child would name the watcher itself.
  const std::string parent = std::to_string(getpid());
  const std::string script = Script();
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // In its own session the watcher is spared signals sent to the test's process group, such as
    // Ctrl-C.
    setsid();
    syscall(SYS_close_range, 3u, ~0u, 0u);
    // Here $1 is the parent's pid, $2 the script and $3 the root. A zombie counts as gone, since
    // its /proc entry stays until it is reaped.
    const char* body =
        "alive() { local s; s=$(awk '{print $3}' \"/proc/$1/stat\" 2>/dev/null) && [ -n \"$s\" ] && "
        "[ \"$s\" != Z ]; }; "
        "while alive \"$1\"; do sleep 0.5; done; "
        "bash \"$2\" stop --root \"$3\"; rm -rf \"$3\"";
    execl("/bin/bash", "bash", "-c", body, "nats-reaper", parent.c_str(), script.c_str(), root_.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  reaper_ = pid;
}

void NatsServer::Stop() { Run({"bash", Script(), "stop", "--root", root_}); }

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

}  // namespace tvl::natsasync::testing
