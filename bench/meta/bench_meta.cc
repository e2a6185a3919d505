// Listing one large folder from the metadata tables, beside the peers that list the
// same folder from the disk, all in one run.
//
//   build/bin/bench_meta [entries] [rounds] [pages]     (default 100000, 5, 300)
//
// Starts a private PostgreSQL 15 + PgBouncer in a sandbox root, makes a space folder
// "/big" of `entries` empty files with one metadata row each (the rows the file-event
// pipeline would write, with the files' real inode numbers), and serves the "/os/fs"
// routes on 127.0.0.1. Then, each side taking turns for `rounds` rounds:
//   - ours: the streamed listing of "/big" ("streaming":true) over a plain socket:
//     time to the first record and to the end of the body, and the peak growth of this
//     process's resident memory during the listing (VmHWM reset before each);
//   - `ls -f` of the same folder read through a pipe: first byte and whole output;
//   - rclone's WebDAV server (`rclone serve webdav` over the space folder): PROPFIND
//     "Depth: 1" of the folder: first byte and whole reply.
// Then `pages` requests for a page of 100 entries sorted by name (pages spread over
// the folder) through the web client, against `rounds` x 4 depth-1 PROPFINDs: p50 and
// p99 of each. Goals: the page p99 below rclone's PROPFIND p99; the whole streamed
// listing within 2x `ls -f`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "os/cmd/i18n.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"
#include "os/internal/osservice/vfs/tvlfs_handler.h"

using namespace tvl;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One timed read of a whole reply: first byte, end, bytes and newline count.
struct Timing {
  double first_ms = -1;
  double total_ms = -1;
  size_t bytes = 0;
  size_t lines = 0;
  bool ok = false;
};

// Peak and current resident memory of this process, in KiB.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` and reads the reply until the connection closes (the request asks
// for "Connection: close") or, for a chunked reply, until its last chunk. The first
// byte is the first byte after the header block. Lines are the newlines not preceded
// by a carriage return (a record of the streamed listing each, not the chunk framing).
// With `keep` set, the body is also kept there (untimed checks).
Timing HttpTimed(int port, const std::string& request, std::string* keep = nullptr) {
  Timing t;
  int fd = Connect(port);
  if (fd < 0) return t;
  auto start = Clock::now();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return t;
  }
  std::vector<char> buf(1 << 16);
  std::string head, tail;
  bool in_body = false;
  char prev = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = buf.data() + n;
    if (!in_body) {
      head.append(p, end);
      auto hend = head.find("\r\n\r\n");
      if (hend == std::string::npos) continue;
      in_body = true;
      t.ok = head.compare(9, 3, "200") == 0 || head.compare(9, 3, "207") == 0;
      p = end - (head.size() - hend - 4);
      if (p == end) continue;
    }
    if (t.first_ms < 0) t.first_ms = Ms(Clock::now() - start);
    t.bytes += static_cast<size_t>(end - p);
    if (keep) keep->append(p, end);
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)))); ++q) {
      char before = q > p ? q[-1] : prev;
      if (before != '\r') ++t.lines;
    }
    prev = end[-1];
    tail.append(end - std::min<ssize_t>(end - p, 5), end);
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "0\r\n\r\n") break;
  }
  t.total_ms = Ms(Clock::now() - start);
  ::close(fd);
  return t;
}

// `ls -f dir` read through a pipe.
Timing LsTimed(const std::string& dir) {
  Timing t;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return t;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::execlp("ls", "ls", "-f", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(p[0], buf.data(), buf.size());
    if (n <= 0) break;
    if (t.first_ms < 0) t.first_ms = Ms(Clock::now() - start);
    t.bytes += static_cast<size_t>(n);
    t.lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  t.total_ms = Ms(Clock::now() - start);
  ::close(p[0]);
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// rclone's WebDAV server over `dir`, stopped when this goes out of scope.
class Rclone {
 public:
  explicit Rclone(const std::string& dir) : port_(FreePort()) {
    std::string addr = fmt::format("127.0.0.1:{}", port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("rclone", "rclone", "serve", "webdav", dir.c_str(), "--addr", addr.c_str(), "--config", "/dev/null",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        up_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Rclone() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  // HTTP/1.0: the reply comes whole, not chunked, and ends with the connection.
  Timing Propfind(const std::string& path, std::string* keep = nullptr) const {
    std::string req = fmt::format(
        "PROPFIND {} HTTP/1.0\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n", path);
    return HttpTimed(port_, req, keep);
  }

 private:
  int port_;
  pid_t pid_ = -1;
  bool up_ = false;
};

void PrintRow(const char* what, const std::vector<Timing>& v) {
  std::vector<double> f, t;
  for (const auto& x : v) {
    f.push_back(x.first_ms);
    t.push_back(x.total_ms);
  }
  std::printf("  %-44s first byte %8.1f ms   whole %8.1f ms   (%.1f MB)\n", what, Pct(f, 0.5), Pct(t, 0.5),
              v.empty() ? 0.0 : static_cast<double>(v.back().bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int pages = argc > 3 ? std::atoi(argv[3]) : 300;
  log::UseStderr(log::Level::kWarn);
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/tvl-bench-meta-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  sutils::ScopedRoot scoped(root);
  osentity::UserGroupNamespace ugn{"alice", "", "main"};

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

  // The folder and its rows.
  const fs::path space = fs::path(root) / "home/alice/main/syspool";
  const fs::path big = space / "big";
  fs::create_directories(big);
  std::printf("making %d files and their rows...\n", entries);
  auto ino_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return static_cast<int64_t>(st.st_ino);
  };
  auto exec = [&](const std::string& sql, const db::Params& p) {
    auto st = rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      auto r = h.Exec(sql, p);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), st.error().msg.c_str());
      std::exit(1);
    }
  };
  const int64_t root_ino = ino_of(space);
  const int64_t big_ino = ino_of(big);
  exec("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) VALUES (?, ?, 2, 'big', '/big', '/')",
       {big_ino, root_ino});
  for (int from = 0; from < entries; from += 10000) {
    std::string inodes = "{", names = "{";
    for (int i = from; i < std::min(entries, from + 10000); ++i) {
      std::string name = fmt::format("f{:06d}.txt", (i * 7919) % entries);  // created out of name order
      int fd = ::open((big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      struct stat st {};
      ::fstat(fd, &st);
      ::close(fd);
      if (i > from) {
        inodes += ',';
        names += ',';
      }
      inodes += std::to_string(st.st_ino);
      names += name;
    }
    inodes += '}';
    names += '}';
    exec("INSERT INTO tarve_meta_edge (inode, parent, type, name, full_path, parent_path) "
         "SELECT i, ?, 1, n, '/big/' || n, '/big' FROM unnest(?::bigint[], ?::text[]) AS t(i, n)",
         {big_ino, inodes, names});
  }
  exec("ANALYZE tarve_meta_edge", {});

  cmd::InitCatalogues();
  auto fsh = std::make_shared<vfs::TvlFSHandler>(rdb);
  auto app = std::make_shared<web::App>();
  app->SetLanguageFunc(cmd::RequestLanguage);
  auto& g = app->Group("/os").Group("/fs");
  storageroutes::Services svc{.fs = [fsh] { return fsh; }};
  storageroutes::RegisterFSMetaRoutes(g, svc);
  web::Server server(app);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  server.Start();

  Rclone rclone(space.string());
  if (!rclone.up()) std::fprintf(stderr, "rclone serve webdav did not start (scripts/packages/bench.txt): no rclone rows\n");

  auto post = [&](const std::string& body) {
    return fmt::format(
        "POST /os/fs/file/infos HTTP/1.1\r\nHost: 127.0.0.1\r\nx-username: alice\r\nx-namespace: main\r\n"
        "Content-Type: application/json\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
  };
  const std::string stream_req = post(R"({"parentPath":"/big","streaming":true})");

  // Warm every side once (page cache, PostgreSQL buffers, rclone's folder cache).
  (void)HttpTimed(*port, stream_req);
  (void)LsTimed(big.string());
  if (rclone.up()) {
    std::string xml;
    Timing t = rclone.Propfind("/big/", &xml);
    size_t hrefs = 0;
    for (size_t at = 0; (at = xml.find("<D:href>", at)) != std::string::npos; ++at) ++hrefs;
    if (!t.ok || hrefs != static_cast<size_t>(entries) + 1) {
      std::fprintf(stderr, "rclone's PROPFIND gave %zu entries of %d (+1 for the folder)\n", hrefs, entries);
      return 1;
    }
  }

  std::vector<Timing> ours, ls, rc;
  std::vector<long> peak_kib;
  for (int r = 0; r < rounds; ++r) {
    long before = StatusKiB("VmRSS:");
    ResetPeak();
    Timing t = HttpTimed(*port, stream_req);
    peak_kib.push_back(StatusKiB("VmHWM:") - before);
    if (!t.ok || t.lines != static_cast<size_t>(entries)) {
      std::fprintf(stderr, "streamed listing gave %zu lines of %d\n", t.lines, entries);
      return 1;
    }
    ours.push_back(t);
    ls.push_back(LsTimed(big.string()));
    if (rclone.up()) rc.push_back(rclone.Propfind("/big/"));
  }

  // Pages of 100 sorted by name, spread over the folder, on one kept-alive connection.
  web::Client client;
  std::vector<double> page_ms;
  const int last_page = std::max(1, entries / 100);
  for (int i = 0; i < pages; ++i) {
    int page = 1 + (i * 37) % last_page;
    web::ClientRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/os/fs/file/infos", *port);
    req.headers.Set("x-username", "alice");
    req.headers.Set("x-namespace", "main");
    req.headers.Set("Content-Type", "application/json");
    req.body = fmt::format(R"({{"parentPath":"/big","page":{},"pageSize":100,"orderBy":"name","orderASC":true}})", page);
    auto start = Clock::now();
    auto r = client.Do(req);
    std::string body = r ? (*r)->ReadAll().value_or("") : "";
    page_ms.push_back(Ms(Clock::now() - start));
    if (body.find(fmt::format("f{:06d}.txt", (page - 1) * 100)) == std::string::npos) {
      std::fprintf(stderr, "page %d lacks its first name: %.200s\n", page, body.c_str());
      return 1;
    }
  }
  std::vector<double> prop_ms;
  for (int i = 0; rclone.up() && i < rounds * 4; ++i) prop_ms.push_back(rclone.Propfind("/big/").total_ms);

  std::vector<double> ours_total, ls_total;
  for (const auto& t : ours) ours_total.push_back(t.total_ms);
  for (const auto& t : ls) ls_total.push_back(t.total_ms);
  std::sort(peak_kib.begin(), peak_kib.end());

  std::printf("\nfolder of %d entries, medians of %d rounds, sides taking turns\n", entries, rounds);
  PrintRow("ours: streamed listing (\"streaming\":true)", ours);
  PrintRow("ls -f through a pipe", ls);
  if (!rc.empty()) PrintRow("rclone serve webdav: PROPFIND Depth 1", rc);
  std::printf("  peak growth of our resident memory while streaming: %ld KiB (max %ld)\n", peak_kib[peak_kib.size() / 2],
              peak_kib.back());
  double ratio = Pct(ours_total, 0.5) / Pct(ls_total, 0.5);
  std::printf("  whole streamed listing / ls -f: %.2fx (goal <= 2x)\n", ratio);
  std::printf("\npage of 100 sorted by name (%d requests): p50 %.2f ms  p99 %.2f ms\n", pages, Pct(page_ms, 0.5),
              Pct(page_ms, 0.99));
  if (!prop_ms.empty()) {
    std::printf("rclone PROPFIND Depth 1 of the folder (%zu requests): p50 %.1f ms  p99 %.1f ms\n", prop_ms.size(),
                Pct(prop_ms, 0.5), Pct(prop_ms, 0.99));
    std::printf("page p99 / PROPFIND p99: %.3f (goal < 1)\n", Pct(page_ms, 0.99) / Pct(prop_ms, 0.99));
  }

  server.Shutdown(std::chrono::seconds(2));
  (void)rdb->Destroy();
  rdb->StopServer();
  return 0;
}
