// What the cloud drives' bench programs share (alipan_main.cc, google_main.cc): the
// stored mount configuration of alice's main space and the copy of a pool file into
// the mounted drive through the copy task's executor, on the sandbox root of
// TARVELLE_ROOT with the provider settings of the environment.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/task-center/task.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::bench::cloud {

inline const osentity::UserGroupNamespace kAlice{"alice", "", "main"};

// Writes the stored mount configuration of a drive of `type` in alice's main space and
// prints its storage id.
inline int StoreMount(std::string_view type, const std::string& uuid, nlohmann::json configs) {
  stratafs::configs::VFSConfigs c;
  c.UGN = kAlice;
  c.StorageType = std::string(type);
  c.UUID = uuid;
  c.Configs = std::move(configs);
  if (auto s = stratafs::configs::SaveFS(c); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;
  std::printf("%s\n", c.UUID.c_str());
  return 0;
}

// Mounts the stored configuration of `type` and copies the pool file `src` of alice's
// main space into the drive's folder `dst`; prints "seconds=<s>" on stderr.
inline int CopyIntoDrive(std::string_view type, const std::string& src, const std::string& dst) {
  // Nothing answers as the OS service: its calls (labels, notices) fail at once.
  core::tarvehttp::SetOSSettings({.base_url = "http://127.0.0.1:1", .deadline = std::chrono::seconds(1)});
  stratafs::vfs::SetRegistryEnv({[] { return 3; }});
  stratafs::vfs::Init({kAlice});
  auto mounts = stratafs::vfs::ListFS(kAlice, std::string(type));
  if (mounts.empty()) return std::fprintf(stderr, "the stored mount did not come back\n"), 1;
  namespace task = stratafs::task;
  task::SFSCopyTask t;
  t.SrcUGN = t.DestUGN = kAlice;
  auto s = ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool" + src);
  auto d = ufi::NewUFIFromSerialize("/ufi/" + std::string(type) + "/" + mounts[0]->Configs().UUID + dst);
  if (!s || !d) return 1;
  t.SrcUFIs = {*s};
  t.DestUFI = *d;
  t.TotalFile = 1;
  task::SFSCopyTaskProcessor proc(t);
  taskcenter::TaskDO td;
  td.UUID = "bench";
  const auto start = std::chrono::steady_clock::now();
  auto st = proc.Run(td);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& m : stratafs::vfs::AllMounts()) (void)m->Backend()->Destroy();
  if (!st) return std::fprintf(stderr, "copy task: %s\n", st.error().msg.c_str()), 1;
  std::fprintf(stderr, "seconds=%.3f\n", secs);
  return 0;
}

}  // namespace tvl::bench::cloud
