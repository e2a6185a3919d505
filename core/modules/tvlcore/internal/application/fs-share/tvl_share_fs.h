// TvlShareFS: the one way into the LAN share services. Every share route and every
// other part of the core starts, stops, reloads and queries the services and adds,
// removes, enables, disables and lists virtual users through it.
//
//   auto& fs = fsshare::ShareFS();
//   auto v = fs.AddVuser(ugn, "ftp", "", "", true, "/ufi/pool-raw/syspool/films", nullptr);
//   // v->User "alice.042", v->Password "318274"; the account made, vsftpd reloaded
//
// Each operation first maps the share type to its implementation (implementations.h):
// "webdav" fails with "unsupported", a text outside the table with "unsupported fs
// share type". Where the implementation lacks a capability (capabilities.h) the
// facade works the type's systemd units (systemd.h) and the store (store.h).
//
// The facade holds no state: its instance exists from the start of the process, so no
// caller meets a missing facade. Thread-safe: handlers and background tasks call it at
// once; the store is the shared state, and the check and creation of a new name in
// AddVuser run under one process-wide lock, so two adds of one name never both win.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"

namespace tvl::core::fsshare {

class TvlShareFS {
 public:
  // At start-up, in this order, each failure logged and the next step run regardless:
  // Init of netatalk, samba and sftp, the reload of ftp and nfs (their Init where they
  // have no reload), Init of dlna. Always Ok.
  Status Init();

  // StartSrvHandler; otherwise at least one enabled user of the type
  // ("error.fs.share_user_not_exist") and the units started ("sftp": none).
  Status StartSrv(std::string_view type);
  // StopSrvHandler; otherwise the units stopped.
  Status StopSrv(std::string_view type);
  // ReloadSrvHandler; otherwise the units restarted.
  Status ReloadSrv(std::string_view type);
  // IsServiceActiveHandler; otherwise all units active ("sftp" always). False for
  // "webdav" and types outside the table.
  bool IsServiceActive(std::string_view type);

  // Adds a virtual user. User and password are both given or both generated
  // (NewTmplVuser); one without the other: "error.common.param_err". Everything is
  // checked before anything is stored: the type, the owner, the name and the password
  // (vuser.h) and, for the types with a Linux account, the folder (accounts.h). A name
  // stored already must be this owner's and of this type ("error.fs.share_user_exist"
  // otherwise): then only its ext and enabled flag change. A new name is stored with
  // its account (CreateVuser: a failed account step leaves neither), then the
  // implementation's AddVuserHandler runs (its error is returned, the record stays, no
  // reload). The record built from the arguments, or the reload's error.
  Result<Vuser> AddVuser(const UGN& ugn, std::string_view type, std::string user, std::string password, bool enabled,
                         std::string ufi, nlohmann::json ext);
  // CleanVuser (row and account), the implementation's DelVuserHandler, then the
  // reload; the first error (the reload runs also after a failed DelVuserHandler).
  Status DelVuser(const UGN& ugn, std::string_view type, const std::string& user);
  // The store's flag, then the capability of the same name, else the reload.
  Status EnableVuser(const UGN& ugn, std::string_view type, const std::string& user);
  Status DisableVuser(const UGN& ugn, std::string_view type, const std::string& user);
  // The enabled / all records of the type whose owner triple equals ugn in all three
  // fields, in store order.
  std::vector<Vuser> ListUGNVuser(const UGN& ugn, std::string_view type);
  std::vector<Vuser> ListAllUGNVuser(const UGN& ugn, std::string_view type);

  // Stops netatalk, ftp, webdav, samba, nfs and dlna at once, each on a crash-guarded
  // task, and returns when all have ended; errors are ignored.
  void StopAllSrv();
  // CleanAllHandler of netatalk, ftp, samba, nfs and dlna in this order ("webdav"
  // skipped, "sftp" keeps nothing); errors are ignored.
  void CleanAll();
  // DelVuser of every record whose owner's user name is `username`; errors are ignored.
  void CloseUser(const std::string& username);
};

// The process-wide facade.
TvlShareFS& ShareFS();

}  // namespace tvl::core::fsshare
