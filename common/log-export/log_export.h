// Log export for support: the recent service logs (and, for a user's report, the files
// the user attached) go into a ZIP archive that is streamed straight into a multipart
// upload to the makers' registry, so that no archive is written to disk; and the
// system journal of a time window as plain text.
//
// Collected logs: the entries of "/tarvelle/log" whose names begin with
// "tarvelle_os.log." or "tarvelle_core.log." and that changed less than 6 hours ago
// (name order), then "webserver.log" there when it is a regular file. The archive is
// named "<identifier>-tarvelle<version>-<ms>.zip"; entries carry base names, deflate,
// no modification times. Upload: POST <registry>/tvl/packages/log/collection with one
// file part "file" and the query "title", "content", "contact", "uuid", "username";
// only status 200 counts. Every appliance path goes through sutils::RootPath.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::logexport {

inline constexpr const char* kLogDir = "/tarvelle/log";
inline constexpr const char* kWebServerLog = "webserver.log";
inline constexpr const char* kUploadPath = "/tvl/packages/log/collection";
inline constexpr size_t kExportBodyLimit = 128000000;
inline constexpr auto kLogWindow = std::chrono::hours(6);
inline constexpr const char* kMsgUploadFailed = "文件上传失败";
inline constexpr const char* kAutoTitle = "核心服务累计重启异常";

// An attached file of a user's report.
struct Attachment {
  std::string name;  // base name in the archive
  std::string data;
};

// The collected log paths (host paths), in archive order.
std::vector<std::string> lookupLatestLogs();
// "<identifier>-tarvelle<version>-<ms>.zip".
std::string combineGetLogName(const std::string& identifier);

struct Upload {
  std::string identifier;  // the uuid query value
  std::string username;
  std::string title, content, contact;
};
// Builds the archive (attachments first, then the collected logs) and uploads it while
// it is written. Returns the archive side's error; the upload's result is logged.
Status ExportAndUpload(const Upload& up, const std::vector<Attachment>& attachments);

// Uploads the recent logs after repeated crashes (title and content the crash text,
// contact and uuid the device uuid, no user name).
Status AutoExportBackendLog(const std::string& uuid);

// Route handler of a user's export: reads the multipart field "files" (body at most
// 128000000 bytes) and the query "title", "content", "contact" and the header
// "x-username"; answers "A00200" "ok" at once and uploads in the background; a form
// that cannot be read answers "A00500" "文件上传失败".
void ExportLog(const std::string& identifier, web::Context& c);

// The journal between two instants, as `journalctl --since --until` prints it.
Result<std::string> getJournalctlLog(const std::string& since, const std::string& until);
// The journal window of a request's "start" and "end" (ms since the epoch; 0 or
// missing: one hour ago and now), in local time "YYYY-MM-DD hh:mm:ss".
std::pair<std::string, std::string> JournalWindow(int64_t start_ms, int64_t end_ms);
// Route handler: the journal of the window as the raw body; "A00500" with the error.
void CatJournalctl(web::Context& c);

// Parts of a multipart/form-data body named `field` that carry a file name. Error when
// the content type has no boundary or the body does not parse.
Result<std::vector<Attachment>> ParseMultipartFiles(std::string_view content_type, std::string_view body,
                                                    std::string_view field);

}  // namespace tvl::logexport
