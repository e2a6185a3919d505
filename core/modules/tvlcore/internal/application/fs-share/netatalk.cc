/*
 * Serves netatalk users through Samba: they get Samba password entries, and a reload is passed on
 * to the Samba type, which writes their Time Machine sections. Init only stops the type's own
 * units and drops the outcome.
 */
#include <filesystem>

#include "common/sutils/root.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

namespace tvl::core::fsshare {
namespace {

constexpr std::string_view kAfpConf = "/etc/netatalk/afp.conf";

}  // namespace

Netatalk& Netatalk::Instance() {
  static Netatalk instance;
  return instance;
}

Status Netatalk::Init() {
  (void)SystemdStopService(ToServiceNames(kNetatalk));
  return Ok();
}

Status Netatalk::AddVuser(const Vuser& v) { return AddSmbUser(v); }

Status Netatalk::DelVuser(const Vuser& v) { return DelSmbUser(v); }

Status Netatalk::ReloadSrv() { return ShareFS().ReloadSrv(kSamba); }

Status Netatalk::CleanAll() {
  std::error_code ec;
  // With ec given, remove does not throw, and an absent file is no error.
  std::filesystem::remove(sutils::RootPath(kAfpConf), ec);
  return Ok();
}

}  // namespace tvl::core::fsshare
