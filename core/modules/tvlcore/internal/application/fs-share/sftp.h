// The login table of the "sftp" share type: one entry per enabled "sftp" virtual user,
// keyed by its login name, rebuilt by every reload of the type and read by the password
// check of the running SFTP server.
//
//   VusersMapper table;
//   table.Replace(GetVusersByType("sftp"));
//   auto perms = table.Check("ann.042", "318274");   // {"ann.042", "/home/ann/main/syspool/films"}
//
// Thread-safe: the check reads while a reload replaces the whole table.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/fs-share/sftp_server.h"
#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"

namespace tvl::core::fsshare {

struct SFTPVUser {
  UGN ugn;
  std::string ufi;
  std::string user;
  std::string password;
};

class VusersMapper {
 public:
  // The table becomes exactly these records, keyed by login name.
  void Replace(const std::vector<Vuser>& enabled);
  size_t Size() const;

  // The password check:
  // - no entry: "user not found: \"<name>\"";
  // - another password (compared in constant time over equal lengths): "password
  //   rejected for \"<name>\"" (the offered password is named nowhere);
  // - the folder of the entry's UFI does not resolve: the resolver's error.
  // On success the login name and the appliance path of its folder.
  Result<SftpPermissions> Check(const std::string& user, const std::string& password) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SFTPVUser> users_;
};

}  // namespace tvl::core::fsshare
