// PostgreSQL through libpq: a bounded connection pool (normally through PgBouncer in
// transaction mode) and transactions that set the search path of one schema.
//
//   tvl::db::PgPool::Options o;
//   o.conninfo = "host=127.0.0.1 port=6432 user=postgres password=... dbname=postgres";
//   auto pool = tvl::db::PgPool::Open(o);                 // Result<unique_ptr<PgPool>>
//   auto st = (*pool)->Tx("tarve_system", [&](tvl::db::Handle& h) -> tvl::Status {
//     auto rows = tvl::db::Find(h, sysmodel::TaskEntity::Def(), "WHERE \"uuid\" = ?", {uuid});
//     if (!rows) return tvl::Err(rows.error());
//     ...
//     return tvl::Ok();
//   });
//
// Every statement is an unnamed parameterised query (PQexecParams): PgBouncer in
// transaction mode cannot keep named prepared statements, and no session state (SET,
// prepared names) is ever left on a server connection. The search path is set with
// SET LOCAL inside the transaction, so it ends with the transaction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/db/handle.h"
#include "common/db/pool.h"

namespace tvl::db {

class PgConn;

class PgPool {
 public:
  struct Options {
    std::string conninfo;  // libpq keywords; connect_timeout is added when missing
    int connect_timeout_s = 5;
    PoolLimits limits{200, 20, std::chrono::minutes(30), std::chrono::minutes(5), std::chrono::seconds(30)};
    // Statements slower than this are logged at error level with their text (never
    // their values); zero turns it off.
    std::chrono::milliseconds slow_threshold{0};
  };

  // Opens the pool and one connection to prove the server answers.
  static Result<std::unique_ptr<PgPool>> Open(Options opts);
  ~PgPool();

  // Runs fn in one transaction. With a schema, the transaction first runs
  // SET LOCAL search_path TO "<schema>", public. Commits when fn returns Ok (returning
  // the commit's error), rolls back and returns fn's error otherwise; an exception from
  // fn rolls back and travels on. A connection found broken at the start is replaced
  // once. fn may run any number of statements through the handle.
  Status Tx(std::string_view schema, const std::function<Status(Handle&)>& fn);

  // One statement outside any transaction (autocommit); for reads of fully qualified
  // tables and for statements such as CREATE SCHEMA.
  Result<Rows> Query(std::string_view sql, const Params& params = {});
  Result<int64_t> Exec(std::string_view sql, const Params& params = {});

  void Close();
  int OpenConnections() const { return pool_ ? pool_->Open() : 0; }

 private:
  explicit PgPool(Options opts);
  Result<std::unique_ptr<PgConn>> Connect();

  Options opts_;
  std::unique_ptr<ConnPool<PgConn>> pool_;
};

// "?" marks outside quoted text become $1, $2, ...
std::string PgPlaceholders(std::string_view sql);

// Whether an error is a unique-key violation (SQLSTATE 23505 / SQLite UNIQUE).
bool IsUniqueViolation(const Error& e);

}  // namespace tvl::db
