// The Baidu Netdisk side of the cloud benchmark (driven by baidu.sh), on the sandbox root of
// TARVELLE_ROOT with the provider settings of the environment:
//
//   bench_cloud_baidu store <account name> <access token> <refresh token>
//       writes the stored mount configuration of alice's main space (tokens sealed
//       under the root's device key) and prints the storage id;
//   bench_cloud_baidu copy <pool path> <drive folder>
//       mounts the stored configuration and copies the pool file of alice's main space
//       into the drive through the copy task's executor; prints "seconds=<s>".
#include <cstdio>
#include <string>

#include "bench/cloud/drive_bench.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace {

using tvl::bench::cloud::kAlice;

int Store(const std::string& nick, const std::string& access, const std::string& refresh) {
  auto at = tvl::stratafs::fs::Seal(access);
  auto rt = tvl::stratafs::fs::Seal(refresh);
  if (!at || !rt) return std::fprintf(stderr, "seal failed\n"), 1;
  return tvl::bench::cloud::StoreMount("baiduyun", tvl::stratafs::netdisk::CloudStorageID(kAlice, "baiduyun", nick),
                                       {{"ugn", kAlice},
                                        {"last_refresh_time", tvl::stratafs::fs::NowMillis()},
                                        {"baidu_name", nick},
                                        {"access_token_sealed", *at},
                                        {"refresh_token_sealed", *rt}});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "store" && argc == 5) return Store(argv[2], argv[3], argv[4]);
  if (mode == "copy" && argc == 4) return tvl::bench::cloud::CopyIntoDrive("baiduyun", argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_cloud_baidu store <name> <access> <refresh> | copy <pool path> <drive folder>\n");
  return 2;
}
