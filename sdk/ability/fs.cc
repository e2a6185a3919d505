/*
 * Turns calls on a space's files and folders into requests to the core server. A call on an open
 * file goes through FileCall, which adds the descriptor; Plain, Count, ReadInto or Content then
 * reduces the reply to the caller's type, except in Name, which unpacks it itself. Whole-object
 * calls judge the envelope's code instead. OpenWith links the two: it asks by UFI and wraps the
 * number it gets back as the descriptor of a new HTTPFile. Methods that take an app path first map
 * it to a UFI with AppGenUFI.
 */
#include "sdk/ability/fs.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/natsasync/base64.h"
#include "common/tvlerrors/codes.h"
#include "sdk/internal/rdb/rdb.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/client.h"

namespace tvl::sdk::ability {
namespace {

using restclient::Query;

// Opening and the descriptor operations use the first route, the whole-object operations the
// second.
constexpr std::string_view kFile = "/v2/app/file/";
constexpr std::string_view kFS = "/v2/app/fs/";

std::string FileURL(std::string_view route) { return restclient::GetCoreServiceURL() + std::string(kFile) + std::string(route); }
std::string FSURL(std::string_view route) { return restclient::GetCoreServiceURL() + std::string(kFS) + std::string(route); }

// Leaves `out` untouched when the key is missing or null, so callers reset their record first. A
// value of the wrong type throws.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// The cast cuts off fractions towards zero: 1,500,999 microseconds become 1500.
int64_t Millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One request of a descriptor route; "fs request error" when it brought no data.
Result<SfsApiRet> FileCall(std::string_view method, std::string_view route, const dto::UserGroupNamespace& ugn,
                           int64_t fd, Query query = {}, const std::string_view* body = nullptr) {
  // `query` is this function's own copy, so the caller's map stays as it was.
  query["fd"] = std::to_string(fd);
  restjson::Response<SfsApiRet> r;
  if (method == "GET") {
    r = restclient::GetRequest<SfsApiRet>(ugn, FileURL(route), query);
  } else if (body != nullptr) {
    // The pointer tells "no body" from "empty body": WriteString("") passes a pointer to an empty
    // view and still lands here.
    r = restclient::PostBytes<SfsApiRet>(ugn, FileURL(route), query, *body);
  } else {
    r = restclient::PostRequest<SfsApiRet>(ugn, FileURL(route), query);
  }
  // Only missing data counts as a failed request. The envelope's code is not examined; an error
  // text inside the data is left to the helpers below.
  if (!r.Data) return Err(std::string(kFSRequestError));
  return std::move(*r.Data);
}

// Checks the failed request first, then the core's own text. Any text is an error here, "EOF"
// included; only ReadInto treats that one differently.
Status Plain(const Result<SfsApiRet>& r) {
  if (!r) return Err(r.error());
  if (!r->Error.empty()) return Err(r->Error);
  return Ok();
}

Result<int64_t> Count(const Result<SfsApiRet>& r) {
  if (!r) return Err(r.error());
  if (!r->Error.empty()) return Err(r->Error);
  return r->N;
}

Result<IOResult> ReadInto(const Result<SfsApiRet>& r, std::span<char> buf) {
  if (!r) return Err(r.error());
  // The end mark must not return early as an error, because the same reply may carry the last
  // bytes.
  const bool eof = r->Error == kEOF;
  if (!r->Error.empty() && !eof) return Err(r->Error);
  // Never more than the buffer holds, whatever the peer claims.
  const size_t copied = std::min(buf.size(), r->Content.size());
  if (copied > 0) std::memcpy(buf.data(), r->Content.data(), copied);
  // The count is bounded by what was really copied. With a buffer of 4 and 10 bytes of content,
  // `copied` is 4, so a claimed 10 becomes 4; a claimed -1 becomes 0.
  const int64_t n = std::clamp<int64_t>(r->N, 0, static_cast<int64_t>(copied));
  return IOResult{n, eof};
}

// The decoded content is itself a JSON document, parsed here a second time. Empty or malformed
// content and a mismatched type throw inside the try and come back as the error text.
template <class T>
Result<T> Content(const Result<SfsApiRet>& r) {
  if (!r) return Err(r.error());
  if (!r->Error.empty()) return Err(r->Error);
  try {
    return nlohmann::json::parse(r->Content).get<T>();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

}  // namespace

void to_json(nlohmann::json& j, const TarveFileInfo& f) {
  j = {{"id", f.ID},       {"name", f.Name},   {"isDir", f.IsDir}, {"ufi", f.UFI},   {"pufi", f.PUFI},
       {"mime", f.Mime},   {"atime", f.Atime}, {"mtime", f.Mtime}, {"ctime", f.Ctime}, {"size", f.Size},
       {"hasAvatar", f.HasAvatar}};
  // from_json leaves an absent key empty, so a record without hashes or owner still compares equal
  // after a round trip.
  if (!f.Hash1.empty()) j["hash1"] = f.Hash1;
  if (!f.Hash2.empty()) j["hash2"] = f.Hash2;
  if (!f.Hash3.empty()) j["hash3"] = f.Hash3;
  if (!f.Owner.empty()) j["owner"] = f.Owner;
}

void from_json(const nlohmann::json& j, TarveFileInfo& f) {
  // On a non-object, find would simply report every key as missing and yield a blank record, so
  // the type is checked first.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "file record is not an object", &j);
  // Take skips absent keys; without this reset a reused record would keep values of its previous
  // content.
  f = TarveFileInfo{};
  Take(j, "id", f.ID);
  Take(j, "name", f.Name);
  Take(j, "isDir", f.IsDir);
  Take(j, "ufi", f.UFI);
  Take(j, "pufi", f.PUFI);
  Take(j, "mime", f.Mime);
  Take(j, "atime", f.Atime);
  Take(j, "mtime", f.Mtime);
  Take(j, "ctime", f.Ctime);
  Take(j, "size", f.Size);
  Take(j, "hasAvatar", f.HasAvatar);
  Take(j, "hash1", f.Hash1);
  Take(j, "hash2", f.Hash2);
  Take(j, "hash3", f.Hash3);
  Take(j, "owner", f.Owner);
}

void from_json(const nlohmann::json& j, SfsApiRet& r) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "reply data is not an object", &j);
  r = SfsApiRet{};
  Take(j, "n", r.N);
  Take(j, "error", r.Error);
  // Content that is absent, null or not a string stays empty, while a string that fails to decode
  // rejects the whole reply.
  if (auto it = j.find("content"); it != j.end() && it->is_string()) {
    auto raw = natsasync::Base64Decode(it->get_ref<const std::string&>());
    if (!raw) throw nlohmann::json::other_error::create(501, "content is not Base64", &j);
    r.Content = std::move(*raw);
  }
}

// ---- HTTPFile ----------------------------------------------------------------------

Status HTTPFile::Close() { return Plain(FileCall("POST", "close", ugn_, fd_)); }

// A failed request and an error from the core both give the empty string, so the caller cannot
// tell the reason.
std::string HTTPFile::Name() {
  auto r = FileCall("GET", "name", ugn_, fd_);
  if (!r || !r->Error.empty()) return "";
  return r->Content;
}

// The buffer's size is the requested length; an empty buffer still sends a request, with bufLen 0.
Result<IOResult> HTTPFile::Read(std::span<char> buf) {
  return ReadInto(FileCall("GET", "read", ugn_, fd_, {{"bufLen", std::to_string(buf.size())}}), buf);
}

Result<IOResult> HTTPFile::ReadAt(std::span<char> buf, int64_t offset) {
  return ReadInto(
      FileCall("GET", "read/at", ugn_, fd_, {{"bufLen", std::to_string(buf.size())}, {"offset", std::to_string(offset)}}),
      buf);
}

// One entry that fails to convert fails the whole listing; no partial list is returned.
Result<std::vector<TarveFileInfo>> HTTPFile::Readdir(int n) {
  return Content<std::vector<TarveFileInfo>>(FileCall("GET", "readdir", ugn_, fd_, {{"n", std::to_string(n)}}));
}

Result<std::vector<std::string>> HTTPFile::Readdirnames(int n) {
  return Content<std::vector<std::string>>(FileCall("GET", "readdirnames", ugn_, fd_, {{"n", std::to_string(n)}}));
}

Result<int64_t> HTTPFile::Seek(int64_t offset, int whence) {
  return Count(
      FileCall("POST", "seek", ugn_, fd_, {{"offset", std::to_string(offset)}, {"whence", std::to_string(whence)}}));
}

Result<TarveFileInfo> HTTPFile::Stat() { return Content<TarveFileInfo>(FileCall("GET", "stat", ugn_, fd_)); }

Status HTTPFile::Sync() { return Plain(FileCall("POST", "sync", ugn_, fd_)); }

Status HTTPFile::Truncate(int64_t size) {
  return Plain(FileCall("POST", "truncate", ugn_, fd_, {{"size", std::to_string(size)}}));
}

Result<int64_t> HTTPFile::Write(std::string_view data) {
  // Reports success without contacting the core, so an empty write does not reveal a closed
  // descriptor.
  if (data.empty()) return int64_t{0};
  return Count(FileCall("POST", "write", ugn_, fd_, {}, &data));
}

Result<int64_t> HTTPFile::WriteAt(std::string_view data, int64_t offset) {
  if (data.empty()) return int64_t{0};
  return Count(FileCall("POST", "write/at", ugn_, fd_, {{"offset", std::to_string(offset)}}, &data));
}

Result<int64_t> HTTPFile::WriteString(std::string_view text) {
  return Count(FileCall("POST", "write/string", ugn_, fd_, {}, &text));
}

// ---- TvlFS -------------------------------------------------------------------------

std::string TvlFS::AppGenUFI(std::string_view path) const {
  // The added "/" makes the path absolute, so normalising drops any ".." at the root. For
  // "../a//b/" the result is "/a/b/", and the loop below trims it to "/a/b". This works on the
  // text alone; nothing is looked up.
  std::string rooted = std::filesystem::path("/" + std::string(path)).lexically_normal().string();
  while (rooted.size() > 1 && rooted.back() == '/') rooted.pop_back();
  // "", "." and ".." all end as "/". Clearing it makes the UFI name the app folder itself, without
  // a trailing slash.
  if (rooted == "/") rooted.clear();
  return std::string(kAppDataUFIRoot) + app_prefix_ + rooted;
}

// The reply's data is ignored; only the envelope's code decides.
Status TvlFS::Post(std::string_view route, const Query& query) {
  auto r = restclient::PostRequest<nlohmann::json>(ugn_, FSURL(route), query);
  if (r.Code != codes::kSuccess) return Err(r.Msg);
  return Ok();
}

Status TvlFS::MkdirAll(const std::string& ufi) { return Post("mkdir/all", {{"ufi", ufi}}); }
Status TvlFS::Remove(const std::string& ufi) { return Post("remove", {{"ufi", ufi}}); }
Status TvlFS::RemoveAll(const std::string& ufi) { return Post("remove/all", {{"ufi", ufi}}); }
Status TvlFS::Rename(const std::string& from, const std::string& to) {
  return Post("rename", {{"ufi1", from}, {"ufi2", to}});
}
Status TvlFS::Chtimes(const std::string& ufi, Clock::time_point atime, Clock::time_point mtime) {
  return Post("chtimes", {{"ufi", ufi}, {"atime", std::to_string(Millis(atime))}, {"mtime", std::to_string(Millis(mtime))}});
}

Result<TarveFileInfo> TvlFS::Stat(const std::string& ufi) {
  auto r = restclient::GetRequest<TarveFileInfo>(ugn_, FSURL("object/detail"), {{"ufi", ufi}});
  if (r.Code != codes::kSuccess) return Err(r.Msg);
  // Success without data gives a default record (ID 0, empty UFI), not an error.
  return r.Data.value_or(TarveFileInfo{});
}

bool TvlFS::FileExists(const std::string& ufi) {
  auto r = restclient::GetRequest<bool>(ugn_, FSURL("exists"), {{"ufi", ufi}});
  // Success without data is false too, so false does not prove that the object is absent.
  return r.Code == codes::kSuccess && r.Data.value_or(false);
}

// `perm` is formatted as at least four octal digits: decimal 420 travels as "0644", and 0 as
// "0000".
Result<std::unique_ptr<File>> TvlFS::OpenWith(const std::string& ufi, int flag, uint32_t perm, bool avatar) {
  auto r = restclient::GetRequest<SfsApiRet>(
      ugn_, FileURL("open"),
      {{"ufi", ufi}, {"flag", std::to_string(flag)}, {"perm", fmt::format("{:04o}", perm)}, {"avatar", avatar ? "true" : "false"}});
  if (!r.Data) return Err(std::string(kFSRequestError));
  if (!r.Data->Error.empty()) return Err(r.Data->Error);
  // On opening, the reply's n is the new descriptor. HTTPFile has no destructor that sends a
  // close, so the caller must call Close before dropping the pointer.
  return std::unique_ptr<File>(new HTTPFile(ugn_, r.Data->N));
}

// Flag 0 is read-only, and the permission bits are then just a placeholder.
Result<std::unique_ptr<File>> TvlFS::Open(const std::string& ufi) { return OpenWith(ufi, 0, 0, false); }
Result<std::unique_ptr<File>> TvlFS::OpenAvatarFile(const std::string& ufi) { return OpenWith(ufi, 0, 0, true); }
Result<std::unique_ptr<File>> TvlFS::OpenFile(const std::string& ufi, int flag, uint32_t perm) {
  return OpenWith(ufi, flag, perm, false);
}

bool TvlFS::AppFileExists(std::string_view path) { return FileExists(AppGenUFI(path)); }
Status TvlFS::AppMkdirAll(std::string_view path) { return MkdirAll(AppGenUFI(path)); }
// An empty path addresses the whole app folder, as AppGenUFI maps it there.
Status TvlFS::AppRemoveAll(std::string_view path) { return RemoveAll(AppGenUFI(path)); }
Result<std::unique_ptr<File>> TvlFS::AppOpenFile(std::string_view path, int flag, uint32_t perm) {
  return OpenFile(AppGenUFI(path), flag, perm);
}

Status TvlFS::Exec(const std::function<Status(db::Handle&)>& fn) { return rdb::Exec(db_.get(), ugn_, fn); }

// ---- FS ----------------------------------------------------------------------------

std::string FS::AppPrefix() const {
  return std::string(kAppDataFolder) + "/" + (AppCode != nullptr ? *AppCode : std::string());
}

std::shared_ptr<GenericFS> FS::NewFSFromCtx(const web::Context& ctx) const {
  return NewFS(dto::NewUserNamespaceFromContext(ctx));
}

// The view copies the prefix and shares the pool, so it stays usable after this FS is gone; a
// later change of AppCode does not reach it.
std::shared_ptr<TvlFS> FS::NewFS(dto::UserGroupNamespace ugn) const {
  return std::make_shared<TvlFS>(std::move(ugn), AppPrefix(), DB);
}

}  // namespace tvl::sdk::ability
