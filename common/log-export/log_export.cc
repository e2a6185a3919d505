/*
 * Collects recent service logs, packs them with a user's attachments into a ZIP and uploads it
 * while it is being written, and also serves the system journal as text. ExportAndUpload joins the
 * two halves with a socket pair: the calling thread writes the archive into one end and a second
 * thread feeds curl from the other, so a slow upload holds the archive back instead of filling
 * memory. Each end is shut down when its side finishes, which gives the other side an end of file
 * or a write error. The route handlers turn requests into these calls.
 */
#include "common/log-export/log_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/curlhttp/shared.h"
#include "common/curlhttp/trust.h"
#include "common/log/log.h"
#include "common/osentity/registry.h"
#include "common/osentity/version.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"

namespace tvl::logexport {

namespace fs = std::filesystem;

namespace {

// The trailing dot matters: "tarvelle_os.log.1" matches, the bare "tarvelle_os.log" does not.
constexpr const char* kPrefixes[] = {"tarvelle_os.log.", "tarvelle_core.log."};

// The HTTP status is 200 for failures too; clients tell the outcome from "code".
void Reply(web::Context& c, std::string_view code, std::string_view msg) {
  c.JSON(200, {{"code", code}, {"data", nullptr}, {"msg", msg}});
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false result; without it SIGPIPE could end the process.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reports either the whole block or -1, which makes libarchive fail the write in progress.
la_ssize_t ArchiveWrite(struct archive*, void* client, const void* buf, size_t n) {
  int fd = *static_cast<int*>(client);
  return SendAll(fd, static_cast<const char*>(buf), n) ? static_cast<la_ssize_t>(n) : -1;
}

Status AddEntry(struct archive* a, const std::string& name, const std::string& data) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // The size has to be known before the header is written, which is why callers pass the whole
  // contents and not a stream.
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  int r = archive_write_header(a, e);
  archive_entry_free(e);
  if (r != ARCHIVE_OK) return Err(fmt::format("zip entry {}: {}", name, archive_error_string(a)));
  if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) {
    return Err(fmt::format("zip data {}: {}", name, archive_error_string(a)));
  }
  return Ok();
}

// Writes the archive into `fd`; closes nothing.
Status WriteArchive(int fd, const std::vector<Attachment>& attachments, const std::vector<std::string>& logs) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_option(a, "zip", "compression", "deflate");
  // Keeps libarchive from padding the last block with zeros after the end of the ZIP.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive keeps this address, so `client` must live until the archive is freed.
  int client = fd;
  if (archive_write_open(a, &client, nullptr, ArchiveWrite, nullptr) != ARCHIVE_OK) {
    Status st = Err(fmt::format("zip open: {}", archive_error_string(a)));
    archive_write_free(a);
    return st;
  }
  Status st = Ok();
  for (const auto& f : attachments) {
    // The first entry that fails ends the loop and also skips the logs, since the status is tested
    // again before them.
    if (st = AddEntry(a, f.name, f.data); !st) break;
  }
  if (st) {
    for (const auto& path : logs) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;  // a file that cannot be opened is left out
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (st = AddEntry(a, fs::path(path).filename().string(), data); !st) break;
    }
  }
  // Closing writes the ZIP directory through ArchiveWrite, so the descriptor must still be open
  // for writing here.
  archive_write_close(a);
  archive_write_free(a);
  return st;
}

// Blocks until the archive side has written something. A result of 0 comes after that side's
// shutdown and tells curl that the part is complete; a real receive error aborts the transfer.
size_t ReadPart(char* buf, size_t size, size_t nitems, void* arg) {
  int fd = *static_cast<int*>(arg);
  for (;;) {
    ssize_t n = ::recv(fd, buf, size * nitems, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
  }
}
// Claiming all bytes as handled drops the answer's body; without a write function curl would print
// it to stdout.
size_t Discard(char*, size_t size, size_t nitems, void*) { return size * nitems; }

// Encodes a value so that "&" or spaces in user text cannot split the query. A null result becomes
// an empty value, and curl_free accepts null.
std::string Escape(CURL* curl, const std::string& s) {
  char* e = curl_easy_escape(curl, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Uploads what arrives on `fd` as the file part; closes nothing.
Status UploadFrom(int fd, const Upload& up, const std::string& archive_name) {
  CURL* curl = curl_easy_init();
  if (!curl) return Err("curl init failed");
  std::string url = osentity::GetRegistryUrl() + kUploadPath + "?title=" + Escape(curl, up.title) +
                    "&content=" + Escape(curl, up.content) + "&contact=" + Escape(curl, up.contact) +
                    "&uuid=" + Escape(curl, up.identifier) + "&username=" + Escape(curl, up.username);
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, archive_name.c_str());
  int client = fd;
  // The size -1 means unknown, because the archive is still being written when the upload starts.
  curl_mime_data_cb(part, -1, ReadPart, nullptr, nullptr, &client);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // Keeps curl from using signals for timeouts, which is needed as this runs beside other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The registry's trust as every other registry call has it (the stand-ins' test CA).
  const std::string trust = curlhttp::TrustBlob(curlhttp::DefaultClientConfig());
  // NOCOPY makes curl read the bytes in place, so `trust` must outlive the transfer.
  curl_blob blob{const_cast<char*>(trust.data()), trust.size(), CURL_BLOB_NOCOPY};
  if (!trust.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The form is freed only after the transfer, which reads from it.
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Err(fmt::format("upload: {}", curl_easy_strerror(rc)));
  // A completed transfer is not enough: a 500 answer has rc CURLE_OK and is turned into an error
  // here.
  if (status != 200) return Err(fmt::format("upload answered status {}", status));
  return Ok();
}

// Whole seconds only: 1714552200999 ms gives the same text as 1714552200000. The result follows
// the process time zone.
std::string LocalTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Anything but a complete number counts as 0, which JournalWindow reads as "not given". stoll
// throws on empty or out-of-range text, and "12x" is refused because only 2 of its 3 characters
// were used.
int64_t QueryInt(web::Context& c, std::string_view key) {
  std::string v = c.Query(key);
  try {
    size_t used = 0;
    int64_t n = std::stoll(v, &used);
    return used == v.size() ? n : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Names are gathered and sorted first, because a directory iterator has no fixed order.
std::vector<std::string> lookupLatestLogs() {
  std::vector<std::string> out;
  const std::string dir = sutils::RootPath(kLogDir);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A missing folder or a listing error gives an empty list, without the web server log as well.
  if (ec) return out;
  std::sort(names.begin(), names.end());
  const auto now = fs::file_time_type::clock::now();
  for (const auto& n : names) {
    if (std::none_of(std::begin(kPrefixes), std::end(kPrefixes), [&](const char* p) { return n.starts_with(p); })) {
      continue;
    }
    std::error_code e2;
    auto mtime = fs::last_write_time(dir + "/" + n, e2);
    // A file changed 5 hours ago stays; one exactly 6 hours old is already out. A file that
    // vanished since the listing is skipped through e2.
    if (e2 || mtime + kLogWindow <= now) continue;
    out.push_back(dir + "/" + n);
  }
  std::error_code e3;
  // Neither age nor prefix applies to this one, and it comes last whatever its name.
  if (fs::is_regular_file(dir + "/" + kWebServerLog, e3)) out.push_back(dir + "/" + kWebServerLog);
  return out;
}

std::string combineGetLogName(const std::string& identifier) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-tarvelle{}-{}.zip", identifier, osentity::GetTarvelleVersion().Tarvelle, ms.count());
}

// Runs until both sides are done, so callers that must answer quickly start it in the background.
// The result is the archive's status; an upload error ends up in the log.
Status ExportAndUpload(const Upload& up, const std::vector<Attachment>& attachments) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    return Err(fmt::format("socketpair: {}", std::strerror(errno)));
  }
  const std::string name = combineGetLogName(up.identifier);
  Status upload = Ok();
  // The upload reads what the archive writes; when it ends early, closing its end
  // makes the archive's writes fail instead of blocking.
  std::thread reader([&] {
    // An exception leaving a std::thread would terminate the process.
    try {
      upload = UploadFrom(sp[0], up, name);
    } catch (...) {
      upload = Err("upload crashed");
    }
    ::shutdown(sp[0], SHUT_RDWR);
  });
  Status archive = Ok();
  // Nothing may escape before the join below, since destroying a joinable thread also terminates
  // the process.
  try {
    archive = WriteArchive(sp[1], attachments, lookupLatestLogs());
  } catch (...) {
    archive = Err("archive crashed");
  }
  ::shutdown(sp[1], SHUT_WR);
  // The shutdown before this lets the reader see the end of the archive. After the join `upload`
  // can be read without a lock and both ends can be closed.
  reader.join();
  ::close(sp[0]);
  ::close(sp[1]);
  if (!upload) TVL_LOGW("log upload {}: {}", name, upload.error().Text());
  return archive;
}

Status AutoExportBackendLog(const std::string& uuid) {
  return ExportAndUpload(Upload{.identifier = uuid, .title = kAutoTitle, .content = kAutoTitle, .contact = uuid}, {});
}

// Walks from delimiter to delimiter and keeps the parts that match. A well-formed body without
// such parts gives an empty list, not an error.
Result<std::vector<Attachment>> ParseMultipartFiles(std::string_view content_type, std::string_view body,
                                                    std::string_view field) {
  auto b = content_type.find("boundary=");
  if (content_type.find("multipart/form-data") == std::string_view::npos || b == std::string_view::npos) {
    return Err("not a multipart form");
  }
  std::string boundary(content_type.substr(b + 9));
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // Quotes around the boundary belong to the header and do not occur in the body.
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return Err("empty multipart boundary");
  const std::string delim = "--" + boundary;
  std::vector<Attachment> out;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Err("multipart boundary not found");
  for (;;) {
    pos += delim.size();
    // After a delimiter, "--" ends the form and a line break starts a part; anything else is
    // refused.
    if (body.substr(pos, 2) == "--") return out;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return Err("malformed multipart delimiter");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Err("malformed multipart part");
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is cut from the data while
    // breaks inside the file are kept.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return Err("unterminated multipart part");
    std::string_view data = body.substr(data_start, next - data_start);
    // Steps over that line break only, leaving `pos` on the delimiter that the next round skips.
    pos = next + 2;
    // Content-Disposition: form-data; name="files"; filename="a.txt"
    auto param = [&](std::string_view key) -> std::optional<std::string> {
      // The text name=" also occurs inside filename=", so a hit counts only at the start or after
      // a space or semicolon.
      std::string k = std::string(key) + "=\"";
      auto p = head.find(k);
      while (p != std::string_view::npos && p > 0 && head[p - 1] != ' ' && head[p - 1] != ';') p = head.find(k, p + 1);
      if (p == std::string_view::npos) return std::nullopt;
      auto e = head.find('"', p + k.size());
      if (e == std::string_view::npos) return std::nullopt;
      return std::string(head.substr(p + k.size(), e - p - k.size()));
    };
    auto name = param("name");
    auto filename = param("filename");
    if (!name || *name != field || !filename) continue;
    // Reduces a client's path to its last component: "../../etc/b.bin" becomes "b.bin".
    std::string base = fs::path(*filename).filename().string();
    if (base.empty() || base == "." || base == "..") continue;
    out.push_back(Attachment{base, std::string(data)});
  }
}

void ExportLog(const std::string& identifier, web::Context& c) {
  auto body = c.Body(kExportBodyLimit);
  if (!body) return Reply(c, codes::kFail, kMsgUploadFailed);
  auto files = ParseMultipartFiles(c.Header("content-type"), *body, "files");
  if (!files) return Reply(c, codes::kFail, kMsgUploadFailed);
  // Copies what the export needs out of the request, because the background task runs on after
  // this handler has returned.
  Upload up{.identifier = identifier,
            .username = c.Header("x-username"),
            .title = c.Query("title"),
            .content = c.Query("content"),
            .contact = c.Query("contact")};
  concurrent::SafeGo([up = std::move(up), files = std::move(*files)] {
    if (auto st = ExportAndUpload(up, files); !st) TVL_LOGW("log export: {}", st.error().Text());
  });
  Reply(c, codes::kSuccess, "ok");
}

// 0 stands for a missing bound; the words used instead are ones journalctl understands.
std::pair<std::string, std::string> JournalWindow(int64_t start_ms, int64_t end_ms) {
  return {start_ms == 0 ? "1 hour ago" : LocalTime(start_ms), end_ms == 0 ? "now" : LocalTime(end_ms)};
}

Result<std::string> getJournalctlLog(const std::string& since, const std::string& until) {
  // The time limit keeps a request from waiting on journalctl for more than a minute.
  auto r = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("journalctl", {"--since", since, "--until", until}),
                                                     std::chrono::seconds(60)));
  if (!r.ok()) return std::unexpected(r.status.error());
  return r.out;
}

void CatJournalctl(web::Context& c) {
  auto [since, until] = JournalWindow(QueryInt(c, "start"), QueryInt(c, "end"));
  auto out = getJournalctlLog(since, until);
  if (!out) return Reply(c, codes::kFail, out.error().Text());
  c.String(200, std::move(*out));
}

}  // namespace tvl::logexport
