#include "common/db/testing/pg_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"

namespace tvl::db::testing {

namespace {
std::string Script() {
  const char* src = std::getenv("TARVELLE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/scripts/postgres.sh";
}
}  // namespace

int FreePort() {
  // Below the kernel's ephemeral range, where outgoing connections of other tests
  // cannot take the port between this check and the server's bind.
  try {
    return sutils::testing::FreeServerPort();
  } catch (const std::exception&) {
    return 0;
  }
}

int Run(const std::vector<std::string>& argv) {
  // Prepared before the fork: the child only calls exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env_s = sutils::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    syscall(SYS_close_range, 3u, ~0u, 0u);  // the daemons get none of the test's sockets
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string PgServer::BouncerConninfo() const {
  return fmt::format("host=127.0.0.1 port={} user=postgres password={} dbname=postgres sslmode=disable client_encoding=UTF8",
                     bouncer_port, password);
}
std::string PgServer::DirectConninfo() const {
  return fmt::format("host=127.0.0.1 port={} user=postgres password={} dbname=postgres sslmode=disable client_encoding=UTF8",
                     pg_port, password);
}

Status PgServer::Start() {
  int rc = Run({"bash", Script(), "start", dir, std::to_string(pg_port), std::to_string(bouncer_port)});
  if (rc != 0) return Err(fmt::format("postgres.sh start failed with status {}", rc));
  std::ifstream f(dir + "/password");
  std::getline(f, password);
  return Ok();
}

Status PgServer::Stop() {
  int rc = Run({"bash", Script(), "stop", dir});
  if (rc != 0) return Err(fmt::format("postgres.sh stop failed with status {}", rc));
  return Ok();
}

Status PgServer::KillPostgres() {
  std::ifstream f(dir + "/data/postmaster.pid");
  pid_t pid = 0;
  if (!(f >> pid) || pid <= 0) return Err("no postmaster.pid");
  if (kill(pid, SIGKILL) != 0) return Err("kill failed");
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50 * 1000);
  return Ok();
}

namespace {
std::once_flag once;
PgServer* shared = nullptr;
std::string shared_error;

// A child that outlives nothing: it waits until the test process's end closes the pipe,
// then stops the server and removes the root.
void StartReaper(const PgServer& s) { ReapOnExit(s.dir, s.root); }
}  // namespace

void ReapOnExit(const std::string& dir, const std::string& root) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);
    // Only the pipe: the reaper outlives the test and must hold none of its sockets.
    if (fds[0] > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(fds[0] - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(fds[0] + 1), ~0u, 0u);
    setsid();
    char b;
    while (read(fds[0], &b, 1) > 0) {
    }
    Run({"bash", Script(), "stop", dir});
    Run({"rm", "-rf", root});
    _exit(0);
  }
  close(fds[0]);  // the write end stays open in this process until it ends
}

PgServer* SharedPg() {
  std::call_once(once, [] {
    char tmpl[] = "/tmp/tvl-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
      shared_error = "mkdtemp failed";
      return;
    }
    auto* s = new PgServer;
    s->root = tmpl;
    s->dir = s->root + "/pg";
    StartReaper(*s);
    // The root of the whole test process from here on, never ended: threads still
    // running at the exit keep seeing it. The scope lives in static storage that is
    // never destroyed (a pointer to a heap copy that nothing reads may be optimised
    // away, and leak checking then reports the copy).
    static union Forever {
      Forever() {}
      ~Forever() {}
      sutils::ScopedRoot scope;
    } forever;
    new (&forever.scope) sutils::ScopedRoot(s->root);
    // A port taken by another test between the check and the bind fails the start:
    // try again with other ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
      s->pg_port = FreePort();
      s->bouncer_port = FreePort();
      while (s->bouncer_port == s->pg_port) s->bouncer_port = FreePort();
      auto st = s->Start();
      if (st) {
        shared = s;
        return;
      }
      shared_error = st.error().msg;
      (void)s->Stop();
    }
  });
  return shared;
}

const std::string& SharedPgError() { return shared_error; }

}  // namespace tvl::db::testing
