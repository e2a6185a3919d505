/*
 * Turns typed calls into Drive REST requests, and the answers into structs or errors. Plain calls
 * build their URL with Query and pass the answer to Decode, which folds transport failures, error
 * statuses and malformed JSON into one Result. Create and Update switch to Upload when they are
 * given media: it opens a resumable session and sends the content chunk by chunk, checking each
 * step against the byte count the session reports. The buffers and offsets of an upload are local
 * to that call.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/drive.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/sutils/escape.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::googledrive {
namespace {

// Tries of one chunk of an upload that got no answer or a server error.
constexpr int kChunkTries = 3;

// Reads a number or a text that is a decimal number to its last character: "1048576" gives
// 1048576, while "12x", a text out of range or another JSON type gives 0. A caller can't tell such
// a 0 from a real one.
int64_t Int64Of(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size()) return out;
  }
  return 0;
}

Error APIError(const tarvehttp::RestReply& rep) {
  // Parsed without exceptions: an error body that is no JSON, such as a proxy's HTML page, gives a
  // discarded value, fails is_object() and ends in the fallback text with the status.
  auto j = nlohmann::json::parse(rep.body, nullptr, false);
  std::string message, reason;
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& e = j["error"];
    message = e.value("message", std::string());
    if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty() && e["errors"][0].is_object())
      reason = e["errors"][0].value("reason", std::string());
  }
  if (message.empty()) message = "the API gave no error text";
  if (reason.empty()) return Error(fmt::format("drive api: status {}: {}", rep.status, message));
  return Error(fmt::format("drive api: status {}: {} ({})", rep.status, message, reason));
}

// Checks in a fixed order: no answer, error status, unparsable body, wrong shape. The status must
// come before the parsing, since an error body has a different layout. What the from_json
// functions throw is caught here and becomes an error value.
template <class T>
Result<T> Decode(const Result<tarvehttp::RestReply>& rep) {
  if (!rep) return std::unexpected(rep.error());
  if (!rep->Success()) return std::unexpected(APIError(*rep));
  auto j = nlohmann::json::parse(rep->body, nullptr, false);
  if (j.is_discarded()) return Err("drive api: the answer is no JSON");
  try {
    return j.template get<T>();
  } catch (const std::exception& e) {
    return Err(std::string("drive api: unexpected answer: ") + e.what());
  }
}

// Leaves out parameters with an empty value, so callers can pass optional ones as they are: an
// empty page token with fields "id" gives "?fields=id". When all values are empty the result is
// empty too, without a "?", and Update depends on that. Only values are escaped; keys must already
// be fit for a URL.
std::string Query(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (v.empty()) continue;
    out += out.empty() ? '?' : '&';
    out += k;
    out += '=';
    out += sutils::QueryEscape(v);
  }
  return out;
}

// The next byte the session wants, from a "Range: bytes=0-N" of a 308 answer.
int64_t Received(const tarvehttp::RestReply& rep) {
  auto it = rep.headers.find("range");
  // Without the header the session has stored nothing yet, so sending starts at 0. The header
  // names the last stored byte, so "bytes=0-524287" gives 524288.
  if (it == rep.headers.end()) return 0;
  auto dash = it->second.rfind('-');
  if (dash == std::string::npos) return 0;
  int64_t last = -1;
  auto [p, ec] = std::from_chars(it->second.data() + dash + 1, it->second.data() + it->second.size(), last);
  if (ec != std::errc()) return 0;
  return last + 1;
}

}  // namespace

std::string APIBase() { return netdisk::HostURL(netdisk::kGoogleAPIHost); }

void from_json(const nlohmann::json& j, DriveFile& f) {
  f = DriveFile{};
  // Decode catches this throw, so an answer of the wrong shape reaches the caller as an error
  // instead of an empty record.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "file is no object", &j);
  f.Id = j.value("id", std::string());
  f.Name = j.value("name", std::string());
  f.MimeType = j.value("mimeType", std::string());
  if (j.contains("size")) f.Size = Int64Of(j["size"]);
  f.CreatedTime = j.value("createdTime", std::string());
  f.ModifiedTime = j.value("modifiedTime", std::string());
  if (j.contains("parents") && j["parents"].is_array()) {
    for (const auto& p : j["parents"])
      if (p.is_string()) f.Parents.push_back(p.get<std::string>());
  }
}

void from_json(const nlohmann::json& j, About& a);
void from_json(const nlohmann::json& j, About& a) {
  a = About{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "about is no object", &j);
  if (j.contains("user") && j["user"].is_object()) {
    a.HasUser = true;
    a.DisplayName = j["user"].value("displayName", std::string());
    a.EmailAddress = j["user"].value("emailAddress", std::string());
  }
  if (j.contains("storageQuota") && j["storageQuota"].is_object()) {
    const auto& q = j["storageQuota"];
    a.HasQuota = true;
    // An answer without a limit leaves 0, which stands for an unlimited account.
    if (q.contains("limit")) a.Limit = Int64Of(q["limit"]);
    if (q.contains("usage")) a.Usage = Int64Of(q["usage"]);
    if (q.contains("usageInDrive")) a.UsageInDrive = Int64Of(q["usageInDrive"]);
    if (q.contains("usageInDriveTrash")) a.UsageInDriveTrash = Int64Of(q["usageInDriveTrash"]);
  }
}

void from_json(const nlohmann::json& j, FileList& l);
void from_json(const nlohmann::json& j, FileList& l) {
  l = FileList{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "file list is no object", &j);
  l.NextPageToken = j.value("nextPageToken", std::string());
  if (j.contains("files") && j["files"].is_array()) {
    // An entry that can't be converted throws and fails the whole page, so a listing isn't
    // silently short of a file.
    for (const auto& f : j["files"]) l.Files.push_back(f.get<DriveFile>());
  }
}

std::string QueryString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string ParentQuery(std::string_view parent) { return QueryString(parent) + " in parents and trashed = false"; }

std::string ParentNameQuery(std::string_view parent, std::string_view name) {
  return QueryString(parent) + " in parents and name = " + QueryString(name) + " and trashed = false";
}

Result<About> DriveService::GetAbout(std::string_view fields) {
  return Decode<About>(client_->Do({.url = base_ + "/drive/v3/about" + Query({{"fields", fields}})}));
}

Result<FileList> DriveService::List(std::string_view q, std::string_view fields, std::string_view page_token) {
  return Decode<FileList>(client_->Do(
      {.url = base_ + "/drive/v3/files" + Query({{"q", q}, {"fields", fields}, {"pageToken", page_token}})}));
}

Result<DriveFile> DriveService::Create(const DriveFile& meta, Media* media) {
  nlohmann::json body = nlohmann::json::object();
  body["name"] = meta.Name;
  if (!meta.MimeType.empty()) body["mimeType"] = meta.MimeType;
  if (!meta.Parents.empty()) body["parents"] = meta.Parents;
  if (media != nullptr) return Upload("POST", base_ + "/upload/drive/v3/files?uploadType=resumable", body, *media);
  return Decode<DriveFile>(client_->Do({.method = "POST", .url = base_ + "/drive/v3/files", .json = body}));
}

// Only a non-empty name enters the body, so an empty `meta` leaves the name alone. The upload URL
// has to join its own parameter to the optional ones: without parents it ends in
// "?uploadType=resumable", with one added in "?addParents=ID&uploadType=resumable".
Result<DriveFile> DriveService::Update(std::string_view id, const DriveFile& meta, std::string_view add_parents,
                                       std::string_view remove_parents, Media* media) {
  nlohmann::json body = nlohmann::json::object();
  if (!meta.Name.empty()) body["name"] = meta.Name;
  const std::string params = Query({{"addParents", add_parents}, {"removeParents", remove_parents}});
  const std::string file = "/files/" + sutils::QueryEscape(id);
  if (media != nullptr) {
    return Upload("PATCH",
                  base_ + "/upload/drive/v3" + file + (params.empty() ? "?" : params + "&") + "uploadType=resumable",
                  body, *media);
  }
  return Decode<DriveFile>(client_->Do({.method = "PATCH", .url = base_ + "/drive/v3" + file + params, .json = body}));
}

Status DriveService::Delete(std::string_view id) {
  // The answer isn't passed to Decode, because a successful delete comes back without a JSON body
  // and would be reported as an error.
  auto rep = client_->Do({.method = "DELETE", .url = base_ + "/drive/v3/files/" + sutils::QueryEscape(id)});
  if (!rep) return std::unexpected(rep.error());
  if (!rep->Success()) return std::unexpected(APIError(*rep));
  return Ok();
}

Result<DriveFile> DriveService::Upload(std::string method, std::string url, const nlohmann::json& meta, Media& media) {
  tarvehttp::RestRequest start{.method = std::move(method), .url = std::move(url), .json = meta};
  start.headers.push_back({"X-Upload-Content-Type", "application/octet-stream"});
  auto opened = client_->Do(start, media.stop);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->Success()) return std::unexpected(APIError(*opened));
  auto loc = opened->headers.find("location");
  if (loc == opened->headers.end() || loc->second.empty()) return Err("drive api: the upload session has no location");
  const std::string session = loc->second;

  // Two chunks are held: the one being sent, and the next, read ahead so that the
  // last chunk is known and goes with the total size.
  std::vector<char> cur(kMediaChunkSize), next(kMediaChunkSize);
  // Reads until the buffer is full or the source answers 0, because a short read doesn't mean the
  // end. A partly filled buffer therefore proves that the source is finished, and chunks before
  // the last keep the size the protocol demands. Progress is reported on reading, before the bytes
  // are sent.
  auto fill = [&](std::vector<char>& buf) -> Result<size_t> {
    size_t got = 0;
    while (got < buf.size()) {
      if (media.stop.stop_requested()) return Err(std::string(curlhttp::kErrCanceled));
      auto n = media.read(std::span<char>(buf.data() + got, buf.size() - got));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got += *n;
      if (media.progress) media.progress(static_cast<int64_t>(*n));
    }
    return got;
  };
  auto c = fill(cur);
  if (!c) return std::unexpected(c.error());
  size_t n_cur = *c, skip = 0, n_next = 0;
  // A short first chunk is also the last, so nothing is read ahead and n_next stays 0, which marks
  // it as such below. A source of exactly one chunk is found to be finished by this extra read
  // returning 0.
  if (n_cur == kMediaChunkSize) {
    auto n = fill(next);
    if (!n) return std::unexpected(n.error());
    n_next = *n;
  }
  int64_t offset = 0;
  int tries = 0;
  for (;;) {
    const bool last = n_next == 0;
    const size_t len = n_cur - skip;
    const int64_t total = offset + static_cast<int64_t>(len);
    tarvehttp::RestRequest put{.method = "PUT", .url = session};
    std::string range = len == 0 ? fmt::format("bytes */{}", total)
                                 : fmt::format("bytes {}-{}/{}", offset, total - 1,
                                               last ? std::to_string(total) : std::string("*"));
    put.headers.push_back({"Content-Range", range});
    const char* data = cur.data() + skip;
    // Shared by the two closures below, so that a rewind moves the position that the next read
    // uses, even if the function objects are copied.
    auto pos = std::make_shared<size_t>(0);
    put.source = curlhttp::BodySource{
        .length = static_cast<int64_t>(len),
        .read = [data, len, pos](std::span<char> out) -> Result<size_t> {
          const size_t n = std::min(out.size(), len - *pos);
          std::memcpy(out.data(), data + *pos, n);
          *pos += n;
          return n;
        },
        .rewind = [pos]() -> Status {
          *pos = 0;
          return Ok();
        }};
    put.content_type = "application/octet-stream";
    auto rep = client_->Do(put, media.stop);
    if (media.stop.stop_requested()) return Err(std::string(curlhttp::kErrCanceled));
    if (rep && (rep->status == 200 || rep->status == 201)) {
      // A finished file while read-ahead bytes are still unsent would be a truncated one, so it
      // counts as an error.
      if (!last) return Err("drive api: the upload session ended early");
      return Decode<DriveFile>(rep);
    }
    if (!rep || rep->status >= 500) {
      // Ask the session how far it got and go on from there.
      if (++tries > kChunkTries) {
        if (!rep) return std::unexpected(rep.error());
        return std::unexpected(APIError(*rep));
      }
      core::log::Debugf("google upload: chunk at {} failed ({}), asking the session", offset,
                        rep ? std::to_string(rep->status) : rep.error().msg);
      tarvehttp::RestRequest ask{.method = "PUT", .url = session, .body = std::string()};
      ask.headers.push_back({"Content-Range", last ? fmt::format("bytes */{}", total) : std::string("bytes */*")});
      rep = client_->Do(ask, media.stop);
      if (!rep) return std::unexpected(rep.error());
      // The chunk may have arrived with only its answer lost. The session then reports the
      // finished file here, and sending the chunk again would be wrong.
      if (rep->status == 200 || rep->status == 201) {
        if (!last) return Err("drive api: the upload session ended early");
        return Decode<DriveFile>(rep);
      }
    }
    // From here on the answer is either that of the chunk or that of the status query. 308 means
    // the session is still open; any other status ends the upload.
    if (rep->status != 308) return std::unexpected(APIError(*rep));
    const int64_t got = Received(*rep);
    // Bytes before `offset` may have left the buffers and can't be sent again, and a count beyond
    // `total` claims bytes that were never sent.
    if (got < offset || got > total) return Err("drive api: the upload session is out of step");
    // For example, with offset 4194304 and an answer of "bytes=0-4456447", got is 4456448: skip
    // grows by 262144, and the next request starts at that byte of the same buffer.
    if (got < total) {
      // Some of the chunk did not arrive: send the rest of it.
      skip += static_cast<size_t>(got - offset);
      offset = got;
      continue;
    }
    if (last) return Err("drive api: the upload session did not finish");
    tries = 0;
    offset = total;
    skip = 0;
    // The read-ahead buffer becomes the current one without copying, and the old one is free to be
    // refilled. This is done only after the session has confirmed the whole chunk, as a resend
    // still needs its bytes. A short chunk leaves n_next at 0 and so becomes the last.
    std::swap(cur, next);
    n_cur = n_next;
    n_next = 0;
    if (n_cur == kMediaChunkSize) {
      auto n = fill(next);
      if (!n) return std::unexpected(n.error());
      n_next = *n;
    }
  }
}

}  // namespace tvl::stratafs::googledrive
