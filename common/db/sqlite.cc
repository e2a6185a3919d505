/*
 * Runs SQL on one SQLite file through pooled connections and turns each unit of work into a
 * transaction. Open proves the file can be opened, then gives the pool a factory that makes
 * connections on demand. Tx leases one connection, begins, hands it to the callback as a Handle,
 * and commits or rolls back before the lease returns it. Statements from Query and Exec meet in
 * Run, which takes a compiled statement from the connection's cache, binds, steps to the end and
 * copies the cells out, so results don't depend on the statement afterwards.
 */
#include "common/db/sqlite.h"

#include <sqlite3.h>

#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/concurrent/blocking.h"

namespace tvl::db {

namespace {

class SqliteRows : public Rows::Impl {
 public:
  std::vector<std::string> names;
  // With 2 columns, row 1 column 0 is cells[1 * 2 + 0], the third cell; nullopt stands for SQL
  // NULL.
  std::vector<std::optional<std::string>> cells;  // row-major
  // The empty check avoids dividing by zero for statements that return no columns.
  int Size() const override { return names.empty() ? 0 : static_cast<int>(cells.size() / names.size()); }
  int Columns() const override { return static_cast<int>(names.size()); }
  std::string_view ColumnName(int c) const override { return names[c]; }
  bool IsNull(int r, int c) const override { return !cells[r * names.size() + c].has_value(); }
  // NULL and empty text both come back as an empty view, so callers need IsNull to tell them
  // apart. The view points into cells and lives only as long as this object.
  std::string_view Get(int r, int c) const override {
    const auto& v = cells[r * names.size() + c];
    return v ? std::string_view(*v) : std::string_view();
  }
};

}  // namespace

class SqliteConn : public Handle {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    // Cached statements belong to this connection, and SQLite cannot fully release the connection
    // until they are finalized.
    for (auto& [_, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  Dialect dialect() const override { return Dialect::kSqlite; }

  Result<Rows> Query(std::string_view sql, const Params& params) override {
    auto impl = std::make_unique<SqliteRows>();
    auto st = Run(sql, params, impl.get());
    if (!st) return Err(st.error());
    return Rows(std::move(impl));
  }

  Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    auto st = Run(sql, params, nullptr);
    if (!st) return Err(st.error());
    // SQLite counts the rows of the latest completed INSERT, UPDATE or DELETE on this connection.
    return static_cast<int64_t>(sqlite3_changes(db_));
  }

  Status Simple(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return Err(text);
    }
    return Ok();
  }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // A prepared statement for the text, from this connection's cache (statements are
  // re-prepared by SQLite itself after a schema change).
  sqlite3_stmt* Prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    // With no tail pointer passed, only the first statement in the text is compiled; anything
    // after it is ignored.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK ||
        !stmt) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    // Makes room by dropping the entry whose SQL text sorts first, not the least recently used
    // one. The new statement isn't in the map yet, so it can't be the one finalized.
    if (cache_.size() >= kCacheSize) {
      sqlite3_finalize(cache_.begin()->second);
      cache_.erase(cache_.begin());
    }
    cache_.emplace(std::string(sql), stmt);
    return stmt;
  }

  Status Run(std::string_view sql, const Params& params, SqliteRows* out) {
    sqlite3_stmt* stmt = Prepare(sql);
    if (!stmt) {
      int rc = sqlite3_errcode(db_);
      if (rc == SQLITE_OK) return Ok();  // an empty statement
      return Err(sqlite3_errmsg(db_));
    }
    // Runs on every return below, including bind and step errors, so the cached statement can be
    // bound afresh next time and holds no old values or open read.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    // SQLite would treat an unbound parameter as NULL, so a wrong count is refused before anything
    // runs.
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(params.size())) {
      return Err(fmt::format("db: statement wants {} values, {} given", want, params.size()));
    }
    for (int i = 0; i < want; ++i) {
      int rc = std::visit(
          [&](const auto& v) -> int {
            using V = std::decay_t<decltype(v)>;
            // SQLite numbers parameters from 1 while params starts at 0, hence i + 1.
            if constexpr (std::is_same_v<V, std::nullptr_t>) return sqlite3_bind_null(stmt, i + 1);
            else if constexpr (std::is_same_v<V, int64_t>) return sqlite3_bind_int64(stmt, i + 1, v);
            else if constexpr (std::is_same_v<V, double>) return sqlite3_bind_double(stmt, i + 1, v);
            else if constexpr (std::is_same_v<V, bool>) return sqlite3_bind_int(stmt, i + 1, v ? 1 : 0);
            else return sqlite3_bind_text(stmt, i + 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          },
          params[i]);
      if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db_));
    }
    // Column names are read after the first step: a cached statement is prepared again
    // inside sqlite3_step when the schema changed, and its columns may change with it.
    bool named = false;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (out && !named) {
        named = true;
        int cols = sqlite3_column_count(stmt);
        for (int c = 0; c < cols; ++c) out->names.emplace_back(sqlite3_column_name(stmt, c));
      }
      if (rc == SQLITE_DONE) return Ok();
      if (rc != SQLITE_ROW) return Err(sqlite3_errmsg(db_));
      // Exec keeps no rows but still steps to the end, so the statement completes.
      if (!out) continue;
      const int cols = static_cast<int>(out->names.size());
      for (int c = 0; c < cols; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          out->cells.emplace_back();
        } else {
          // The text call must come before the byte count, since it may convert the value and
          // change its length. The explicit length keeps embedded zero bytes.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          out->cells.emplace_back(std::string(p, sqlite3_column_bytes(stmt, c)));
        }
      }
    }
  }

  static constexpr size_t kCacheSize = 64;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

std::string SqliteUri(const std::string& path, const std::string& params) {
  std::string out = "file:";
  for (char ch : path) {
    // Left raw, '?' would start the parameters, '#' a fragment and '%' an escape. Path "/a?b#1"
    // with "mode=ro" gives "file:/a%3Fb%231?mode=ro".
    if (ch == '%' || ch == '?' || ch == '#') out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    else out += ch;
  }
  if (!params.empty()) out += "?" + params;
  return out;
}

SqlitePool::SqlitePool(Options opts) : opts_(std::move(opts)) {}
SqlitePool::~SqlitePool() { Close(); }

Result<std::unique_ptr<SqliteConn>> SqlitePool::Connect() {
  sqlite3* db = nullptr;
  std::string uri = SqliteUri(opts_.path, opts_.read_only ? "mode=ro" : "mode=rwc");
  // NOMUTEX drops SQLite's own locking per connection; this relies on a lease giving the
  // connection to one thread at a time.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (opts_.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still leave a handle that must be closed, after its message has been
    // copied.
    sqlite3_close_v2(db);
    return Err(fmt::format("open {}: {}", opts_.path, msg));
  }
  // Set before the WAL switch, which may itself have to wait for a lock.
  sqlite3_busy_timeout(db, opts_.busy_timeout_ms);
  auto conn = std::make_unique<SqliteConn>(db);
  if (!opts_.read_only) {
    if (auto st = conn->Simple("PRAGMA journal_mode=WAL"); !st) return Err(st.error());
  }
  return conn;
}

Result<std::unique_ptr<SqlitePool>> SqlitePool::Open(Options opts) {
  std::unique_ptr<SqlitePool> p(new SqlitePool(std::move(opts)));
  auto first = p->Connect();
  if (!first) return Err(first.error());
  // The trial connection is closed here; the pool makes its own at the first Acquire.
  first->reset();
  // The factory keeps a plain pointer, which stays valid because the object is on the heap and
  // owns the pool that calls it.
  SqlitePool* raw = p.get();
  p->pool_ = std::make_unique<ConnPool<SqliteConn>>(p->opts_.limits, [raw] { return raw->Connect(); });
  return p;
}

Status SqlitePool::Tx(const std::function<Status(Handle&)>& fn) {
  concurrent::ScopedBlocking blocking;  // waits for the file's write lock
  if (!pool_ || pool_->Closed()) return Err("sqlite db is unavailable");
  auto lease = pool_->Acquire();
  if (!lease) return Err(lease.error());
  SqliteConn& c = **lease;
  if (auto st = c.Simple(opts_.read_only ? "BEGIN" : "BEGIN IMMEDIATE"); !st) return st;
  Status result;
  try {
    result = fn(c);
  } catch (...) {
    // If SQLite has already ended the transaction, this ROLLBACK fails too and the connection is
    // simply dropped.
    if (!c.Simple("ROLLBACK")) lease->Discard();
    throw;
  }
  if (!result) {
    // Some errors make SQLite roll back by itself, so ROLLBACK is sent only while a transaction is
    // still open.
    if (c.InTransaction() && !c.Simple("ROLLBACK")) lease->Discard();
    return result;
  }
  auto st = c.Simple("COMMIT");
  if (!st) {
    // A COMMIT that fails, for example as busy, can leave the transaction open; returned to the
    // pool like that, the connection would fail its next BEGIN.
    if (c.InTransaction() && !c.Simple("ROLLBACK")) lease->Discard();
  }
  return st;
}

void SqlitePool::Close() {
  if (pool_) pool_->Close();
}

}  // namespace tvl::db
