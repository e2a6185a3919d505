// Sqlite3Handler: the OS service's three local SQLite files ("system", "notify",
// "docker" under /userdata/tarvelle/sqlite), each with one write pool (one connection,
// WAL, BEGIN IMMEDIATE) and one read pool (five read-only connections), their tables
// created or updated at Init, and every access as one transaction:
//
//   auto st = sqlite->ExecWrite(tvl::osservice::kDBSystem, [&](tvl::db::Handle& h) -> tvl::Status {
//     tvl::sqlitemodel::User u; u.Username = "alice"; u.Password = hash;
//     return tvl::db::Insert(h, tvl::sqlitemodel::User::Def(), u);
//   });
//
// A callback's error rolls the transaction back and is returned unchanged; an exception
// rolls back and travels on. A callback must not call ExecWrite of the same database
// again (its one connection is taken). All methods are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/db/handle.h"
#include "common/db/sqlite.h"
#include "os/internal/osservice/sqlite_service.h"

namespace tvl::osservice {

inline constexpr std::string_view kSqliteDir = "/userdata/tarvelle/sqlite";
inline constexpr std::string_view kErrSqliteUnavailable = "sqlite db is unavailable";
// The mode of the database files and of their journal and WAL (they hold password,
// PIN and token hashes).
inline constexpr unsigned kDatabaseMode = 0600;

class Sqlite3Handler : public SqliteService {
 public:
  Sqlite3Handler() = default;
  Sqlite3Handler(const Sqlite3Handler&) = delete;
  Sqlite3Handler& operator=(const Sqlite3Handler&) = delete;

  void Check() override {}
  // Creates the folder (0750) and the three files (kDatabaseMode, also given to files
  // an earlier version made wider), opens both pools of each and migrates their
  // tables; the first error is returned.
  Status Init() override;
  // Closes every pool; always Ok. The entries stay (closed): later calls fail with
  // "sqlite db is unavailable".
  Status Destroy() override;

  Status ExecWrite(std::string_view type, const Callback& fn) override;
  Status ExecRead(std::string_view type, const Callback& fn) override;

  // Closes everything, forgets the pools and removes every file of the folder.
  Status DropDatabase() override;

  // The folder of the files (under the sandbox root).
  static std::string Dir();

 private:
  std::shared_ptr<db::SqlitePool> Pool(bool write, std::string_view type);

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<db::SqlitePool>, std::less<>> write_;
  std::map<std::string, std::shared_ptr<db::SqlitePool>, std::less<>> read_;
};

}  // namespace tvl::osservice
