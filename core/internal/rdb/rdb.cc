/*
 * Runs database work as transactions tied to one schema and creates a space's tables before its
 * first callback runs. Exec turns an owner triple into a schema name, migrates that schema unless
 * ready_ holds it, then lets InSchema open the transaction, set the search path and pass the
 * callback a logging handle. Migrations go through InSchema too, with MigrateHandler::InitSchema
 * making the tables. mu_ is held for short looks at shared state, a schema's own lock for a whole
 * migration; the schema lock is taken first, never while mu_ is held. Init must open the pool
 * before transactions can run.
 */
#include "core/internal/rdb/rdb.h"

#include <execinfo.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/db/migrate.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/internal/model/model.h"
#include "core/internal/model/sysmodel/sysmodel.h"
#include "schemarun/schemarun.h"

namespace tvl::core::rdb {
namespace {

constexpr int kParallelMigrations = 4;

// The loop starts at frame 1 to leave this function out of the trace. backtrace_symbols returns
// one allocated block, so a single free releases all the names; if it returns null the result is
// an empty string.
std::string Stack() {
  void* frames[32];
  int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; names != nullptr && i < n; ++i) {
    out += '\n';
    out += names[i];
  }
  std::free(names);
  return out;
}

// Passes every statement to the SQL logger with the caller's position.
class TracedHandle : public db::Handle {
 public:
  // Keeps references to the inner handle and the logger, so it must not outlive the transaction
  // callback it is made in; the source position is copied.
  TracedHandle(db::Handle& inner, const log::TarveSqlLog& sql_log, const std::source_location& at)
      : inner_(inner), log_(sql_log), at_(at) {}
  db::Dialect dialect() const override { return inner_.dialect(); }
  Result<db::Rows> Query(std::string_view sql, const db::Params& params) override {
    auto t0 = std::chrono::steady_clock::now();
    auto r = inner_.Query(sql, params);
    // A failed statement is reported with -1 rows. The error pointer refers into r, so the trace
    // has to run before r is returned.
    Trace(t0, sql, r ? r->Size() : -1, r ? nullptr : &r.error());
    return r;
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
    auto t0 = std::chrono::steady_clock::now();
    auto r = inner_.Exec(sql, params);
    Trace(t0, sql, r ? *r : -1, r ? nullptr : &r.error());
    return r;
  }

 private:
  void Trace(std::chrono::steady_clock::time_point t0, std::string_view sql, int64_t rows, const Error* err) {
    // The text is handed over as a function, so the placeholders are rewritten only if the logger
    // asks for it. The bound values are not passed on.
    log_.Trace(t0, [&] { return std::pair<std::string, int64_t>(db::PgPlaceholders(sql), rows); }, err, at_);
  }
  db::Handle& inner_;
  const log::TarveSqlLog& log_;
  std::source_location at_;
};

// Binds the rest of the transaction to `schema` (a validated, lower-case name, passed
// as a bound value). A schema that does not exist is an error: the search path would
// silently fall through to "public", where one space's rows would meet another's.
Status SetSearchPath(db::Handle& h, const std::string& schema) {
  // The third argument, true, limits the setting to this transaction. For schema "tarve_ann_main"
  // the path becomes "tarve_ann_main, public"; to_regnamespace gives null for an unknown name,
  // which makes the second column false.
  auto r = h.Query("SELECT set_config('search_path', ?, true), to_regnamespace(?) IS NOT NULL",
                   {schema + ", public", schema});
  if (!r) return Err(r.error());
  if (r->Empty() || !r->Bool(0, 1)) return Err(fmt::format("schema \"{}\" does not exist", schema));
  return Ok();
}

bool HasUpper(std::string_view s) {
  for (char c : s)
    if (std::isupper(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace

// An unset or empty variable leaves the default in place. The password file is not read here but
// in Init.
Settings Settings::FromEnv() {
  Settings s;
  if (const char* h = std::getenv("PGBOUNCER_HOST"); h && *h) s.host = h;
  if (const char* p = std::getenv("PGBOUNCER_PORT"); p && *p) s.port = std::atoi(p);
  return s;
}

std::string Settings::Conninfo(const std::string& password) const {
  // A ready-made text wins over every other field, and the password argument is then ignored.
  if (!conninfo.empty()) return conninfo;
  // PgBouncer refuses the "options" start-up parameter, so the encoding is asked for
  // through its own keyword.
  return fmt::format("host={} user={} password={} dbname=postgres port={} sslmode=disable client_encoding=UTF8", host,
                     user, password, port);
}

Result<std::string> SchemaOf(const UGN& ugn) {
  if (auto st = osentity::ValidateUserGroupNamespace(ugn); !st) return Err(st.error());
  if (HasUpper(ugn.Username) || HasUpper(ugn.GroupName) || HasUpper(ugn.Namespace)) {
    // Relies on the validator refusing an empty name: its error supplies everything but the
    // message, which is replaced below.
    Error e = osentity::ValidateUserName("").error();  // the validator's parameter error
    e.msg = "invalid space name: capitals are not allowed";
    return Err(e);
  }
  return ugn.SchemaName();
}

// Connects to nothing: db_ stays null until Init succeeds.
PostgresqlHandler::PostgresqlHandler(Settings s) : settings_(std::move(s)), sql_log_(log::TarveSqlLog::PoolSettings()) {}
PostgresqlHandler::~PostgresqlHandler() { Close(); }

// The pointer is borrowed. A later Init can replace the pool behind it, so use it at once and do
// not store it.
db::PgPool* PostgresqlHandler::GetDB() {
  std::lock_guard lk(mu_);
  return db_.get();
}

// The password file is read only when no complete connection text is set. A failure to read it or
// to open the pool is logged and returns early, leaving any earlier pool and ready_ untouched.
void PostgresqlHandler::Init(const std::vector<UGN>& spaces, bool migrateSystem, bool migrateSpaces) {
  std::string password;
  if (settings_.conninfo.empty()) {
    auto text = sutils::ReadFile(sutils::RootPath(settings_.password_file));
    if (!text) {
      log::Errorf("初始化PostgreSQL系统数据库失败: {}", text.error().Text());
      return;
    }
    password = std::string(sutils::TrimSpace(*text));
  }
  db::PgPool::Options o;
  o.conninfo = settings_.Conninfo(password);
  o.limits.max_open = settings_.max_open;
  o.limits.max_idle = settings_.max_idle;
  o.limits.lifetime = std::chrono::minutes(30);
  o.limits.idle_time = std::chrono::minutes(5);
  auto pool = db::PgPool::Open(std::move(o));
  if (!pool) {
    log::Errorf("初始化PostgreSQL系统数据库失败: {}", pool.error().Text());
    return;
  }
  {
    // Released before the migrations below, which lock mu_ themselves; it is not recursive, so
    // holding it would deadlock.
    std::lock_guard lk(mu_);
    db_ = std::shared_ptr<db::PgPool>(std::move(*pool));
    ready_.clear();  // a new pool, perhaps to another database: every space is met again
  }
  // The system tables come first, then the spaces. Both use clean = false, so no table is dropped
  // at start-up.
  if (migrateSystem) GetMigrator(false)->MigrateSystemSchema();
  if (migrateSpaces && !spaces.empty()) GetMigrator(false)->MigrateUserSchema(spaces);
}

void PostgresqlHandler::Close() {
  std::shared_ptr<db::PgPool> p;
  {
    std::lock_guard lk(mu_);
    // Copied so that closing happens outside mu_. db_ is not reset, so GetDB still returns the
    // closed pool.
    p = db_;
  }
  if (p) p->Close();
}

std::set<std::string> PostgresqlHandler::PendingSpaces() const {
  std::lock_guard lk(mu_);
  return pending_;
}

std::set<std::string> PostgresqlHandler::ReadySpaces() const {
  std::lock_guard lk(mu_);
  return ready_;
}

// Entries are never removed, so callers asking for the same schema get the same mutex.
std::shared_ptr<std::mutex> PostgresqlHandler::SpaceLock(const std::string& schema) {
  std::lock_guard lk(mu_);
  auto& m = space_locks_[schema];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Status PostgresqlHandler::InSchema(const std::string& schema, const Fn& fn, const std::source_location& at) {
  std::shared_ptr<db::PgPool> pool;
  {
    std::lock_guard lk(mu_);
    // The copy keeps this pool alive until the transaction ends, even if Init replaces db_
    // meanwhile.
    pool = db_;
  }
  if (!pool) return Err(std::string(kErrPoolNotInit));
  return pool->Tx("", [&](db::Handle& h) -> Status {
    TracedHandle traced(h, sql_log_, at);
    // Must come before fn: without it the callback's unqualified table names would not resolve to
    // this schema.
    if (auto st = SetSearchPath(traced, schema); !st) return st;
    return fn(traced);
  });
}

// Does no readiness check, unlike Exec: the system tables are made only by MigrateSystemSchema.
Status PostgresqlHandler::ExecSys(const Fn& fn, std::source_location at) {
  return InSchema(std::string(kSystemSchema), fn, at);
}

// The pool, the user name and the schema name are checked in that order, and each failure returns
// before a statement is sent.
Status PostgresqlHandler::Exec(const UGN& ugn, const Fn& fn, std::source_location at) {
  if (GetDB() == nullptr) return Err(std::string(kErrPoolNotInit));
  if (ugn.Username.empty()) {
    log::Errorf("Exec ugn is empty: {}{}", ugn.String(), Stack());
    return Err(std::string(kErrUgnEmpty));
  }
  auto schema = SchemaOf(ugn);
  if (!schema) return Err(schema.error());
  bool ready;
  {
    std::lock_guard lk(mu_);
    ready = ready_.contains(*schema);
  }
  if (!ready) {
    // First use in this pool (or a migration that failed before): the space's tables
    // first, once, whoever asks at the same time.
    auto lock = SpaceLock(*schema);
    std::lock_guard one(*lock);
    {
      std::lock_guard lk(mu_);
      // Looked up again because another caller may have finished the migration during the wait. If
      // two requests meet a new space together, the first migrates it and the second finds it
      // ready here.
      ready = ready_.contains(*schema);
    }
    if (!ready) {
      // On failure fn is not run, and since the schema stays out of ready_, the next Exec tries
      // again.
      if (auto st = MigrateSpaceLocked(*schema, false); !st) return st;
    }
  }
  return InSchema(*schema, fn, at);
}

// Does not migrate the other space, so its tables must already exist. The binding lasts until the
// transaction ends or is switched again.
Status PostgresqlHandler::SwitchSchema(db::Handle& tx, const UGN& ugn) {
  auto schema = SchemaOf(ugn);
  if (!schema) return Err(schema.error());
  return SetSearchPath(tx, *schema);
}

// The migrator keeps a reference to this handler and must not outlive it.
std::unique_ptr<Migrator> PostgresqlHandler::GetMigrator(bool clean) {
  return std::make_unique<MigrateHandler>(*this, clean);
}

// Runs the migration even for a schema already in ready_. It takes the schema's lock, so calling
// it with that lock held would deadlock.
Status PostgresqlHandler::MigrateSpace(const UGN& ugn, bool clean) {
  auto schema = SchemaOf(ugn);
  if (!schema) return Err(schema.error());
  auto lock = SpaceLock(*schema);
  std::lock_guard one(*lock);
  return MigrateSpaceLocked(*schema, clean);
}

// The caller must hold the schema's lock from SpaceLock, but not mu_, which is locked in here.
Status PostgresqlHandler::MigrateSpaceLocked(const std::string& schema, bool clean) {
  if (GetDB() == nullptr) {
    // A space announced before the layer opened its pool: its tables are made at its
    // first use, as for any space whose migration has not run.
    std::lock_guard lk(mu_);
    pending_.insert(schema);
    ready_.erase(schema);
    log::Infof("space {} waits for the database: its tables are made at its first use", schema);
    return Err(std::string(kErrPoolNotInit));
  }
  MigrateHandler init(*this, clean);
  Status st = InSchema(
      schema,
      [&](db::Handle& h) -> Status {
        // The runner opens no transaction of its own because InSchema already has one around it.
        schemarun::Options o{.TableName = std::string(kMigrationsTable),
                             .IDColumnName = "id",
                             .IDColumnSize = 255,
                             .UseTransaction = false,
                             .ValidateUnknownMigrations = false,
                             .Pools = {}};
        schemarun::SchemaMigrator m(h, o, {}, [&init](db::Handle& tx, const std::vector<std::string>& extra) {
          return init.InitSchema(tx, extra);
        });
        return m.Migrate();
      },
      std::source_location::current());
  // Taken only after InSchema has returned, since that locks mu_ too. Both sets change together,
  // so a schema is never in pending_ and ready_ at once.
  std::lock_guard lk(mu_);
  if (!st) {
    pending_.insert(schema);
    ready_.erase(schema);
    log::Errorf("MigrateUserSchema err: {}", st.error().Text());
  } else {
    pending_.erase(schema);
    ready_.insert(schema);
  }
  return st;
}

// All system tables are handled in one transaction; the first error ends it and is logged, not
// returned.
void MigrateHandler::MigrateSystemSchema() {
  auto st = pool_.ExecSys([](db::Handle& h) -> Status {
    for (const db::TableDef* t : sysmodel::SystemTables()) {
      if (auto st = db::AutoMigrate(h, *t); !st) return st;
    }
    return Ok();
  });
  if (!st) log::Errorf("MigrateSystemSchema err: {}", st.error().Text());
}

void MigrateHandler::MigrateUserSchema(const std::vector<UGN>& spaces) {
  log::Debugf("Core应用迁移数据开始====>");
  std::atomic<size_t> next{0};
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the locals they
    // capture by reference outlive them, and the closing log line comes after the last space.
    std::vector<std::jthread> jobs;
    // Starts no more workers than there are spaces: 2 spaces give 2 threads, 10 give 4.
    size_t n = std::min<size_t>(kParallelMigrations, spaces.size());
    for (size_t j = 0; j < n; ++j) {
      jobs.emplace_back([&] {
        // The atomic next++ gives each index to one worker, so a slow space holds up only its own
        // thread.
        for (size_t i = next++; i < spaces.size(); i = next++) {
          // An exception that escaped a thread's function would terminate the process.
          try {
            (void)pool_.MigrateSpace(spaces[i], clean_);  // failures are logged and kept for the next use
          } catch (...) {
            log::Errorf("{}", concurrent::CrashReport(std::current_exception()));
          }
        }
      });
    }
  }
  log::Debugf("Core应用迁移数据完成<====");
}

Status MigrateHandler::InitSchema(db::Handle& tx, const std::vector<std::string>&) {
  auto tables = model::SpaceTables();
  if (clean_) {
    // A space met for the first time starts from fresh tables, but a table that holds
    // rows is kept as it is (a space restored without its migration history keeps its
    // data); the creation below adds what it lacks.
    auto schema = tx.Query("SELECT current_schema()");
    if (!schema) return Err(schema.error());
    // This is the schema InSchema put first in the search path.
    const std::string in = schema->Empty() ? std::string() : schema->Text(0, 0);
    for (const db::TableDef* t : tables) {
      auto found = tx.Query("SELECT count(*) FROM pg_tables WHERE schemaname = ? AND tablename = ?", {in, t->name});
      if (!found) return Err(found.error());
      if (found->Empty() || found->Int(0, 0) == 0) continue;
      // Qualified with the schema, so the drop cannot fall through to a table of the same name in
      // "public".
      const std::string name = db::QuoteIdent(in) + "." + db::QuoteIdent(t->name);
      auto rows = tx.Query("SELECT EXISTS (SELECT 1 FROM " + name + ")");
      if (!rows) return Err(rows.error());
      if (!rows->Empty() && rows->Bool(0, 0)) {
        log::Infof("MigrateUserSchema: {} holds rows and is kept", name);
        continue;
      }
      // Each drop under a savepoint, so a failure cannot abort the transaction.
      (void)tx.Exec("SAVEPOINT core_clean");
      // A failed drop is tolerated: the rollback to the savepoint makes the transaction usable
      // again, and the old table goes on to AutoMigrate below.
      if (tx.Exec("DROP TABLE " + name))
        (void)tx.Exec("RELEASE SAVEPOINT core_clean");
      else
        (void)tx.Exec("ROLLBACK TO SAVEPOINT core_clean");
    }
  }
  // Runs for every table, dropped, kept or missing. An error here fails the whole migration and
  // leaves the space pending.
  for (const db::TableDef* t : tables) {
    if (auto st = db::AutoMigrate(tx, *t); !st) return st;
  }
  return Ok();
}

// The environment is read once, on the first call; later changes to it have no effect.
PostgresqlHandler& DefaultPool() {
  static PostgresqlHandler pool(Settings::FromEnv());
  return pool;
}

// Harmless before Init: the pool object is made if needed, and with no connections open there is
// nothing to close.
void Close() { DefaultPool().Close(); }

}  // namespace tvl::core::rdb
