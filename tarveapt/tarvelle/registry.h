// Update queries at the registry and the resumable download of update packages.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "tarveapt/tarvelle/records.h"

namespace tvl::kup::tarvelle {

inline constexpr std::string_view kDiffPath = "/tarvelle/module/diff/latest";
inline constexpr std::string_view kDiffURLPath = "/tarvelle/module/diff/latest/url";
inline constexpr std::string_view kTaskTypePreDownload = "tarvelle_update_pre_download";
inline constexpr std::string_view kBizInstallOsUpdate = "installOsUpdate";

// The pauses between tries (2 s each on the appliance; tests shorten them).
struct RetryPauses {
  std::chrono::milliseconds link{2000};      // between download-address queries
  std::chrono::milliseconds download{2000};  // between download attempts
};
void SetRetryPausesForTesting(RetryPauses p);
RetryPauses GetRetryPauses();

// The query of both registry calls: device models, module name, source version and
// the root-file-system version, each value URL-encoded.
std::string DiffQuery(std::string_view module, std::string_view src_version);

// The registry's update record for the module and source version, HashMD5 set.
// Errors: the envelope's message ("InvokeRegistryError" when unreachable).
Result<DiffCheck> Diff(std::string_view module, std::string_view src_version);

// The package's download address; up to 3 queries 2 s apart, an empty address counting
// as a failure. Error: the last message.
Result<std::string> doGetDownloadLink(std::string_view module, std::string_view src_version);

// Fetches the module's update package for the source version into `file_path` (a
// host path): clears the file's folder of every other entry (an unfinished download
// of the same file survives), asks for the address, then up to 9 download attempts
// 2 s apart, each continuing from what the file holds. Returns the last attempt's
// error. `stop` cancels: the running attempt ends with "context canceled", and no
// further attempt is made. Blocks the caller.
Status GetDiffZipFile(std::stop_token stop, std::string_view module, std::string_view src_version,
                      const std::string& file_path);

// One download attempt from `url` into `file_path`, resuming at the file's size:
// an answer 206 is appended at that offset (its Content-Range must start there); an
// answer 200 replaces the file's content from byte 0; 416 for a file that already
// holds the whole package counts as done; any other answer is a failed attempt and
// leaves the file as it was. Publishes progress at most once per whole percent.
Status doGetUpdateDiff(std::stop_token stop, std::string_view module, const std::string& url,
                       const std::string& file_path, const std::string& progress_id);

}  // namespace tvl::kup::tarvelle
