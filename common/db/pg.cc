/*
 * Runs statements on PostgreSQL through libpq over a pool of connections. Callers either hand Tx a
 * callback, which gets one connection inside a transaction, or use Query and Exec on the pool,
 * where each statement borrows a connection for itself. In both cases "?" marks become numbered
 * ones, values travel as text beside the statement, and results come back as text. After use, a
 * connection that is broken or still inside a transaction is discarded, so the next borrower does
 * not inherit its state.
 */
#include "common/db/pg.h"

#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/concurrent/blocking.h"
#include "common/log/log.h"

namespace tvl::db {

namespace {

// Owns the PGresult and clears it on destruction. The result is client memory separate from the
// connection, so rows can still be read after the connection goes back to the pool.
class PgRows : public Rows::Impl {
 public:
  explicit PgRows(PGresult* r) : r_(r) {}
  ~PgRows() override { PQclear(r_); }
  int Size() const override { return PQntuples(r_); }
  int Columns() const override { return PQnfields(r_); }
  std::string_view ColumnName(int c) const override { return PQfname(r_, c); }
  bool IsNull(int r, int c) const override { return PQgetisnull(r_, r, c); }
  std::string_view Get(int r, int c) const override {
    return std::string_view(PQgetvalue(r_, r, c), PQgetlength(r_, r, c));
  }

 private:
  PGresult* r_;
};

// Prefers the server's own message and code; the connection's message is the fallback when there
// is no result or it carries no primary field. The SQLSTATE text must keep this form, because
// IsUniqueViolation searches for it.
std::string ResultError(PGconn* conn, PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (primary) {
    return state ? fmt::format("ERROR: {} (SQLSTATE {})", primary, state) : fmt::format("ERROR: {}", primary);
  }
  std::string msg = PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg.empty() ? "db: connection lost" : msg;
}

}  // namespace

// Numbers the marks from left to right and leaves quoted text alone: "a?" = ? AND b = ? becomes
// "a?" = $1 AND b = $2. Single and double quotes are tracked; a quote of the other kind inside
// quoted text does not end it.
std::string PgPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char ch = sql[i];
    if (quote) {
      out += ch;
      if (ch == quote) quote = 0;  // a doubled quote reopens at once: same effect
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
    } else if (ch == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += ch;
    }
  }
  return out;
}

bool IsUniqueViolation(const Error& e) {
  // The first text is PostgreSQL's unique violation code as ResultError prints it, the second is
  // SQLite's wording, so callers need not know the dialect.
  return e.msg.find("SQLSTATE 23505") != std::string::npos || e.msg.find("UNIQUE constraint failed") != std::string::npos;
}

// Owns one libpq connection and closes it on destruction. Query and Exec share RunOk; Query passes
// the result on to PgRows, while Exec reads the row count and clears the result itself.
class PgConn : public Handle {
 public:
  PgConn(PGconn* c, std::chrono::milliseconds slow) : c_(c), slow_(slow) {}
  ~PgConn() override { PQfinish(c_); }
  Dialect dialect() const override { return Dialect::kPostgres; }

  Result<Rows> Query(std::string_view sql, const Params& params) override {
    auto res = RunOk(sql, params);
    if (!res) return Err(res.error());
    return Rows(std::make_unique<PgRows>(*res));
  }

  Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    auto res = RunOk(sql, params);
    if (!res) return Err(res.error());
    // The count is an empty string for statements that do not report one, such as CREATE TABLE,
    // and ParseInt turns that into 0.
    int64_t n = ParseInt(PQcmdTuples(*res));
    PQclear(*res);
    return n;
  }

  // A statement without values through the simple protocol (several may be joined by
  // ";"; one round trip).
  Status Simple(const std::string& sql) {
    PGresult* res = PQexec(c_, sql.c_str());
    auto st = PQresultStatus(res);
    Status out = Ok();
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = Err(ResultError(c_, res));
    PQclear(res);
    return out;
  }

  Status Commit() {
    PGresult* res = PQexec(c_, "COMMIT");
    Status out = Ok();
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      out = Err(ResultError(c_, res));
    } else if (std::string_view(PQcmdStatus(res)) == "ROLLBACK") {
      out = Err("db: transaction rolled back after a failed statement");
    }
    PQclear(res);
    return out;
  }

  bool Healthy() const { return PQstatus(c_) == CONNECTION_OK; }
  bool Idle() const { return PQtransactionStatus(c_) == PQTRANS_IDLE; }

 private:
  // Runs a statement; its result when it succeeded (the caller clears it), else the
  // server's error with the result cleared.
  Result<PGresult*> RunOk(std::string_view sql, const Params& params) {
    PGresult* res = Run(sql, params);
    auto st = PQresultStatus(res);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      // The message is copied out first, because the error fields live inside the result that
      // PQclear frees.
      std::string msg = ResultError(c_, res);
      PQclear(res);
      return Err(msg);
    }
    return res;
  }

  PGresult* Run(std::string_view sql, const Params& params) {
    std::string text = params.empty() && sql.find('?') == std::string_view::npos ? std::string(sql) : PgPlaceholders(sql);
    const size_t n = params.size();
    std::vector<std::string> store;
    // The reserve is required, not just faster: values holds pointers into these strings, and a
    // reallocation could move them and leave the pointers dangling.
    store.reserve(n);
    std::vector<const char*> values(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = params[i];
      // A null pointer is how libpq is told that a parameter is SQL NULL.
      if (std::holds_alternative<std::nullptr_t>(v)) continue;
      if (auto* s = std::get_if<std::string>(&v)) {
        values[i] = s->c_str();
      } else if (auto* iv = std::get_if<int64_t>(&v)) {
        store.push_back(std::to_string(*iv));
        values[i] = store.back().c_str();
      } else if (auto* b = std::get_if<bool>(&v)) {
        values[i] = *b ? "true" : "false";
      } else if (auto* d = std::get_if<double>(&v)) {
        store.push_back(fmt::format("{}", *d));
        values[i] = store.back().c_str();
      }
    }
    auto start = std::chrono::steady_clock::now();
    // With no parameter types given, the server infers them from the statement. The last argument,
    // 0, asks for results in text format, which PgRows and the parsing helpers rely on.
    PGresult* res = PQexecParams(c_, text.c_str(), static_cast<int>(n), nullptr, values.data(), nullptr, nullptr, 0);
    // A threshold of zero turns slow logging off. The logged text has the numbered marks, not the
    // bound values.
    if (slow_.count() > 0) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (took >= slow_) TVL_LOGE("SLOW SQL >= {}ms [{}ms] {}", slow_.count(), took.count(), text);
    }
    return res;
  }

  PGconn* c_;
  std::chrono::milliseconds slow_;
};

namespace {

// Runs one statement on a pooled connection; a connection left broken or inside a
// transaction is discarded rather than returned to the pool.
template <class F>
auto OneStatement(ConnPool<PgConn>* pool, F&& statement) -> decltype(statement(std::declval<PgConn&>())) {
  if (pool == nullptr || pool->Closed()) return Err("RDB: pool not init");
  auto lease = pool->Acquire();
  if (!lease) return Err(lease.error());
  auto r = statement(**lease);
  // The check comes after the statement, so a bare BEGIN sent this way costs the connection
  // instead of leaving an open transaction in the pool.
  if (!(*lease)->Healthy() || !(*lease)->Idle()) lease->Discard();
  return r;
}

}  // namespace

PgPool::PgPool(Options opts) : opts_(std::move(opts)) {}
PgPool::~PgPool() { Close(); }

Result<std::unique_ptr<PgConn>> PgPool::Connect() {
  std::string info = opts_.conninfo;
  // A timeout already given in the connection string wins over the option.
  if (info.find("connect_timeout") == std::string::npos) {
    info += fmt::format(" connect_timeout={}", opts_.connect_timeout_s);
  }
  PGconn* c = PQconnectdb(info.c_str());
  if (!c) return Err("db: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    PQfinish(c);
    return Err(msg);
  }
  // Server notices ("already exists, skipping") are not errors: keep them off stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return std::make_unique<PgConn>(c, opts_.slow_threshold);
}

Result<std::unique_ptr<PgPool>> PgPool::Open(Options opts) {
  std::unique_ptr<PgPool> p(new PgPool(std::move(opts)));
  PgPool* raw = p.get();
  // The factory captures the object's address, which stays the same when the owning pointer is
  // moved out to the caller.
  p->pool_ = std::make_unique<ConnPool<PgConn>>(p->opts_.limits, [raw] { return raw->Connect(); });
  auto lease = p->pool_->Acquire();  // proves the server answers; stays idle for reuse
  if (!lease) return Err(lease.error());
  return p;
}

// Runs fn in one transaction: commits when it returns success, and rolls back when it returns an
// error or throws. An error from fn is returned as it is, and an exception is rethrown after the
// rollback.
Status PgPool::Tx(std::string_view schema, const std::function<Status(Handle&)>& fn) {
  concurrent::ScopedBlocking blocking;  // waits for the server and for locks
  if (!pool_ || pool_->Closed()) return Err("RDB: pool not init");
  std::string begin = "BEGIN";
  // SET LOCAL ends with the transaction, so the schema does not follow the connection to its next
  // borrower. Joining it to BEGIN saves a round trip.
  if (!schema.empty()) begin += "; SET LOCAL search_path TO " + QuoteIdent(schema) + ", public";
  for (int attempt = 0;; ++attempt) {
    auto lease = pool_->Acquire();
    if (!lease) return Err(lease.error());
    PgConn& c = **lease;
    if (auto st = c.Simple(begin); !st) {
      if (!c.Healthy()) {
        lease->Discard();
        // Retrying cannot repeat any work, because fn has not been called yet at this point.
        if (attempt == 0) continue;  // a stale pooled connection: try a fresh one once
        return st;
      }
      // BEGIN may have succeeded with the search path statement failing after it, which leaves a
      // transaction open that has to be rolled back.
      if (!c.Idle() && !c.Simple("ROLLBACK")) lease->Discard();
      return st;
    }
    Status result;
    try {
      result = fn(c);
    } catch (...) {
      if (!c.Simple("ROLLBACK")) lease->Discard();
      throw;
    }
    if (!result) {
      if (!c.Simple("ROLLBACK") || !c.Idle()) lease->Discard();
      return result;
    }
    // COMMIT of a transaction that an earlier statement aborted answers "ROLLBACK"
    // without an error: report it, never as success.
    auto st = c.Commit();
    if (!c.Healthy() || !c.Idle()) lease->Discard();
    return st;
  }
}

Result<Rows> PgPool::Query(std::string_view sql, const Params& params) {
  concurrent::ScopedBlocking blocking;
  return OneStatement(pool_.get(), [&](PgConn& c) { return c.Query(sql, params); });
}

Result<int64_t> PgPool::Exec(std::string_view sql, const Params& params) {
  concurrent::ScopedBlocking blocking;
  return OneStatement(pool_.get(), [&](PgConn& c) { return c.Exec(sql, params); });
}

void PgPool::Close() {
  if (pool_) pool_->Close();
}

}  // namespace tvl::db
