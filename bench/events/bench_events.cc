// Events per second through the file-event pipeline, beside its peers, in one run.
//
//   build/bin/bench_events [files] [folders]          (default 100,000 files in 100 folders)
//
// Starts a private PostgreSQL 15 + PgBouncer and a nats-server with JetStream (set
// TARVELLE_SOURCE_DIR to the repository), then:
//   - ours: the fanotify source on a space folder, the task stream and the raw
//     consumer writing the space's edge table, with the service's own settings (3 s
//     write quiet time, the raw loop held back while files are written). The files are
//     created (16 bytes each), renamed and removed, one phase after the other; each
//     phase is timed from its first change until the table shows all of its changes,
//     and the lag is the time from the phase's last change to that moment. A phase
//     whose rows do not all arrive within 10 minutes counts its missing rows as lost;
//   - peer 1: a bare fanotify reader (the same file-system mark, report modes and event
//     mask) that only counts the creations, renames and removals of the same workload
//     in a folder beside the space;
//   - peer 2: as many one-row transactions (an insert, an update and a delete per
//     file) straight through libpq to PgBouncer, on 8 connections;
//   - peer 3: the same rows in plain batched statements through libpq to PgBouncer,
//     into a copy of the space's edge table (its columns and indexes): multi-row
//     INSERTs, UPDATEs and DELETEs that find each row by its place, 1,000 rows a
//     statement (a transaction each), on 8 connections.
// Goal: at least 50,000 events per second through the pipeline.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/db/handle.h"
#include "common/log/log.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/fsevent/fsevent_handler.h"
#include "os/internal/osservice/message/message_handler.h"
#include "os/internal/osservice/postgres/pg_config.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

using namespace tvl;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void WriteSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, "0123456789abcdef", 16);
  ::close(fd);
}

// The three phases of the workload on `files` files spread over `folders` folders of
// `dir`; `after` runs at the end of each phase with the phase's number and its first
// and last change.
struct Workload {
  fs::path dir;
  int files;
  int folders;
  std::string File(int i, char prefix) const {
    return (dir / fmt::format("d{}", i % folders) / fmt::format("{}{}", prefix, i)).string();
  }
  void Folders() const {
    for (int d = 0; d < folders; ++d) fs::create_directories(dir / fmt::format("d{}", d));
  }
  void Run(const std::function<void(int, Clock::time_point, Clock::time_point)>& after) const {
    auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) WriteSmall(File(i, 'f'));
    after(0, t0, Clock::now());
    t0 = Clock::now();
    for (int i = 0; i < files; ++i) (void)::rename(File(i, 'f').c_str(), File(i, 'g').c_str());
    after(1, t0, Clock::now());
    t0 = Clock::now();
    for (int i = 0; i < files; ++i) (void)::unlink(File(i, 'g').c_str());
    after(2, t0, Clock::now());
  }
};

const char* kPhase[] = {"create", "rename", "remove"};

struct PhaseResult {
  double seconds = 0, lag = 0;
  int64_t lost = 0;
};

// The bare reader: counts creations, renames and removals below `dir`'s file system
// until `want` have come.
class BareReader {
 public:
  explicit BareReader(const std::string& dir) {
    fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                              FAN_REPORT_DFID_NAME_TARGET,
                          O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 &&
        ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                        FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ONDIR, AT_FDCWD, dir.c_str()) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
  }
  ~BareReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int64_t Count() const { return count_.load(); }

 private:
  void Loop() {
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      auto* md = reinterpret_cast<fanotify_event_metadata*>(buf.data());
      int64_t len = n;
      while (FAN_EVENT_OK(md, len)) {
        if (md->mask & (FAN_CREATE | FAN_DELETE | FAN_RENAME)) count_.fetch_add(1);
        md = FAN_EVENT_NEXT(md, len);
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> count_{0};
  std::thread thread_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit, std::chrono::milliseconds step = 20ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int folders = argc > 2 ? std::atoi(argv[2]) : 100;
  log::UseStderr(log::Level::kWarn);
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/tvl-bench-events-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  sutils::ScopedRoot scoped(root);
  const osentity::UserGroupNamespace ugn{.Username = "alice", .GroupName = "alice", .Namespace = "main"};

  auto settings = osservice::testing::SandboxPgSettings(root);
  auto rdb = std::make_shared<osservice::PostgresqlHandler>(nullptr, nullptr, settings);
  if (auto st = rdb->CheckServerStateAndConnect(); !st) {
    std::fprintf(stderr, "PostgreSQL: %s\n", st.error().msg.c_str());
    return 1;
  }
  if (auto st = rdb->MigrateUserSchema(ugn, ""); !st) {
    std::fprintf(stderr, "schema: %s\n", st.error().msg.c_str());
    return 1;
  }
  natsasync::testing::NatsServer nats;
  if (!nats.Start()) {
    std::fprintf(stderr, "nats-server did not start\n");
    return 1;
  }
  osservice::MessageHandler::Options mo;
  mo.url = nats.url();
  mo.systemctl = [](const std::vector<std::string>&) -> Result<std::string> { return std::string("running"); };
  auto msg = std::make_shared<osservice::MessageHandler>(mo);
  if (auto st = msg->Init(); !st) {
    std::fprintf(stderr, "message handler: %s\n", st.error().msg.c_str());
    return 1;
  }

  const fs::path space = fs::path(root) / "home/alice/main/syspool";
  fs::create_directories(space);
  vfs::MonitorOptions vo = vfs::ServiceMonitorOptions(msg, nullptr);
  vo.source = "fanotify";
  vo.is_mounted = [](const std::string&) { return true; };
  auto fsh = std::make_shared<vfs::TvlFSHandler>(rdb, vo);
  if (auto st = fsh->Init(); !st) {
    std::fprintf(stderr, "monitor: %s\n", st.error().msg.c_str());
    return 1;
  }
  if (auto st = fsh->AddFSEventMonitor(ugn, ""); !st) {
    std::fprintf(stderr, "monitor: %s\n", st.error().msg.c_str());
    return 1;
  }
  fsevent::FSEventDeps d{.rdb = rdb, .message = msg, .tvlfs = fsh};
  d.writing_counter = [f = fsh.get()] { return f->GetWriteTracker()->WritingCounter(); };
  d.wait_write_idle = [f = fsh.get()](std::chrono::milliseconds l) { return f->GetWriteTracker()->WaitIdle(l); };
  d.system_mode = [] { return 3; };
  auto events = std::make_shared<fsevent::FSEventHandler>(d);
  (void)events->Init();
  if (!events->StreamReady()) {
    std::fprintf(stderr, "the task stream is not ready\n");
    return 1;
  }

  auto count = [&](const std::string& where) {
    int64_t n = -1;
    (void)rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      auto r = h.Query("SELECT count(*) FROM tarve_meta_edge WHERE " + where);
      if (r && !r->Empty()) n = r->Int(0, 0);
      return Ok();
    });
    return n;
  };

  std::printf("%d files in %d folders, three phases (create, rename, remove)\n", files, folders);
  // Ours.
  Workload ours{space / "w", files, folders};
  ours.Folders();
  if (!WaitFor([&] { return count("type = 2 AND full_path LIKE '/w/%'") == folders; }, 120s)) {
    std::fprintf(stderr, "the folders' rows did not arrive\n");
    return 1;
  }
  PhaseResult res[3];
  ours.Run([&](int phase, Clock::time_point t0, Clock::time_point t1) {
    const std::string where[] = {"type = 1 AND name LIKE 'f%'", "type = 1 AND name LIKE 'g%'", "type = 1"};
    const int64_t want[] = {files, files, 0};
    bool settled = WaitFor([&] { return count(where[phase]) == want[phase]; }, 600s, 50ms);
    auto t2 = Clock::now();
    res[phase].seconds = Secs(t2 - t0);
    res[phase].lag = Secs(t2 - t1);
    int64_t n = count(where[phase]);
    res[phase].lost = settled ? 0 : (phase == 2 ? n : want[phase] - n);
  });
  double ours_total = 0;
  int64_t lost = 0;
  for (auto& r : res) {
    ours_total += r.seconds;
    lost += r.lost;
  }

  // Peer 1: the bare reader on a folder beside the space.
  double bare_total = 0;
  double bare_phase[3] = {};
  {
    Workload peer{fs::path(root) / "peer", files, folders};
    peer.Folders();
    BareReader reader(peer.dir.string());
    if (!reader.ok()) {
      std::fprintf(stderr, "bare fanotify reader: %s\n", std::strerror(errno));
    } else {
      int64_t base = reader.Count();
      peer.Run([&](int phase, Clock::time_point t0, Clock::time_point) {
        int64_t want = base + int64_t(files) * (phase + 1);
        (void)WaitFor([&] { return reader.Count() >= want; }, 120s, 1ms);
        bare_phase[phase] = Secs(Clock::now() - t0);
      });
      for (double s : bare_phase) bare_total += s;
    }
  }

  // Peer 2: one-row transactions through libpq to PgBouncer on 8 connections.
  double pq_total = 0;
  {
    auto pw = osservice::LoadPgPassword(settings);
    std::string conninfo = osservice::PgConninfo(settings, pw ? *pw : "");
    PGconn* setup = PQconnectdb(conninfo.c_str());
    PQclear(PQexec(setup, "CREATE TABLE IF NOT EXISTS bench_rows (id bigint PRIMARY KEY, name text)"));
    constexpr int kConns = 8;
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kConns; ++c) {
      ts.emplace_back([&, c] {
        PGconn* conn = PQconnectdb(conninfo.c_str());
        const char* sql[] = {"INSERT INTO bench_rows (id, name) VALUES ($1::bigint, 'f')",
                             "UPDATE bench_rows SET name = 'g' WHERE id = $1::bigint",
                             "DELETE FROM bench_rows WHERE id = $1::bigint"};
        for (const char* s : sql) {
          for (int i = c; i < files; i += kConns) {
            std::string id = std::to_string(i);
            const char* v[] = {id.c_str()};
            PQclear(PQexecParams(conn, s, 1, nullptr, v, nullptr, nullptr, 0));
          }
        }
        PQfinish(conn);
      });
    }
    for (auto& t : ts) t.join();
    pq_total = Secs(Clock::now() - t0);
    PQclear(PQexec(setup, "DROP TABLE bench_rows"));
    PQfinish(setup);
  }

  // Peer 3: batched statements into a copy of the edge table.
  double batch_total = 0;
  {
    std::string schema;
    (void)rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      auto r = h.Query("SELECT current_schema()");
      if (r && !r->Empty()) schema = r->Text(0, 0);
      return Ok();
    });
    auto pw = osservice::LoadPgPassword(settings);
    std::string conninfo = osservice::PgConninfo(settings, pw ? *pw : "");
    PGconn* setup = PQconnectdb(conninfo.c_str());
    const std::string table = db::QuoteIdent(schema) + ".bench_edge";
    PQclear(PQexec(setup, fmt::format("CREATE TABLE {} (LIKE {}.tarve_meta_edge INCLUDING ALL)", table,
                                      db::QuoteIdent(schema))
                              .c_str()));
    constexpr int kConns = 8;
    constexpr int kRows = 1000;
    auto exec = [](PGconn* c, const std::string& sql) {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "peer 3: %s", PQerrorMessage(c));
      PQclear(r);
    };
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kConns; ++c) {
      ts.emplace_back([&, c] {
        PGconn* conn = PQconnectdb(conninfo.c_str());
        // This connection's files, kRows a statement.
        std::vector<int> mine;
        for (int i = c; i < files; i += kConns) mine.push_back(i);
        for (int phase = 0; phase < 3; ++phase) {
          for (size_t b = 0; b < mine.size(); b += kRows) {
            std::string values;
            for (size_t k = b; k < std::min(mine.size(), b + kRows); ++k) {
              const int i = mine[k];
              const int parent = 1000000 + i % folders;
              if (!values.empty()) values += ',';
              if (phase == 0)
                values += fmt::format("({},{},1,'f{}','/w/d{}/f{}','/w/d{}',0,1,1,1,'','','',true)", 2000000 + i, parent,
                                      i, i % folders, i, i % folders);
              else if (phase == 1)
                values += fmt::format("({},'f{}','g{}','/w/d{}/g{}')", parent, i, i, i % folders, i);
              else
                values += fmt::format("({},'g{}')", parent, i);
            }
            if (phase == 0)
              exec(conn, fmt::format("INSERT INTO {} (inode, parent, type, name, full_path, parent_path, ignore, atime, "
                                     "mtime, ctime, mime_group, mime_detail, ext, other_mime) VALUES {} "
                                     "ON CONFLICT DO NOTHING",
                                     table, values));
            else if (phase == 1)
              exec(conn, fmt::format("UPDATE {0} t SET name = v.n, full_path = v.p FROM (VALUES {1}) v(parent, o, n, p) "
                                     "WHERE t.parent = v.parent AND t.type = 1 AND t.name = v.o",
                                     table, values));
            else
              exec(conn, fmt::format("DELETE FROM {0} t USING (VALUES {1}) v(parent, n) "
                                     "WHERE t.parent = v.parent AND t.type = 1 AND t.name = v.n",
                                     table, values));
          }
        }
        PQfinish(conn);
      });
    }
    for (auto& t : ts) t.join();
    batch_total = Secs(Clock::now() - t0);
    PQclear(PQexec(setup, fmt::format("DROP TABLE {}", table).c_str()));
    PQfinish(setup);
  }

  const double ev = 3.0 * files;
  std::printf("\n%-34s %12s %12s %10s\n", "", "seconds", "events/s", "lag s");
  for (int p = 0; p < 3; ++p)
    std::printf("ours, %-28s %12.2f %12.0f %10.2f\n", kPhase[p], res[p].seconds, files / res[p].seconds, res[p].lag);
  std::printf("%-34s %12.2f %12.0f\n", "ours, all phases", ours_total, ev / ours_total);
  if (bare_total > 0) std::printf("%-34s %12.2f %12.0f\n", "bare fanotify reader (count only)", bare_total, ev / bare_total);
  std::printf("%-34s %12.2f %12.0f\n", "libpq one-row transactions, 8 conns", pq_total, ev / pq_total);
  std::printf("%-34s %12.2f %12.0f\n", "libpq batched statements, 8 conns", batch_total, ev / batch_total);
  std::printf("\nevents lost: %lld; raw events handled (retries included): %llu\n", static_cast<long long>(lost),
              static_cast<unsigned long long>(events->RawHandled()));
  if (bare_total > 0) std::printf("ours / bare reader: %.3f\n", bare_total / ours_total);
  std::printf("ours / libpq: %.3f\n", pq_total / ours_total);
  std::printf("ours / libpq batched: %.3f\n", batch_total / ours_total);
  std::printf("goal: 50,000 events/s: %s\n", ev / ours_total >= 50000 ? "met" : "not met");

  (void)events->Destroy();
  events.reset();
  (void)fsh->Destroy();
  fsh.reset();
  (void)msg->Destroy();
  (void)rdb->Destroy();
  rdb->StopServer();
  return lost == 0 ? 0 : 2;
}
