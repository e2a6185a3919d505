// The Google Drive side of the cloud benchmark (driven by google.sh), on the sandbox
// root of TARVELLE_ROOT with the provider settings of the environment:
//
//   bench_cloud_google store <account address> <access token> <refresh token>
//       writes the stored mount configuration of alice's main space (the token sealed
//       under the root's device key) and prints the storage id;
//   bench_cloud_google copy <pool path> <drive folder>
//       mounts the stored configuration and copies the pool file of alice's main space
//       into the drive through the copy task's executor; prints "seconds=<s>".
#include <cstdio>
#include <string>

#include "bench/cloud/drive_bench.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/googledrive.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace {

using tvl::bench::cloud::kAlice;
namespace gd = tvl::stratafs::googledrive;

int Store(const std::string& address, const std::string& access, const std::string& refresh) {
  gd::Token t;
  t.AccessToken = access;
  t.RefreshToken = refresh;
  t.TokenType = "Bearer";
  const std::string uuid = tvl::stratafs::netdisk::CloudStorageID(kAlice, "google-drive", address);
  nlohmann::json c = {{"ugn", kAlice}, {"uuid", uuid}, {"last_refresh_time", 0}, {"drive_name", address}};
  if (auto s = tvl::stratafs::fs::SealMember(c, "auth_token", gd::kSealedTokenKey, nlohmann::json(t).dump()); !s)
    return std::fprintf(stderr, "seal failed: %s\n", s.error().msg.c_str()), 1;
  return tvl::bench::cloud::StoreMount("google-drive", uuid, std::move(c));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "store" && argc == 5) return Store(argv[2], argv[3], argv[4]);
  if (mode == "copy" && argc == 4) return tvl::bench::cloud::CopyIntoDrive("google-drive", argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_cloud_google store <address> <access> <refresh> | copy <pool path> <drive folder>\n");
  return 2;
}
