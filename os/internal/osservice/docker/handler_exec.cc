// Shells in running containers and followed container logs.
//
// A shell is an exec process of the container's task with a terminal; its streams go
// through two FIFOs that the handler makes in a folder of its own, as containerd's
// own clients do. A log stream is `nerdctl logs -f` on a pseudo-terminal. Both are
// keyed by the caller's runtime namespace together with the client's request id.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/concurrent/blocking.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "common/sutils/pty.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/image_ref.h"

namespace tvl::osservice::docker {

namespace {

// Opening a shell reserves a null entry under `mu`, makes the FIFOs and starts the process without
// the lock, then puts the finished session in the table and starts its watcher in one locked step.
// From there the watcher owns the cleanup: a close call or the idle timer only kills the process,
// which lets the watcher's wait return and remove entry and folder. Log streams work alike, with a
// sequence number telling apart streams that used the same key. CloseAllStreams refuses new work,
// kills what is registered and waits for the watchers, so it must run without `mu` held;
// ReopenStreams lets new work in again.
constexpr std::string_view kCloseExecMethod = "docker.CloseContainerExec";
constexpr std::string_view kDefaultShell = "/bin/sh";
constexpr std::string_view kFifoDir = "/run/containerd/fifo/tarvelle";

// An empty namespace and the default one spelled out give the same key, so a session opened one
// way is found the other way.
std::string Ns(const OpContext& ctx) { return ctx.ns.empty() ? std::string(kDefaultNamespace) : ctx.ns; }

// The 32 random bytes become 64 hex digits, so an id is 69 characters long with its prefix. A byte
// of 10 is written as "0a", which keeps the length fixed. A short read is an error, not a shorter
// id.
Result<std::string> NewExecId() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string raw(32, '\0');
  if (!in.read(raw.data(), 32)) return Err("read /dev/urandom failed");
  std::string hex = "exec-";
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

// ---- the streams

Result<std::shared_ptr<FifoReader>> FifoReader::Open(const std::string& path) {
  // The object exists before its descriptors do, so an early return below runs the destructor,
  // which closes what was opened by then.
  std::shared_ptr<FifoReader> r(new FifoReader());
  // On Linux a FIFO opened for reading and writing does not wait for a peer. It also means this
  // descriptor counts as a writer, so an empty FIFO gives EAGAIN and not an end of file; the end
  // has to come through EndOfWrite.
  r->fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (r->fd_ < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  int wake[2];
  // Non-blocking, so that Close and EndOfWrite cannot hang on a full pipe; the bytes already in it
  // wake the reader anyway.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Err(fmt::format("pipe: {}", std::strerror(errno)));
  r->wake_r_ = wake[0];
  r->wake_w_ = wake[1];
  return r;
}

FifoReader::~FifoReader() {
  for (int fd : {fd_, wake_r_, wake_w_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Returns 0 for the end, whatever caused it. After Close it returns 0 at once and leaves waiting
// output unread; after EndOfWrite, calls still hand out what is in the FIFO before they return 0.
ssize_t FifoReader::Read(char* buf, size_t n) {
  concurrent::ScopedBlocking blocking;
  for (;;) {
    if (closed_.load()) return 0;
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return got;
    if (got < 0 && errno == EINTR) continue;
    // nothing waiting: the end once the process is gone, else wait for more
    if (ended_.load()) return 0;
    // The poll has no timeout, so the wake pipe is what gets a parked reader out. Which descriptor
    // fired is not looked at, because the loop tests flags and FIFO again. The wake byte is not
    // drained either: both flags stay set for good, so a woken reader has no later wait to
    // protect.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
  }
}

void FifoReader::Close() {
  // The flag is set before the byte is written, so a reader woken by the byte finds it set.
  closed_ = true;
  char one = 1;
  [[maybe_unused]] auto w = ::write(wake_w_, &one, 1);
}

// Called by the session's watcher once the process is gone. Without it a reader would wait forever
// on an empty FIFO.
void FifoReader::EndOfWrite() {
  ended_ = true;
  char one = 1;
  [[maybe_unused]] auto w = ::write(wake_w_, &one, 1);
}

Result<std::shared_ptr<FifoWriter>> FifoWriter::Open(const std::string& path) {
  std::shared_ptr<FifoWriter> w(new FifoWriter());
  // Opening for writing alone would block until someone opens the other end, and here that happens
  // only after the exec is created. Holding a read end too means a write does not fail with EPIPE
  // when the shell exits.
  w->fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (w->fd_ < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  return w;
}

FifoWriter::~FifoWriter() { Close(); }

Status FifoWriter::Write(std::string_view data) {
  concurrent::ScopedBlocking blocking;
  std::lock_guard lk(mu_);
  // A write may take only part of the data: of 100 bytes it may accept 60, and the next round
  // sends the other 40. The descriptor is tested in each round, so empty data returns Ok even on a
  // closed writer.
  while (!data.empty()) {
    if (fd_ < 0) return Err("io: read/write on closed pipe");
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void FifoWriter::Close() {
  std::lock_guard lk(mu_);
  // Setting -1 in the same step makes a second Close harmless. The watcher closes the writer and
  // the destructor does so again; without this the second call could close an unrelated file that
  // got the same number.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

ssize_t PtyReader::Read(char* buf, size_t n) { return p_->Read(buf, n); }
void PtyReader::Close() { p_->Close(); }

// ---- the session tables

struct ExecSession {
  // These fields are filled before the session enters the table and stay unchanged afterwards, so
  // whoever holds the shared pointer may read them without `mu`.
  std::string ns, request_id, container_id, exec_id, fifo_dir;
  std::shared_ptr<FifoReader> reader;
  std::shared_ptr<FifoWriter> writer;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<Runtime> rt;  // the connection the process was made on
};

struct LogEntry {
  uint64_t id = 0;
  std::shared_ptr<sutils::PtyProcess> process;
};

// Watchers hold this through a shared pointer because they take `mu` at their end; the log cap
// timers hold it weakly and do nothing once it is gone.
struct ContainerdHandler::Streams {
  using Key = std::pair<std::string, std::string>;  // runtime namespace, request id
  std::mutex mu;
  std::map<Key, std::shared_ptr<ExecSession>> exec;  // a null session: being opened
  std::map<Key, LogEntry> logs;
  // Incremented before use, so stream ids start at 1 and 0 is free to mean "whichever stream is
  // there" in CloseLog.
  uint64_t seq = 0;
  // Set while the handler is destroyed or reset: no new session or stream is taken.
  bool closed = false;
  // The watchers of the sessions and streams, each started under `mu` together with
  // its entry, so that a close that saw no entry has no watcher to wait for.
  concurrent::TaskGroup watchers;

  // Kills a log process unless its entry was taken since (by id).
  void CloseLog(const Key& k, uint64_t only_id) {
    std::shared_ptr<sutils::PtyProcess> p;
    {
      std::lock_guard lk(mu);
      auto it = logs.find(k);
      // If stream 4 was replaced by stream 5 under the same key, the late cap timer of 4 arrives
      // with id 4, sees 5 and leaves it alone.
      if (it == logs.end() || (only_id != 0 && it->second.id != only_id)) return;
      // The process is taken out under the lock and killed after it, since the process's watcher
      // needs `mu` to finish.
      p = std::move(it->second.process);
      logs.erase(it);
    }
    p->Kill();
  }
};

std::shared_ptr<ContainerdHandler::Streams> NewStreams() { return std::make_shared<ContainerdHandler::Streams>(); }
void CloseAllStreams(ContainerdHandler::Streams& s) {
  std::vector<std::shared_ptr<ExecSession>> sessions;
  std::vector<std::shared_ptr<sutils::PtyProcess>> logs;
  {
    std::lock_guard lk(s.mu);
    // The flag and the snapshot share one lock. A shell still being opened has a null entry and is
    // not in the snapshot, but it finds the flag when it tries to register and ends its own
    // process.
    s.closed = true;
    for (auto& [k, v] : s.exec) {
      if (v) sessions.push_back(v);
    }
    for (auto& [k, v] : s.logs) logs.push_back(v.process);
  }
  for (auto& e : sessions) (void)e->rt->KillExec(e->ns, e->container_id, e->exec_id, SIGKILL);
  for (auto& p : logs) p->Kill();
  // every watcher now sees its process end; none logs or publishes after this
  s.watchers.Wait();
}
void ReopenStreams(ContainerdHandler::Streams& s) {
  std::lock_guard lk(s.mu);
  s.closed = false;
}
// Drops the entries without ending any process. A watcher still running has its own pointers and
// simply finds nothing of its own to erase.
void ForgetStreams(ContainerdHandler::Streams& s) {
  std::lock_guard lk(s.mu);
  s.exec.clear();
  s.logs.clear();
}

Result<std::shared_ptr<ExecReader>> ContainerdHandler::OpenContainerExec(const OpContext& ctx,
                                                                        const std::string& request_id,
                                                                        const std::string& container_id,
                                                                        const std::string& shell) {
  auto ready = Ready();
  if (!ready) return Err(ready.error());
  std::shared_ptr<Runtime> rt = *ready;
  const std::string ns = Ns(ctx);
  const Streams::Key key{ns, request_id};
  {
    std::lock_guard lk(streams_->mu);
    if (streams_->closed) return Err(I18nError(codes::kFail, std::string(kDockerServiceNotReady)));
    // The null entry claims the id while the slow runtime calls run unlocked. A second open with
    // the same id fails here, and write or close requests treat the null entry as a closed
    // session.
    if (!streams_->exec.try_emplace(key, nullptr).second) return Err("container exec exists");
  }
  auto session = std::make_shared<ExecSession>();
  // Each early return frees the id and removes the folder through this guard. `dir` points at the
  // session's field, which is empty until the folder is chosen, so an earlier failure deletes
  // nothing on disk.
  struct Unregister {
    Streams& s;
    const Streams::Key& key;
    std::string* dir;
    bool keep = false;
    ~Unregister() {
      if (keep) return;
      std::lock_guard lk(s.mu);
      s.exec.erase(key);
      std::error_code ec;
      if (!dir->empty()) std::filesystem::remove_all(*dir, ec);
    }
  } unregister{*streams_, key, &session->fifo_dir};

  auto rec = rt->GetContainer(ns, container_id);
  if (!rec) return Err(rec.error());
  // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into
  // an error.
  auto spec = nlohmann::json::parse(rec->spec, nullptr, false);
  if (spec.is_discarded() || !spec.contains("process")) {
    return Err(fmt::format("container {}: no process in its OCI runtime configuration", container_id));
  }
  // The shell starts from the container's own process entry, keeping settings such as its
  // environment, user and working directory; only the terminal flag and the arguments change.
  // `shell` becomes one argument and is not split, so "bash -l" would be looked up as a single
  // program name.
  nlohmann::json process = spec["process"];
  process["terminal"] = true;
  process["args"] = nlohmann::json::array({shell.empty() ? std::string(kDefaultShell) : shell});
  // A container record can exist without a running task; finding that out here avoids making
  // folder and FIFOs for nothing.
  if (auto task = rt->GetTask(ns, container_id); !task) return Err(task.error());

  auto exec_id = NewExecId();
  if (!exec_id) return Err(exec_id.error());
  session->ns = ns;
  session->request_id = request_id;
  session->container_id = container_id;
  session->exec_id = *exec_id;
  session->rt = rt;
  // Set before the folder is made, so the guard also removes one that was only partly set up.
  session->fifo_dir = sutils::RootPath(fmt::format("{}/{}", kFifoDir, *exec_id));
  std::error_code ec;
  std::filesystem::create_directories(session->fifo_dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", session->fifo_dir, ec.message()));
  ::chmod(session->fifo_dir.c_str(), 0700);
  const std::string in_path = session->fifo_dir + "/stdin", out_path = session->fifo_dir + "/stdout";
  for (const auto& p : {in_path, out_path}) {
    if (::mkfifo(p.c_str(), 0600) != 0) return Err(fmt::format("mkfifo {}: {}", p, std::strerror(errno)));
  }
  auto reader = FifoReader::Open(out_path);
  if (!reader) return Err(reader.error());
  auto writer = FifoWriter::Open(in_path);
  if (!writer) return Err(writer.error());
  session->reader = *reader;
  session->writer = *writer;

  RuntimeExec ex{*exec_id, process.dump(), in_path, out_path, "", true};
  if (auto st = rt->Exec(ns, container_id, ex); !st) {
    TVL_LOGE("ExecContainer task exec error: {}", st.error().Text());
    return Err(st.error());
  }
  // Creating and starting are separate steps. If the start fails, the created exec is deleted here
  // because no watcher exists yet to do it.
  if (auto pid = rt->StartExec(ns, container_id, *exec_id); !pid) {
    TVL_LOGE("ExecContainer process start error: {}", pid.error().Text());
    (void)rt->DeleteExec(ns, container_id, *exec_id);
    return Err(pid.error());
  }
  TVL_LOGD("创建新的容器连接...requestId:[{}], containerId:[{}]", request_id, container_id);

  // The idle timer kills this session's own process; a late firing finds it gone.
  std::weak_ptr<ExecSession> weak = session;
  // The session owns the timer, so a shared pointer in the callback would form a cycle and keep
  // both alive. The timer is set before the session is registered, because ExecContainer resets it
  // unchecked.
  session->timer = clock_->AfterFunc(deps_.exec_idle, [weak] {
    if (auto s = weak.lock()) (void)s->rt->KillExec(s->ns, s->container_id, s->exec_id, SIGKILL);
  });
  std::shared_ptr<Streams> streams = streams_;
  std::shared_ptr<NotificationService> notify = deps_.notify;
  // Testing `closed`, storing the session and starting the watcher form one locked step:
  // CloseAllStreams either sees the session and kills it, or this code sees the flag.
  std::unique_lock lk(streams_->mu);
  if (streams_->closed) {
    // closed while it was opened: the process goes again at once
    lk.unlock();
    session->timer->Stop();
    (void)rt->KillExec(ns, container_id, *exec_id, SIGKILL);
    (void)rt->DeleteExec(ns, container_id, *exec_id);
    return Err(I18nError(codes::kFail, std::string(kDockerServiceNotReady)));
  }
  streams_->exec[key] = session;
  unregister.keep = true;
  streams_->watchers.Go([session, streams, notify, key](std::stop_token) {
    // Returns when the shell ends, be it by its own exit, a close request or the idle timer. A
    // notice goes out only if the wait gave an exit code; the cleanup below runs either way.
    auto code = session->rt->WaitExec(session->ns, session->container_id, session->exec_id);
    if (code) {
      TVL_LOGD("容器退出，exitCode {}", *code);
      if (notify) {
        osentity::BusinessOpResult res{
            std::string(kCloseExecMethod), session->request_id,
            {{"code", codes::kSuccess}, {"data", {{"containerId", session->container_id}}}, {"msg", "ok"}}};
        osentity::CommonNotify n{std::string(osentity::kEventServerBusinessOperation), jsonrec::ToJson(res), false};
        (void)notify->PublishToUGN(getUGNByCtrNamespace(session->ns), n);
      }
    }
    TVL_LOGD("清理连接容器进程...requestId:[{}], containerId:[{}]", session->request_id, session->container_id);
    session->timer->Stop();
    (void)session->rt->CloseExecStdin(session->ns, session->container_id, session->exec_id);
    (void)session->rt->DeleteExec(session->ns, session->container_id, session->exec_id);
    session->writer->Close();
    session->reader->EndOfWrite();
    {
      std::lock_guard lk(streams->mu);
      // After ForgetStreams the same id may belong to a newer session, so the pointer is compared
      // before erasing.
      if (auto it = streams->exec.find(key); it != streams->exec.end() && it->second == session) {
        streams->exec.erase(it);
      }
    }
    std::error_code ec;
    // Open descriptors outlive their paths, so a caller can still read the remaining output after
    // the folder is gone.
    std::filesystem::remove_all(session->fifo_dir, ec);
  });
  return std::shared_ptr<ExecReader>(session->reader);
}

Result<std::shared_ptr<ExecWriter>> ContainerdHandler::ExecContainer(const OpContext& ctx,
                                                                    const std::string& request_id,
                                                                    const std::string&) {
  if (auto rt = Ready(); !rt) return Err(rt.error());
  std::shared_ptr<ExecSession> s;
  {
    std::lock_guard lk(streams_->mu);
    auto it = streams_->exec.find({Ns(ctx), request_id});
    if (it == streams_->exec.end() || !it->second) return Err("container exec closed");
    s = it->second;
  }
  // Idle time counts from the last call here. Output from the shell, or writing through a writer
  // obtained earlier, does not extend it.
  s->timer->Reset(deps_.exec_idle);
  return std::shared_ptr<ExecWriter>(s->writer);
}

Status ContainerdHandler::CloseContainerExec(const OpContext& ctx, const std::string& request_id,
                                             const std::string&) {
  if (auto rt = Ready(); !rt) return Err(rt.error());
  std::shared_ptr<ExecSession> s;
  {
    std::lock_guard lk(streams_->mu);
    auto it = streams_->exec.find({Ns(ctx), request_id});
    if (it == streams_->exec.end() || !it->second) return Err("container exec closed");
    s = it->second;
  }
  // Only the kill happens here; the watcher removes the entry later. Opening a shell with the same
  // id right after this returns can still fail with "container exec exists".
  return s->rt->KillExec(s->ns, s->container_id, s->exec_id, SIGKILL);
}

Result<std::shared_ptr<ExecReader>> ContainerdHandler::LogsContainer(const OpContext& ctx,
                                                                    const std::string& request_id,
                                                                    const std::string& container_id) {
  if (auto rt = Ready(); !rt) return Err(rt.error());
  const std::string ns = Ns(ctx);
  return FollowLogs(ns, request_id, sutils::Cmd("nerdctl", {"--namespace=" + ns, "logs", "-f", container_id}),
                    "LogsContainer start pty error",
                    fmt::format("查看容器日志结束：containerId:[{}]", container_id));
}

Result<std::shared_ptr<ExecReader>> ContainerdHandler::FollowLogs(const std::string& ns,
                                                                 const std::string& request_id, sutils::Command cmd,
                                                                 std::string_view start_error, std::string ended) {
  auto started = sutils::StartOnPty(std::move(cmd), 0, 0);
  if (!started) {
    TVL_LOGE("{}: {}", start_error, started.error().Text());
    return Err(started.error());
  }
  std::shared_ptr<sutils::PtyProcess> p = std::move(*started);
  const Streams::Key key{ns, request_id};
  uint64_t id;
  std::shared_ptr<sutils::PtyProcess> replaced;
  std::shared_ptr<Streams> streams = streams_;
  std::weak_ptr<Streams> weak = streams_;
  {
    // The id is drawn in a lock of its own because the timer's callback needs it before the stream
    // is registered.
    std::lock_guard lk(streams_->mu);
    id = ++streams_->seq;
  }
  // armed outside the lock: a firing timer takes it
  auto cap = clock_->AfterFunc(deps_.logs_cap, [weak, key, id] {
    if (auto s = weak.lock()) s->CloseLog(key, id);
  });
  {
    std::lock_guard lk(streams_->mu);
    if (streams_->closed) {
      // closed meanwhile: the process is killed and reaped as `p` goes
      cap->Stop();
      return Err(I18nError(codes::kFail, std::string(kDockerServiceNotReady)));
    }
    // Unlike a shell, a second log stream under the same id replaces the first. With no earlier
    // stream this creates an empty entry, so `replaced` stays null and nothing is killed.
    auto& slot = streams_->logs[key];
    replaced = std::move(slot.process);
    slot = LogEntry{id, p};
    streams_->watchers.Go([p, cap, streams, key, id, ended = std::move(ended)](std::stop_token) {
      (void)p->Wait();
      TVL_LOGD("{}", ended);
      cap->Stop();
      // the entry goes with its process; a newer stream under the same id stays
      std::lock_guard lk(streams->mu);
      if (auto it = streams->logs.find(key); it != streams->logs.end() && it->second.id == id) {
        streams->logs.erase(it);
      }
    });
  }
  // The earlier stream under this id is no longer reachable: it ends here instead of
  // running on until its cap.
  if (replaced) replaced->Kill();
  return std::shared_ptr<ExecReader>(std::make_shared<PtyReader>(p));
}

Status ContainerdHandler::CloseLogsContainer(const OpContext& ctx, const std::string& request_id,
                                             const std::string&) {
  // An unknown id is not an error, unlike for shells, and no runtime connection is needed.
  streams_->CloseLog({Ns(ctx), request_id}, 0);
  return Ok();
}

size_t ContainerdHandler::OpenExecSessions() {
  std::lock_guard lk(streams_->mu);
  // Counts shells that are still being opened as well, since their null entries are in the table.
  return streams_->exec.size();
}

size_t ContainerdHandler::OpenLogStreams() {
  std::lock_guard lk(streams_->mu);
  return streams_->logs.size();
}

}  // namespace tvl::osservice::docker
