#include "common/natsasync/testing/nats_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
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

int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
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
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

NatsServer::NatsServer() : port_(FreePort()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvl-nats-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
}

NatsServer::~NatsServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

bool NatsServer::Start() {
  return Run({"bash", Script(), "start", "--root", root_, "--port", std::to_string(port_)}) == 0;
}

void NatsServer::Stop() { Run({"bash", Script(), "stop", "--root", root_}); }

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

}  // namespace tvl::natsasync::testing
