// The client of the update tool's local service (127.0.0.1:40110, or "host:port" in
// KUP_LISTEN). Every command is a POST with its parameters in the query, the acting
// user in "username" ("init" when there is none) and an empty body; every answer is
// the reply envelope {"code","data","msg"}.
//
//   tvl::kuputils::InitKupUtils(std::make_shared<tvl::web::Client>());
//   auto check = tvl::kuputils::Handler()->AppCheck("ann", "photos");
//
// A transport failure (the tool not running, a time-out) answers code "A00600" with
// the error's text. Thread-safe once initialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/client.h"

namespace tvl::kuputils {

inline constexpr char kDefaultAddress[] = "127.0.0.1:40110";
inline constexpr char kAddressEnv[] = "KUP_LISTEN";
inline constexpr int kPreDownloadTries = 10;
inline constexpr std::chrono::seconds kPreDownloadPause{3};

enum DownloadStatus : int { kNotDownloaded = 1, kDownloading = 2, kDownloaded = 3 };

// The answer of the check commands.
struct UpdateCheck {
  bool UpdateFlag = false;
  int64_t UpdateSize = 0;
  std::string LocalVersion;
  std::string LocalBuild;
  std::string LatestVersion;
  std::string LatestBuild;
  std::string UpdateMsg;
  bool KupNeedUpdate = false;
  int Status = 0;
};
void to_json(nlohmann::json& j, const UpdateCheck& v);
void from_json(const nlohmann::json& j, UpdateCheck& v);

// One answer: the envelope's code, data (null when absent) and msg. A reply that is
// not a success status with a JSON body leaves all three empty.
struct Reply {
  std::string code;
  nlohmann::json data;
  std::string msg;
  bool Ok() const { return code == codes::kSuccess; }
};

using Query = std::vector<std::pair<std::string, std::string>>;

class KupHandler {
 public:
  struct Options {
    std::string address;  // "host:port"; empty: KUP_LISTEN, else 127.0.0.1:40110
    // The pause between two "upgrade" tries of PreDownload (tests shorten it).
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  explicit KupHandler(std::shared_ptr<web::Client> client);
  KupHandler(std::shared_ptr<web::Client> client, Options opts);

  // POST http://<address>/<command>?<query>&username=<user or "init">.
  Reply Request(const std::string& user, const std::string& command, Query query = {}) const;

  Status RestartTarvelle() const;
  Result<UpdateCheck> AppCheck(const std::string& user, const std::string& app_name) const;
  Status AppExecUpdate(const std::string& user, const std::string& app_name) const;
  Result<UpdateCheck> CheckModules(const std::string& user, const std::string& update_type) const;
  // "upgrade" up to ten times, 3 s apart, until it succeeds; then the download
  // command's answer unchanged. All ten failed: "A00500" with the last msg.
  Reply PreDownload(const std::string& user, const std::string& update_type, bool auto_download) const;
  Reply PreDownloadPause(const std::string& user) const;
  Reply PreDownloadCancel(const std::string& user) const;
  Reply ExecUpdate(const std::string& user, const std::string& update_type) const;
  Status ManualDownloadRootFS(const std::string& user, const std::string& url, const std::string& renew) const;
  Status ManualExecUpgradeRootFS(const std::string& user) const;

 private:
  std::string Address() const;
  std::shared_ptr<web::Client> client_;
  Options opts_;
};

// Creates the process-wide handler (at start of the program).
void InitKupUtils(std::shared_ptr<web::Client> client);
void InitKupUtils(std::shared_ptr<web::Client> client, KupHandler::Options opts);
// The process-wide handler; before InitKupUtils one without a client, whose every
// command answers "A00600" "http client not init".
std::shared_ptr<const KupHandler> Handler();

// Percent-encoding of a query value.
std::string QueryEscape(std::string_view s);

}  // namespace tvl::kuputils
