// Which apps want a file change: the app-event lookup of the file-event pipeline under a
// burst, beside PostgreSQL answering the same question, in one run.
//
//   build/bin/bench_appevents [seconds-per-side]     (default 5)
//
// Starts a private PostgreSQL 15 + PgBouncer in a sandbox root, registers 20 apps for
// several (event, media type) pairs, gives each app 1,000 spaces with follow folders,
// and warms the follow-folder cache. Then 16 threads ask at once, for random spaces and
// changes:
//   - ours: GetUserAppEvent (registrations from memory, follow folders from the cache);
//   - PostgreSQL: the indexed select that a cache miss runs, straight through libpq
//     (one connection straight to the server and one prepared statement per thread), once
//     per app the change concerns.
// Prints lookups per second and p99 of each side and the ratio. Goal: ours at least 20
// times PostgreSQL's rate.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/cache/cache.h"
#include "common/db/db.h"
#include "common/log/log.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/miniapp/miniapp_handler.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"

using namespace tvl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kApps = 20;
constexpr int kSpaces = 1000;
constexpr int kThreads = 16;
const char* const kMedia[] = {"image", "video", "audio", "document"};

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Side {
  double per_s = 0;
  double p99_us = 0;
  size_t found = 0;
};

// One question of the burst: a space and a change (event type, media type).
struct Question {
  int space;
  int64_t event;
  std::string media;
};

std::vector<Question> Questions(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<Question> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back({static_cast<int>(rng() % kSpaces), static_cast<int64_t>(1 + rng() % 3), kMedia[rng() % 4]});
  }
  return out;
}

osentity::UserGroupNamespace Space(int i) {
  const std::string u = fmt::format("user{:04d}", i);
  return {u, u, "main"};
}

// Runs `ask` on kThreads threads for `secs` seconds; each returns the rows it found.
template <class Ask>
Side Burst(double secs, Ask ask) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(kThreads);
  std::vector<size_t> found(kThreads, 0);
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      auto qs = Questions(1234u + static_cast<unsigned>(t), 4096);
      size_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto& q = qs[i++ % qs.size()];
        const auto a = Clock::now();
        found[t] += ask(t, q);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& th : ts) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  Side s;
  for (int t = 0; t < kThreads; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    s.found += found[t];
  }
  s.per_s = static_cast<double>(all.size()) / took;
  s.p99_us = Pct(all, 0.99);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 5.0;
  char tmpl[] = "/tmp/bench-appevents-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  sutils::ScopedRoot scoped(root);
  log::SetLevel(log::Level::kWarn);
  auto settings = osservice::testing::SandboxPgSettings(root);
  auto rdb = std::make_shared<osservice::PostgresqlHandler>(nullptr, nullptr, settings);
  if (auto st = rdb->CheckServerStateAndConnect(); !st) {
    std::fprintf(stderr, "database: %s\n", st.error().msg.c_str());
    return 1;
  }
  cache::Cache cache;
  osservice::miniapp::MiniAppHandler h(osservice::miniapp::MiniAppDeps{
      .rdb = rdb,
      .cache = &cache,
      .db_password = [] { return Result<std::string>(std::string("unused")); },
  });

  // 20 apps, each registered for three (event, media) pairs, each with 1,000 spaces.
  for (int a = 0; a < kApps; ++a) {
    const std::string code = fmt::format("app{:02d}", a);
    osentity::AppInfo info;
    info.AppCode = code;
    info.AppName = code;
    info.AppVer = "1.0.0";
    if (auto st = h.InstallApp(info, false); !st) {
      std::fprintf(stderr, "install %s: %s\n", code.c_str(), st.error().msg.c_str());
      return 1;
    }
    std::vector<osentity::PreferOptions> prefs;
    for (int k = 0; k < 3; ++k) {
      osentity::PreferOptions p;
      p.FileEventType = 1 + (a + k) % 3;
      p.MediaType = kMedia[(a + k) % 4];
      p.FollowDirs = {"/Photos", "/Videos"};
      prefs.push_back(p);
    }
    if (auto st = h.RegisterAppEvent(code, prefs); !st) {
      std::fprintf(stderr, "register %s: %s\n", code.c_str(), st.error().msg.c_str());
      return 1;
    }
    std::vector<osentity::AppUserInfo> users;
    for (int s = 0; s < kSpaces; ++s) {
      osentity::AppUserInfo u;
      static_cast<osentity::UserGroupNamespace&>(u) = Space(s);
      u.AppCode = code;
      users.push_back(u);
    }
    if (auto st = h.AddAppUser(users); !st) {
      std::fprintf(stderr, "users of %s: %s\n", code.c_str(), st.error().msg.c_str());
      return 1;
    }
  }
  (void)rdb->ExecSys([](db::Handle& x) -> Status {
    auto r = x.Exec("UPDATE tarve_app_user SET follow_dirs = '/Photos,/Videos/2026'");
    if (!r) return Err(r.error());
    (void)x.Exec("ANALYZE tarve_app_user");
    return Ok();
  });
  // The warm cache: every (space, app) once.
  for (int s = 0; s < kSpaces; ++s) {
    for (int e = 1; e <= 3; ++e) {
      (void)h.GetUserAppEvent(Space(s), e, {"image", "video", "audio", "document"}, "");
    }
  }

  // The peer's question for one change: the apps registered for it come from the
  // registration table, then one indexed select per app, as a cache miss runs.
  std::vector<std::vector<std::string>> apps_of(4 * 4);
  for (int a = 0; a < kApps; ++a) {
    for (int k = 0; k < 3; ++k) {
      apps_of[(1 + (a + k) % 3) * 4 + (a + k) % 4].push_back(fmt::format("app{:02d}", a));
    }
  }
  auto pw = osservice::LoadPgPassword(settings);
  const std::string conninfo = fmt::format("host=127.0.0.1 port={} user=postgres password={} dbname=postgres",
                                           settings.pg_port, pw ? *pw : "");
  std::vector<PGconn*> conns;
  for (int t = 0; t < kThreads; ++t) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
      return 1;
    }
    PGresult* r = PQprepare(c, "follow",
                            "SELECT follow_dirs FROM tarve_system.tarve_app_user WHERE groupname = $1 AND namespace = $2 AND "
                            "app_code = $3 ORDER BY id LIMIT 1",
                            3, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "prepare: %s\n", PQerrorMessage(c));
      return 1;
    }
    PQclear(r);
    conns.push_back(c);
  }
  auto media_index = [](const std::string& m) {
    for (int i = 0; i < 4; ++i)
      if (m == kMedia[i]) return i;
    return 0;
  };

  Side ours = Burst(secs, [&](int, const Question& q) {
    return h.GetUserAppEvent(Space(q.space), q.event, {q.media}, "").size();
  });
  Side peer = Burst(secs, [&](int t, const Question& q) {
    size_t n = 0;
    const auto sp = Space(q.space);
    for (const auto& app : apps_of[q.event * 4 + media_index(q.media)]) {
      const char* vals[3] = {sp.GroupName.c_str(), sp.Namespace.c_str(), app.c_str()};
      PGresult* r = PQexecPrepared(conns[t], "follow", 3, vals, nullptr, nullptr, 0);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) n++;
      PQclear(r);
    }
    return n;
  });
  for (auto* c : conns) PQfinish(c);

  std::printf("app-event lookups, %d apps x %d spaces, %d threads, %.0f s a side\n", kApps, kSpaces, kThreads, secs);
  std::printf("  %-34s %12.0f lookups/s  p99 %9.1f us  (%zu rows)\n", "GetUserAppEvent (warm cache)", ours.per_s,
              ours.p99_us, ours.found);
  std::printf("  %-34s %12.0f lookups/s  p99 %9.1f us  (%zu rows)\n", "PostgreSQL indexed select (libpq)",
              peer.per_s, peer.p99_us, peer.found);
  const double ratio = peer.per_s > 0 ? ours.per_s / peer.per_s : 0;
  std::printf("  ratio %.1fx PostgreSQL's rate (goal >= 20x): %s\n", ratio, ratio >= 20 ? "met" : "NOT met");
  (void)h.Destroy();
  rdb->StopServer();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
