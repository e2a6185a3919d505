// A system pool for the tests that start `tarvelleos` in normal mode: the program's
// storage handler takes a normal-mode appliance without pool records for one that
// lost its data. The pool is made as the creation route makes it (stand-in `zpool`
// and `zfs`, the record in the settings store of the root), without the database steps:
// the program starts its database itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/root.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/storage/pool_create.h"
#include "os/internal/osservice/storage/settings_store.h"

namespace tvl::cmd::testutil {

// The virtual appliance under the root with "syspool" made of `devices` (one stripe of
// them, its dataset "syspool/system" included); false when a step fails.
inline bool MakeSystemPool(const TempRoot& root, const std::vector<std::string>& devices) {
  if (!SimInit(root)) return false;
  sutils::ScopedRoot scoped(root.path());
  auto sqlite = std::make_shared<osservice::Sqlite3Handler>();
  if (!sqlite->Init()) return false;
  auto setting = std::make_shared<osservice::SettingSqliteHandler>(sqlite);
  osservice::storage::SettingsPoolStore store(sqlite, setting);
  osservice::storage::PoolRegistryDeps rd;
  rd.store = &store;
  osservice::storage::PoolRegistry registry(std::move(rd));
  osservice::storage::CreateDeps deps;
  deps.registry = &registry;
  // Members by their by-id links, as the program names them.
  deps.disk_id_symlink = [&root](const std::string& name) -> Result<std::string> {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root.path() + "/dev/disk/by-id", ec)) {
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.filename() == name && e.path().filename().string().starts_with("ata-")) {
        return e.path().filename().string();
      }
    }
    return Err("no link");
  };
  osentity::CreateStoragePoolParam req;
  req.Devices = devices;
  for (const auto& device : devices) {
    osentity::BlockDevice bd;
    bd.Name = device;
    bd.Type = "disk";
    req.BlockDevices.push_back(bd);
  }
  req.Password = "unused";
  auto made = osservice::storage::CreateStoragePool(deps, req);
  (void)sqlite->Destroy();
  return made.has_value() && made->PoolName == "syspool";
}

inline bool MakeSystemPool(const TempRoot& root, const std::string& device = "sda") {
  return MakeSystemPool(root, std::vector<std::string>{device});
}

// The program in normal mode on the root's system pool, listening on `port` of
// loopback, started into `program` and answering (two minutes at most): the start of
// the tests that use the running program's routes.
inline ::testing::AssertionResult StartNormalProgram(const TempRoot& root, int port, std::optional<OSProgram>& program) {
  root.Write("/tarvelle-mode", "3");
  if (!MakeSystemPool(root)) return ::testing::AssertionFailure() << "the system pool could not be made";
  program.emplace(root, std::vector<std::string>{std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)});
  if (program->pid() <= 0) return ::testing::AssertionFailure() << "tarvelleos did not start";
  if (!WaitReady(port, std::chrono::seconds(120))) return ::testing::AssertionFailure() << root.Read("/stderr.txt");
  return ::testing::AssertionSuccess();
}

}  // namespace tvl::cmd::testutil
