/*
 * Supplies the device identity and the Export_Id storage that daemon configurations are built
 * from. One process-wide DaemonEnv behind a mutex holds the overrides; CurrentDaemonEnv copies it
 * and fills the unset members with defaults from the gateway, the product configuration and the
 * key-value store. ScopedDaemonEnv swaps the stored value and puts it back when destroyed, so
 * nested scopes must end in reverse order.
 */
#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"

#include <mutex>
#include <utility>

#include "common/product/board_config.h"
#include "core/internal/gateway/device.h"
#include "core/internal/gateway/network.h"
#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::fsshare {
namespace {

constexpr std::string_view kExportIdType = "nfs-export-id";
constexpr std::string_view kExportIdKey = "ids";

std::mutex env_mu;

DaemonEnv& Stored() {
  static DaemonEnv env;
  return env;
}

class KVExportIdStore final : public ExportIdStore {
 public:
  Result<ExportIds> Load() override {
    ExportIds out;
    auto j = kv::GetSysKVJson(kAppCode, kExportIdType, kExportIdKey);
    if (!j || !j->is_object()) return out;
    try {
      // A field that is missing or of another JSON type keeps its default. A value inside "ids"
      // that is not a number still makes get_to throw, which the catch turns into an error.
      if (auto it = j->find("ids"); it != j->end() && it->is_object()) it->get_to(out.ids);
      if (auto it = j->find("next"); it != j->end() && it->is_number_integer()) it->get_to(out.next);
    } catch (const std::exception& e) {
      return Err(std::string("export ids: ") + e.what());
    }
    return out;
  }
  Status Save(const ExportIds& ids) override {
    return kv::PutSysKVJson(kAppCode, kExportIdType, kExportIdKey, nlohmann::json{{"ids", ids.ids}, {"next", ids.next}});
  }
};

Result<std::string> BoardName() {
  auto board = product::LoadConfig();
  if (!board) return std::unexpected(board.error());
  return (*board)->Name;
}

Result<std::vector<std::string>> InterfaceNames() {
  auto info = gateway::GetNetworkInfo();
  if (!info) return std::unexpected(info.error());
  std::vector<std::string> out;
  for (const auto& i : *info) out.push_back(i.Name);
  return out;
}

}  // namespace

std::shared_ptr<ExportIdStore> NewKVExportIdStore() { return std::make_shared<KVExportIdStore>(); }

DaemonEnv CurrentDaemonEnv() {
  DaemonEnv env;
  {
    // The lock covers just the copy. Defaults go into that copy, so the stored members stay unset
    // and the providers run without the lock.
    std::lock_guard lk(env_mu);
    env = Stored();
  }
  if (!env.uuid) env.uuid = [] { return gateway::GetUUID(); };
  if (!env.board_name) env.board_name = BoardName;
  if (!env.interfaces) env.interfaces = InterfaceNames;
  if (!env.export_ids) {
    // Built on first need and shared by later callers; the language makes this initialisation
    // thread-safe, as env_mu is already released.
    static const std::shared_ptr<ExportIdStore> kv = NewKVExportIdStore();
    env.export_ids = kv;
  }
  return env;
}

ScopedDaemonEnv::ScopedDaemonEnv(DaemonEnv env) {
  std::lock_guard lk(env_mu);
  saved_ = std::exchange(Stored(), std::move(env));
}

ScopedDaemonEnv::~ScopedDaemonEnv() {
  std::lock_guard lk(env_mu);
  Stored() = std::move(saved_);
}

}  // namespace tvl::core::fsshare
