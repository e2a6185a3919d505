// Writes the Samba configuration the appliance generates for one login sharing one
// folder: <root>/etc/samba/smb.conf (the stored-settings defaults) and
// <root>/etc/samba/<login>.smb.conf with the folder's share section as on Debian 12.
// The root is TARVELLE_ROOT.
//
//   TARVELLE_ROOT=/tmp/b bench_smb_conf root /tmp/b/share bench
#include <cstdio>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"

int main(int argc, char** argv) {
  using namespace tvl;
  if (argc != 4 || sutils::RootPrefix().empty()) {
    std::fprintf(stderr, "usage: TARVELLE_ROOT=DIR bench_smb_conf LOGIN FOLDER SHARE\n");
    return 2;
  }
  const std::string dir = sutils::RootPath("/etc/samba");
  if (auto st = sutils::MkdirAll(dir, 0755); !st) return 1;
  if (!sutils::WriteFileAtomic(dir + "/smb.conf", core::fsshare::SmbGlobalText({}), 0664)) return 1;
  if (!sutils::WriteFileAtomic(dir + "/" + std::string(argv[1]) + ".smb.conf",
                               core::fsshare::SmbShareSection(argv[1], argv[2], argv[3], true), 0664)) {
    return 1;
  }
  return 0;
}
