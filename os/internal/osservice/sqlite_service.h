// The SQLite handler: the service's local database files, each with a write pool and
// a read pool. Every access is one transaction on a connection of the file's pool:
//
//   auto st = svc.sqlite->ExecWrite(tvl::osservice::kDBSystem, [&](tvl::db::Handle& h) -> tvl::Status {
//     return tvl::db::Insert(h, tvl::sqlitemodel::User::Def(), u);
//   });
//
// A callback's error rolls the transaction back and is returned unchanged; an
// exception rolls back and travels on. A callback must not call ExecWrite of the same
// file again (the file's one writer is taken). Thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "os/internal/osservice/os_service.h"

namespace tvl::db {
class Handle;
}  // namespace tvl::db

namespace tvl::osservice {

// The database files (file names without ".db").
inline constexpr std::string_view kDBSystem = "system";
inline constexpr std::string_view kDBNotify = "notify";
inline constexpr std::string_view kDBDocker = "docker";

class SqliteService : public OSService {
 public:
  using Callback = std::function<Status(db::Handle&)>;

  // Runs fn in one write transaction (BEGIN IMMEDIATE) on the file `type`. An unknown
  // or closed file answers "sqlite db is unavailable".
  virtual Status ExecWrite(std::string_view type, const Callback& fn) = 0;
  // Runs fn on a read-only connection of the file `type`; a write in fn fails with
  // SQLite's error.
  virtual Status ExecRead(std::string_view type, const Callback& fn) = 0;
  // Closes every file, forgets its pools and removes every file of the folder (the
  // reset to the initial state). Later calls answer "sqlite db is unavailable".
  virtual Status DropDatabase() = 0;
};

}  // namespace tvl::osservice
