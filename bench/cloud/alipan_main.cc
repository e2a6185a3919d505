// The Alipan side of the cloud benchmark (driven by alipan.sh), on the sandbox root of
// TARVELLE_ROOT with the provider settings of the environment:
//
//   bench_cloud_alipan store <nickname> <access token> <refresh token>
//       writes the stored mount configuration of alice's main space (tokens sealed
//       under the root's device key) and prints the storage id;
//   bench_cloud_alipan copy <pool path> <drive folder>
//       mounts the stored configuration and copies the pool file of alice's main space
//       into the drive through the copy task's executor; prints "seconds=<s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/task-center/task.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
const tvl::osentity::UserGroupNamespace kAlice{"alice", "", "main"};

int Store(const std::string& nick, const std::string& access, const std::string& refresh) {
  auto at = tvl::stratafs::fs::Seal(access);
  auto rt = tvl::stratafs::fs::Seal(refresh);
  if (!at || !rt) return std::fprintf(stderr, "seal failed\n"), 1;
  tvl::stratafs::configs::VFSConfigs c;
  c.UGN = kAlice;
  c.StorageType = "alipan";
  c.UUID = tvl::stratafs::netdisk::CloudStorageID(kAlice, "alipan", nick);
  c.Configs = {{"ugn", kAlice},
               {"last_refresh_time", tvl::stratafs::fs::NowMillis()},
               {"device_code", "bench"},
               {"token_type", "Bearer"},
               {"access_token_sealed", *at},
               {"refresh_token_sealed", *rt},
               {"expires_in", 7200}};
  if (auto s = tvl::stratafs::configs::SaveFS(c); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;
  std::printf("%s\n", c.UUID.c_str());
  return 0;
}

int Copy(const std::string& src, const std::string& dst) {
  // Nothing answers as the OS service: its calls (labels, notices) fail at once.
  tvl::core::tarvehttp::SetOSSettings({.base_url = "http://127.0.0.1:1", .deadline = std::chrono::seconds(1)});
  tvl::stratafs::vfs::SetRegistryEnv({[] { return 3; }});
  tvl::stratafs::vfs::Init({kAlice});
  auto mounts = tvl::stratafs::vfs::ListFS(kAlice, "alipan");
  if (mounts.empty()) return std::fprintf(stderr, "the stored mount did not come back\n"), 1;
  namespace task = tvl::stratafs::task;
  task::SFSCopyTask t;
  t.SrcUGN = t.DestUGN = kAlice;
  auto s = tvl::ufi::NewUFIFromSerialize("/ufi/pool-raw/syspool" + src);
  auto d = tvl::ufi::NewUFIFromSerialize("/ufi/alipan/" + mounts[0]->Configs().UUID + dst);
  if (!s || !d) return 1;
  t.SrcUFIs = {*s};
  t.DestUFI = *d;
  t.TotalFile = 1;
  task::SFSCopyTaskProcessor proc(t);
  tvl::taskcenter::TaskDO td;
  td.UUID = "bench";
  auto start = Clock::now();
  auto st = proc.Run(td);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& m : tvl::stratafs::vfs::AllMounts()) (void)m->Backend()->Destroy();
  if (!st) return std::fprintf(stderr, "copy task: %s\n", st.error().msg.c_str()), 1;
  std::fprintf(stderr, "seconds=%.3f\n", secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "store" && argc == 5) return Store(argv[2], argv[3], argv[4]);
  if (mode == "copy" && argc == 4) return Copy(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_cloud_alipan store <nick> <access> <refresh> | copy <pool path> <drive folder>\n");
  return 2;
}
