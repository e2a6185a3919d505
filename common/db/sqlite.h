// SQLite files through the sqlite3 C API: a pool of connections to one file and
// transactions over it.
//
//   tvl::db::SqlitePool::Options o{.path = "/x/system.db"};         // write pool
//   auto pool = tvl::db::SqlitePool::Open(o);                        // Result<unique_ptr>
//   auto st = (*pool)->Tx([&](tvl::db::Handle& h) -> tvl::Status {
//     auto n = h.Exec("UPDATE t SET v = ? WHERE k = ?", {"1", "a"});
//     if (!n) return tvl::Err(n.error());
//     return tvl::Ok();
//   });
//
// A write pool (read_only false) opens the file read-write (creating it), switches it to
// WAL and begins every transaction with BEGIN IMMEDIATE, so a writer takes the file's
// lock at its start. A read pool opens it with "mode=ro" and begins deferred
// transactions. Both wait up to `busy_timeout_ms` for a lock and then fail with
// SQLite's busy error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/db/handle.h"
#include "common/db/pool.h"

struct sqlite3;

namespace tvl::db {

class SqliteConn;

class SqlitePool {
 public:
  struct Options {
    std::string path;
    bool read_only = false;
    int busy_timeout_ms = 5000;
    PoolLimits limits;  // defaults: 1 open, 1 idle, 30 min lifetime, 5 min idle
  };

  // Opens one connection at once, so a bad path or a file that cannot be opened
  // fails here rather than at the first transaction.
  static Result<std::unique_ptr<SqlitePool>> Open(Options opts);
  ~SqlitePool();

  // Runs fn in one transaction: committed when fn returns Ok (the commit's error is
  // returned), rolled back and fn's error returned otherwise. An exception thrown by fn
  // rolls back and travels on. fn must not use this pool again (the write pool has one
  // connection). After Close: "sqlite db is unavailable".
  Status Tx(const std::function<Status(Handle&)>& fn);

  void Close();
  const Options& options() const { return opts_; }

 private:
  explicit SqlitePool(Options opts);
  Result<std::unique_ptr<SqliteConn>> Connect();

  Options opts_;
  std::unique_ptr<ConnPool<SqliteConn>> pool_;
};

// The file URI "file:<path>?<params>", with the characters that URIs reserve escaped.
std::string SqliteUri(const std::string& path, const std::string& params);

}  // namespace tvl::db
