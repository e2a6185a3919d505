// What the share facade and its store reach outside: the rows, the outside programs,
// the caller's storages and the share-type implementations. Unset members take the
// appliance's own. Set once before serving (or by a test through ScopedShareEnv);
// every operation works on the copy it took when it began.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/sutils/cmd.h"
#include "core/modules/tvlcore/internal/application/fs-share/capabilities.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"

namespace tvl::core::fsshare {

struct ShareEnv {
  // Unset: the system key-value rows (NewKVStore).
  std::shared_ptr<VuserStore> store;
  // Runs one outside program (systemctl, the account tools) and captures both streams.
  // Unset: sutils::RunCmdWithRes.
  std::function<sutils::CmdOutput(const sutils::Command&)> run;
  // The names of the pools of the caller's space. Unset: the OS service's pool list.
  std::function<std::vector<std::string>(const UGN&)> pools;
  // Whether a storage of this type and uuid is mounted for the caller (the shared owner
  // for "usb" and "raw-disk"). Unset: the mount registry.
  std::function<bool(const UGN&, std::string_view type, std::string_view uuid)> mounted;
  // The implementation of one of the six share types. Unset: their process-wide instances.
  std::function<VuserShareFS*(std::string_view type)> implementation;
  // How long NewTmplVuser waits for a free name. Zero: 5 seconds.
  std::chrono::milliseconds name_wait{0};
};

// The environment in use, every member filled.
ShareEnv CurrentShareEnv();
// Replaces the environment (start-up, before serving).
void SetShareEnv(ShareEnv env);

// Replaces the environment for a scope and puts the earlier one back (tests).
class ScopedShareEnv {
 public:
  explicit ScopedShareEnv(ShareEnv env);
  ~ScopedShareEnv();
  ScopedShareEnv(const ScopedShareEnv&) = delete;
  ScopedShareEnv& operator=(const ScopedShareEnv&) = delete;

 private:
  ShareEnv saved_;
};

// RunCmd's outcome of a run: the captured standard error (whole) when the program
// failed and wrote any, else the run's own error.
Status RunStatus(const ShareEnv& env, const sutils::Command& c);

}  // namespace tvl::core::fsshare
