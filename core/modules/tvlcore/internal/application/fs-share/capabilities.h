// What a share-type implementation offers. Every implementation has Init; each further
// operation is a one-method capability that it has or lacks. The facade asks for the
// capability (dynamic_cast) and, where one is missing, works the type's systemd units
// instead (tvl_share_fs.h says how for each operation).
//
//   class NFS final : public VuserShareFS, public AddVuserHandler, public ReloadSrvHandler { ... };
//
// One instance of each implementation exists per process (Instance()), shared by every
// caller, so that its own lock serialises its reloads. Methods may be called from any
// thread.
#pragma once

#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"

namespace tvl::core::fsshare {

class VuserShareFS {
 public:
  virtual ~VuserShareFS() = default;
  // Brings the type's daemon in line with the store at start-up.
  virtual Status Init() = 0;
};

class AddVuserHandler {
 public:
  virtual ~AddVuserHandler() = default;
  virtual Status AddVuser(const Vuser& v) = 0;
};

class DelVuserHandler {
 public:
  virtual ~DelVuserHandler() = default;
  virtual Status DelVuser(const Vuser& v) = 0;
};

class EnableVuserHandler {
 public:
  virtual ~EnableVuserHandler() = default;
  virtual Status EnableVuser(const Vuser& v) = 0;
};

class DisableVuserHandler {
 public:
  virtual ~DisableVuserHandler() = default;
  virtual Status DisableVuser(const Vuser& v) = 0;
};

class IsServiceActiveHandler {
 public:
  virtual ~IsServiceActiveHandler() = default;
  virtual bool IsServiceActive() = 0;
};

class ReloadSrvHandler {
 public:
  virtual ~ReloadSrvHandler() = default;
  virtual Status ReloadSrv() = 0;
};

class StartSrvHandler {
 public:
  virtual ~StartSrvHandler() = default;
  virtual Status StartSrv() = 0;
};

class StopSrvHandler {
 public:
  virtual ~StopSrvHandler() = default;
  virtual Status StopSrv() = 0;
};

// Removes what the type generated (configuration files, login databases). (A C++
// class cannot have a method of its own name: the capability carries "Handler" too.)
class CleanAllHandler {
 public:
  virtual ~CleanAllHandler() = default;
  virtual Status CleanAll() = 0;
};

}  // namespace tvl::core::fsshare
