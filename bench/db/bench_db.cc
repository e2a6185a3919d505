// Read and write rates of the data layer beside its peers, measured in one run.
//
//   build/bin/bench_db [seconds-per-round] [rounds]        (default 1 s, 5 rounds)
//
// Starts a private PostgreSQL 15 + PgBouncer through scripts/postgres.sh (set
// TARVELLE_SOURCE_DIR to the repository), then measures for 1 and 8 clients:
//   - one settings row by group and key, and one page of 100 task rows,
//     a) through our PgPool and PgBouncer (plain query, and a transaction with the
//        schema's search path as the services run it),
//     b) the same statement through plain libpq to PgBouncer and straight to PostgreSQL
//        (for the transaction: the same four statements through plain libpq),
//     c) pgbench -S (its own select-only load) to PgBouncer and to PostgreSQL;
//   - settings writes per second in SQLite through the settings store, beside the same
//     insert-or-update through the sqlite3 C API on a WAL file.
// Prints queries per second and the client CPU per query of every contestant, with the
// ratios to the named peer; the goal is at most 10% cost over libpq. On a busy machine
// the wall-clock rates swing from run to run; the CPU per query is the steadier figure
// of the layer's own cost.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

#include <time.h>
#include <vector>

#include <fmt/format.h>

#include "common/db/db.h"
#include "common/db/testing/pg_env.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"

using namespace tvl;
using Clock = std::chrono::steady_clock;

namespace {

double g_seconds = 3;

// Client CPU time of the calling thread, in microseconds.
double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Client CPU per operation of the last Rate() call (microseconds).
thread_local double g_last_cpu_per_op = 0;

// Runs body in `clients` threads for g_seconds; returns operations per second.
// Each thread gets its own state from make().
template <class State>
double Rate(int clients, const std::function<std::unique_ptr<State>()>& make,
            const std::function<bool(State&)>& body) {
  std::vector<std::unique_ptr<State>> states;
  for (int i = 0; i < clients; ++i) states.push_back(make());
  std::atomic<int64_t> ops{0};
  std::atomic<bool> failed{false};
  std::mutex cpu_mu;
  double cpu_us = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(g_seconds);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < clients; ++i) {
      ts.emplace_back([&, i] {
        int64_t n = 0;
        double c0 = ThreadCpuUs();
        while (Clock::now() < end) {
          if (!body(*states[i])) {
            failed = true;
            break;
          }
          ++n;
        }
        double used = ThreadCpuUs() - c0;
        ops += n;
        std::lock_guard lk(cpu_mu);
        cpu_us += used;
      });
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "  (a client failed)\n");
  g_last_cpu_per_op = ops > 0 ? cpu_us / static_cast<double>(ops) : 0;
  return static_cast<double>(ops) / secs;
}

struct NoState {};

// Plain libpq: one connection per client, the statement through PQexecParams, the
// rows copied into the same records our layer fills.
struct Libpq {
  PGconn* c = nullptr;
  explicit Libpq(const std::string& info) { c = PQconnectdb(info.c_str()); }
  ~Libpq() { PQfinish(c); }
};

bool LibpqSettingRead(Libpq& l, const std::string& sql, const std::string& key) {
  const char* vals[2] = {"bench", key.c_str()};
  PGresult* r = PQexecParams(l.c, sql.c_str(), 2, nullptr, vals, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  if (ok) {
    sqlitemodel::Setting s;
    s.ID = std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10);
    s.CreatedAt = std::strtoll(PQgetvalue(r, 0, 1), nullptr, 10);
    s.UpdatedAt = std::strtoll(PQgetvalue(r, 0, 2), nullptr, 10);
    s.SettingGroup = PQgetvalue(r, 0, 3);
    s.Key = PQgetvalue(r, 0, 4);
    s.Value = PQgetvalue(r, 0, 5);
  }
  PQclear(r);
  return ok;
}

bool LibpqPageRead(Libpq& l, const std::string& sql) {
  const char* vals[2] = {"alice", "100"};
  PGresult* r = PQexecParams(l.c, sql.c_str(), 2, nullptr, vals, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 100;
  if (ok) {
    // Fill the records as our layer does (same columns, by name lookup once).
    const auto& t = sysmodel::TaskEntity::Def();
    int cols = PQnfields(r);
    std::vector<int> map(cols);
    for (int c = 0; c < cols; ++c) map[c] = t.IndexOf(PQfname(r, c));
    std::vector<sysmodel::TaskEntity> out(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int c = 0; c < cols; ++c) {
        if (map[c] >= 0) {
          t.Binders()[map[c]].set(out[i], std::string_view(PQgetvalue(r, i, c), PQgetlength(r, i, c)),
                                  PQgetisnull(r, i, c));
        }
      }
    }
  }
  PQclear(r);
  return ok;
}

bool LibpqTx(Libpq& l, const std::string& schema_begin, const std::function<bool(Libpq&)>& q) {
  PGresult* b = PQexec(l.c, schema_begin.c_str());
  bool ok = PQresultStatus(b) == PGRES_COMMAND_OK;
  PQclear(b);
  ok = ok && q(l);
  PGresult* c = PQexec(l.c, ok ? "COMMIT" : "ROLLBACK");
  PQclear(c);
  return ok;
}

double PgBench(const std::string& host, int port, const std::string& password, int clients) {
  setenv("PGPASSWORD", password.c_str(), 1);  // never on a command line
  std::string cmd = fmt::format("pgbench -n -S -c {} -j {} -T {} -h {} -p {} -U postgres postgres 2>&1", clients,
                                clients, std::max(1, static_cast<int>(g_seconds * 3)), host, port);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double tps = 0;
  while (fgets(line, sizeof line, p)) {
    if (std::sscanf(line, "tps = %lf", &tps) == 1) break;
  }
  pclose(p);
  return tps;
}

// Contestants measured in interleaved rounds (the order rotates each round); each
// gets the median of its rounds, which keeps a busy machine's swings out of the ratio.
struct Contestant {
  std::string name;
  std::function<double()> run;
  double median = 0;
  double cpu = 0;  // median client CPU per operation, microseconds
};

int g_rounds = 5;

void Interleave(std::vector<Contestant>& cs) {
  std::vector<std::vector<double>> got(cs.size()), cpu(cs.size());
  for (int r = 0; r < g_rounds; ++r) {
    for (size_t i = 0; i < cs.size(); ++i) {
      size_t k = (i + r) % cs.size();
      got[k].push_back(cs[k].run());
      cpu[k].push_back(g_last_cpu_per_op);
    }
  }
  for (size_t k = 0; k < cs.size(); ++k) {
    std::sort(got[k].begin(), got[k].end());
    std::sort(cpu[k].begin(), cpu[k].end());
    cs[k].median = got[k][got[k].size() / 2];
    cs[k].cpu = cpu[k][cpu[k].size() / 2];
  }
}

// A contestant with its client CPU per query, and its ratios to a peer contestant.
void RowC(const Contestant& c, const Contestant* peer = nullptr, const std::string& peer_name = "") {
  if (peer) {
    std::printf("  %-58s %8.0f q/s %7.1f us cpu/q   %4.2fx q/s, %4.2fx cpu of %s\n", c.name.c_str(), c.median, c.cpu,
                c.median / peer->median, c.cpu / peer->cpu, peer_name.c_str());
  } else {
    std::printf("  %-58s %8.0f q/s %7.1f us cpu/q\n", c.name.c_str(), c.median, c.cpu);
  }
}

void Row(const std::string& name, double v, double peer = 0, const std::string& peer_name = "") {
  if (peer > 0) {
    std::printf("  %-58s %10.0f q/s   %5.2fx of %s\n", name.c_str(), v, v / peer, peer_name.c_str());
  } else {
    std::printf("  %-58s %10.0f q/s\n", name.c_str(), v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_seconds = 1;
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (argc > 2) g_rounds = std::max(1, std::atoi(argv[2]));
  auto* pg = db::testing::SharedPg();
  if (!pg) {
    std::fprintf(stderr, "PostgreSQL did not start: %s\n", db::testing::SharedPgError().c_str());
    return 1;
  }
  auto pool_or = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  if (!pool_or) {
    std::fprintf(stderr, "pool: %s\n", pool_or.error().msg.c_str());
    return 1;
  }
  auto pool = std::move(*pool_or);

  // Fixture: tarve_system with the task table (1000 rows of alice) and a settings table
  // of 1000 keys.
  const auto& settings_def = sqlitemodel::Setting::Def();
  auto st = pool->Exec("CREATE SCHEMA IF NOT EXISTS \"tarve_system\"");
  auto fx = pool->Tx("tarve_system", [&](db::Handle& h) -> Status {
    if (auto m = db::AutoMigrate(h, sysmodel::TaskEntity::Def()); !m) return m;
    if (auto m = db::AutoMigrate(h, settings_def); !m) return m;
    for (int i = 0; i < 1000; ++i) {
      sysmodel::TaskEntity t;
      t.UUID = fmt::format("uuid-{}", i);
      t.TaskType = "copy";
      t.TaskTitle = fmt::format("copy {} files", i);
      t.Payload = nlohmann::json{{"src", "/a"}, {"dst", "/b"}, {"n", i}};
      t.Progress = nlohmann::json{{"percent", i % 100}};
      t.Username = t.GroupName = "alice";
      t.Namespace = "main";
      if (auto s = db::Insert(h, sysmodel::TaskEntity::Def(), t); !s) return s;
      sqlitemodel::Setting s;
      s.SettingGroup = "bench";
      s.Key = fmt::format("key-{}", i);
      s.Value = fmt::format("{{\"value\":{}}}", i);
      if (auto r = db::Insert(h, settings_def, s); !r) return r;
    }
    return Ok();
  });
  if (!st || !fx) {
    std::fprintf(stderr, "fixture failed: %s\n", (!st ? st.error() : fx.error()).msg.c_str());
    return 1;
  }
  setenv("PGPASSWORD", pg->password.c_str(), 1);
  if (int rc = db::testing::Run({"bash", "-c",
                                 fmt::format("pgbench -i -q -s 1 -h 127.0.0.1 -p {} -U postgres postgres >/dev/null 2>&1",
                                             pg->pg_port)});
      rc != 0) {
    std::fprintf(stderr, "pgbench -i failed\n");
  }

  const std::string setting_tail = "WHERE \"setting_group\" = ? AND \"k\" = ? LIMIT 1";
  const std::string setting_sql =
      "SELECT " + settings_def.Def().ColumnList() + " FROM \"tarve_system\".\"tarve_settings\" " + setting_tail;
  const std::string setting_sql_pg = db::PgPlaceholders(setting_sql);
  const std::string setting_sql_unqualified_pg =
      db::PgPlaceholders("SELECT " + settings_def.Def().ColumnList() + " FROM \"tarve_settings\" " + setting_tail);
  const std::string page_tail = "WHERE \"username\" = ? ORDER BY \"id\" DESC LIMIT ?";
  const std::string page_sql =
      "SELECT " + sysmodel::TaskEntity::Def().Def().ColumnList() + " FROM \"tarve_system\".\"tarve_task\" " + page_tail;
  const std::string page_sql_pg = db::PgPlaceholders(page_sql);
  const std::string begin = "BEGIN; SET LOCAL search_path TO \"tarve_system\", public";
  std::atomic<int> key{0};
  auto next_key = [&] { return fmt::format("key-{}", key++ % 1000); };

  std::printf("data layer benchmark, %.0f s per case (PostgreSQL 15, PgBouncer 1.18, transaction pooling)\n", g_seconds);
  for (int clients : {1, 8}) {
    std::printf("\n%d client%s — one settings row by group and key\n", clients, clients > 1 ? "s" : "");
    auto none = [] { return std::make_unique<NoState>(); };
    auto to_bouncer = [&] { return std::make_unique<Libpq>(pg->BouncerConninfo()); };
    auto to_pg = [&] { return std::make_unique<Libpq>(pg->DirectConninfo()); };

    std::vector<Contestant> cs = {
        {"ours: PgPool query -> PgBouncer",
         [&] {
           return Rate<NoState>(clients, none, [&](NoState&) {
             auto rows = pool->Query(setting_sql, {"bench", next_key()});
             if (!rows || rows->Size() != 1) return false;
             return settings_def.ScanAll(*rows).size() == 1;
           });
         }},
        {"peer: plain libpq -> PgBouncer",
         [&] { return Rate<Libpq>(clients, to_bouncer, [&](Libpq& l) { return LibpqSettingRead(l, setting_sql_pg, next_key()); }); }},
        {"peer: plain libpq -> PostgreSQL",
         [&] { return Rate<Libpq>(clients, to_pg, [&](Libpq& l) { return LibpqSettingRead(l, setting_sql_pg, next_key()); }); }},
        {"ours: PgPool::Tx with search_path -> PgBouncer",
         [&] {
           return Rate<NoState>(clients, none, [&](NoState&) {
             return pool
                 ->Tx("tarve_system",
                      [&](db::Handle& h) -> Status {
                        auto r = db::First(h, settings_def, "WHERE \"setting_group\" = ? AND \"k\" = ?", {"bench", next_key()});
                        if (!r || !r->has_value()) return Err("no row");
                        return Ok();
                      })
                 .has_value();
           });
         }},
        {"peer: plain libpq BEGIN;SET LOCAL/SELECT/COMMIT -> PgBouncer",
         [&] {
           return Rate<Libpq>(clients, to_bouncer, [&](Libpq& l) {
             return LibpqTx(l, begin, [&](Libpq& x) { return LibpqSettingRead(x, setting_sql_unqualified_pg, next_key()); });
           });
         }},
    };
    Interleave(cs);
    RowC(cs[0], &cs[1], "libpq->PgBouncer");
    RowC(cs[1]);
    RowC(cs[2]);
    RowC(cs[3], &cs[4], "libpq tx->PgBouncer");
    RowC(cs[4]);
    Row("peer: pgbench -S -> PgBouncer", PgBench("127.0.0.1", pg->bouncer_port, pg->password, clients));
    Row("peer: pgbench -S -> PostgreSQL", PgBench("127.0.0.1", pg->pg_port, pg->password, clients));

    std::printf("%d client%s — one page of 100 task rows\n", clients, clients > 1 ? "s" : "");
    std::vector<Contestant> ps = {
        {"ours: PgPool query -> PgBouncer",
         [&] {
           return Rate<NoState>(clients, none, [&](NoState&) {
             auto rows = pool->Query(page_sql, {"alice", int64_t{100}});
             return rows && sysmodel::TaskEntity::Def().ScanAll(*rows).size() == 100;
           });
         }},
        {"peer: plain libpq -> PgBouncer", [&] { return Rate<Libpq>(clients, to_bouncer, [&](Libpq& l) { return LibpqPageRead(l, page_sql_pg); }); }},
        {"peer: plain libpq -> PostgreSQL", [&] { return Rate<Libpq>(clients, to_pg, [&](Libpq& l) { return LibpqPageRead(l, page_sql_pg); }); }},
    };
    Interleave(ps);
    RowC(ps[0], &ps[1], "libpq->PgBouncer");
    RowC(ps[1]);
    RowC(ps[2]);
  }

  // SQLite settings writes.
  std::printf("\nSQLite settings writes (system.db, WAL, one transaction per write)\n");
  auto sqlite = std::make_shared<osservice::Sqlite3Handler>();
  if (auto s = sqlite->Init(); !s) {
    std::fprintf(stderr, "sqlite: %s\n", s.error().msg.c_str());
    return 1;
  }
  osservice::SettingSqliteHandler settings(sqlite);
  int n = 0;
  auto ours_w = [&] {
    return Rate<NoState>(1, [] { return std::make_unique<NoState>(); }, [&](NoState&) {
      return settings.SetSetting("bench", fmt::format("k{}", n++ % 100), nlohmann::json{{"v", n}}).has_value();
    });
  };
  // Peer: the same look-up-then-insert-or-update through the C API, one connection.
  std::string peer_path = osservice::Sqlite3Handler::Dir() + "/peer.db";
  sqlite3* db = nullptr;
  sqlite3_open(peer_path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS s (id integer primary key autoincrement, "
                   "created_at bigint, updated_at bigint, setting_group varchar(255), k varchar(255), v text); "
                   "CREATE INDEX IF NOT EXISTS g ON s(setting_group, k);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *sel, *ins, *upd;
  sqlite3_prepare_v2(db, "SELECT id FROM s WHERE setting_group=? AND k=? LIMIT 1", -1, &sel, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO s (created_at, updated_at, setting_group, k, v) VALUES (?,?,?,?,?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "UPDATE s SET v=?, updated_at=? WHERE setting_group=? AND k=?", -1, &upd, nullptr);
  int m = 0;
  auto peer_w = [&] { return Rate<NoState>(1, [] { return std::make_unique<NoState>(); }, [&](NoState&) {
    std::string k = fmt::format("k{}", m % 100);
    std::string v = fmt::format("{{\"v\":{}}}", ++m);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(sel, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(sel, 2, k.c_str(), -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(sel) == SQLITE_ROW;
    sqlite3_reset(sel);
    sqlite3_stmt* w = found ? upd : ins;
    if (found) {
      sqlite3_bind_text(w, 1, v.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(w, 2, db::NowMillis());
      sqlite3_bind_text(w, 3, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(w, 4, k.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(w, 1, db::NowMillis());
      sqlite3_bind_int64(w, 2, db::NowMillis());
      sqlite3_bind_text(w, 3, "bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(w, 4, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(w, 5, v.c_str(), -1, SQLITE_TRANSIENT);
    }
    bool ok = sqlite3_step(w) == SQLITE_DONE;
    sqlite3_reset(w);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
  }); };
  std::vector<Contestant> ws = {{"ours: SettingSqliteHandler::SetSetting", ours_w},
                                {"peer: sqlite3 C API, prepared statements", peer_w}};
  Interleave(ws);
  sqlite3_finalize(sel);
  sqlite3_finalize(ins);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  std::printf("  %-58s %8.0f w/s %7.1f us cpu/w   %4.2fx w/s, %4.2fx cpu of sqlite3 C API\n", ws[0].name.c_str(),
              ws[0].median, ws[0].cpu, ws[0].median / ws[1].median, ws[0].cpu / ws[1].cpu);
  std::printf("  %-58s %8.0f w/s %7.1f us cpu/w\n", ws[1].name.c_str(), ws[1].median, ws[1].cpu);
  (void)sqlite->Destroy();
  pool->Close();
  return 0;
}
