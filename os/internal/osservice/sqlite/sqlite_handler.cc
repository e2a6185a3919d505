/*
 * Opens the three local SQLite files and runs callbacks on them as transactions. Init prepares the
 * folder and file modes, opens a write and a read pool per file and then migrates the tables
 * through the same ExecWrite that callers use. The pools live in two maps guarded by mu_, which is
 * held for lookups and changes of the maps but not while a callback runs. Init must succeed before
 * other calls can find their pools.
 */
#include "os/internal/osservice/sqlite/sqlite_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/log/log.h"

#include "common/db/migrate.h"
#include "common/sutils/root.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::osservice {

namespace fs = std::filesystem;

namespace {

// mkdir -p with the given mode for every folder it creates.
Status MakeDirs(const std::string& path, mode_t mode) {
  std::string cur;
  // Grows the path part by part: for /a/b it passes "/", which is skipped, then /a and /a/b. A
  // folder that exists keeps its mode.
  for (const auto& part : fs::path(path)) {
    cur = (fs::path(cur) / part).string();
    if (cur.empty() || cur == "/") continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Err(fmt::format("mkdir {}: {}", cur, std::strerror(errno)));
    }
  }
  return Ok();
}

// The databases hold password, PIN and token hashes: only their owner reads them.
// SQLite gives its journal and WAL files the mode of the database file, so that one
// mode covers them; files an earlier version left readable are narrowed too.
Status OwnerOnly(const std::string& path) {
  // Creates the file before SQLite does, so it has the narrow mode from the start; SQLite takes an
  // empty file as an empty database. O_NOFOLLOW makes the open fail if the path is a symbolic
  // link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kDatabaseMode);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  // The mode given to open applies only to a new file, so an existing one needs this call.
  const int rc = ::fchmod(fd, kDatabaseMode);
  // Saved because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Err(fmt::format("chmod {}: {}", path, std::strerror(err)));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    struct stat st{};
    // Skips side files that are absent, are not regular files or have the right mode already;
    // lstat looks at a link itself, not at its target.
    if (::lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) == kDatabaseMode) continue;
    if (::chmod(side.c_str(), kDatabaseMode) != 0) {
      return Err(fmt::format("chmod {}: {}", side, std::strerror(errno)));
    }
  }
  return Ok();
}

std::vector<const db::TableDef*> TablesOf(std::string_view type) {
  if (type == kDBSystem) return sqlitemodel::SystemTables();
  if (type == kDBNotify) return sqlitemodel::NotifyTables();
  return sqlitemodel::DockerTables();
}

}  // namespace

std::string Sqlite3Handler::Dir() { return sutils::RootPath(kSqliteDir); }

Status Sqlite3Handler::Init() {
  const std::string dir = Dir();
  if (auto st = MakeDirs(dir, 0750); !st) return st;
  for (std::string_view type : {kDBSystem, kDBNotify, kDBDocker}) {
    const std::string path = fmt::format("{}/{}.db", dir, type);
    if (auto st = OwnerOnly(path); !st) return st;
    db::SqlitePool::Options w;
    // The write pool comes first: a read-only connection can neither create a database nor switch
    // it to WAL.
    w.path = path;
    w.limits = {1, 1, std::chrono::minutes(30), std::chrono::minutes(5), std::chrono::seconds(60)};
    auto wp = db::SqlitePool::Open(w);
    if (!wp) return Err(wp.error());
    db::SqlitePool::Options r;
    r.path = path;
    r.read_only = true;
    r.limits = {5, 5, std::chrono::minutes(30), std::chrono::minutes(5), std::chrono::seconds(60)};
    auto rp = db::SqlitePool::Open(r);
    if (!rp) return Err(rp.error());
    // Held just to store the two pools and released at the end of the pass. ExecWrite below takes
    // the same mutex, so it must be free by then.
    std::unique_lock lk(mu_);
    write_[std::string(type)] = std::move(*wp);
    read_[std::string(type)] = std::move(*rp);
  }
  for (std::string_view type : {kDBSystem, kDBNotify, kDBDocker}) {
    // The tables of one file are migrated in one transaction, so an error in one of them undoes
    // the changes to the others in that file.
    auto st = ExecWrite(type, [&](db::Handle& h) -> Status {
      for (const db::TableDef* t : TablesOf(type)) {
        if (auto m = db::AutoMigrate(h, *t); !m) return m;
      }
      return Ok();
    });
    if (!st) return st;
  }
  return Ok();
}

Status Sqlite3Handler::Destroy() {
  // A shared lock is enough, as the maps themselves do not change here.
  std::shared_lock lk(mu_);
  for (auto& [_, p] : write_) {
    if (p) p->Close();
  }
  for (auto& [_, p] : read_) {
    if (p) p->Close();
  }
  return Ok();
}

// Hands out a shared pointer, so the pool object outlives the lock and stays valid for a running
// call even if DropDatabase clears the maps meanwhile.
std::shared_ptr<db::SqlitePool> Sqlite3Handler::Pool(bool write, std::string_view type) {
  std::shared_lock lk(mu_);
  auto& m = write ? write_ : read_;
  auto it = m.find(type);
  return it == m.end() ? nullptr : it->second;
}

Status Sqlite3Handler::ExecWrite(std::string_view type, const Callback& fn) {
  auto p = Pool(true, type);
  if (!p) return Err(std::string(kErrSqliteUnavailable));
  return p->Tx(fn);
}

Status Sqlite3Handler::ExecRead(std::string_view type, const Callback& fn) {
  auto p = Pool(false, type);
  if (!p) return Err(std::string(kErrSqliteUnavailable));
  return p->Tx(fn);
}

Status Sqlite3Handler::DropDatabase() {
  (void)Destroy();
  {
    // Taken after Destroy has returned, since Destroy locks the same mutex and a shared_mutex must
    // not be locked twice by one thread.
    std::unique_lock lk(mu_);
    write_.clear();
    read_.clear();
  }
  std::error_code ec;
  fs::directory_iterator it(Dir(), ec);
  if (ec) return Err(fmt::format("read dir {}: {}", Dir(), ec.message()));
  for (const auto& entry : it) {
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    // A file that cannot be removed is logged and the rest are still tried; the result remains Ok.
    if (rm) TVL_LOGW("DropDatabase remove {}: {}", entry.path().string(), rm.message());
  }
  return Ok();
}

}  // namespace tvl::osservice
