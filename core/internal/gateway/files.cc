#include "core/internal/gateway/files.h"
#include "core/internal/gateway/gateway.h"

#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "core/internal/log/log.h"

namespace tvl::core::gateway {
namespace {

tarvehttp::Response Call(const UserGroupNamespace* ugn, std::string_view pool, std::string_view method,
                         std::string_view path, tarvehttp::Query q = {}, std::optional<nlohmann::json> body = {}) {
  tarvehttp::RequestArgs a;
  a.ugn = ugn;
  a.pool_name = std::string(pool);
  a.url = tarvehttp::OSURL(path);
  a.method = std::string(method);
  a.query = std::move(q);
  a.body = std::move(body);
  return tarvehttp::Request(&a);
}

}  // namespace

bool IsErrTooEarly(const Error& e) { return e.msg == kErrTooEarly; }
bool IsErrNotImplemented(const Error& e) { return e.msg == kErrNotImplemented; }

Result<FileInfosPage> GetFileInfosV2(const UserGroupNamespace& ugn, std::string_view pool,
                                     const osentity::FileListOptions& opts) {
  auto r = Call(&ugn, pool, "POST", "/os/fs/file/infos", {}, jsonrec::ToJson(opts));
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (!r.data.is_object()) return Err("the listing reply holds no page");
  FileInfosPage page;
  try {
    page.Total = r.data.value("total", int64_t{0});
    if (auto it = r.data.find("data"); it != r.data.end() && it->is_array()) {
      page.Data = it->get<std::vector<osentity::TarveFileBasicInfoV2>>();
    }
  } catch (const std::exception& e) {
    return Err(std::string("the listing reply does not decode: ") + e.what());
  }
  return page;
}

Result<osentity::TarveFileDetailInfoV2> GetFileInfoByInodeV2(const UserGroupNamespace& ugn, std::string_view pool,
                                                              uint64_t inode) {
  auto r = Call(&ugn, pool, "GET", "/os/fs/file/info/by/inode", {{"inode", {std::to_string(inode)}}});
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (r.data.is_null()) return Err("no index record");
  return jsonrec::Decode<osentity::TarveFileDetailInfoV2>(r.data);
}

Result<nlohmann::json> GetFileInfosByInodesV2(const UserGroupNamespace& ugn, std::string_view pool,
                                             const std::vector<uint64_t>& inodes) {
  auto r = Call(&ugn, pool, "POST", "/os/fs/file/infos/by/inodes", {}, nlohmann::json(inodes));
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  return r.data;
}

Result<std::string> GenerateThumbnail(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path,
                                      std::string_view thumbnail_type) {
  auto r = Call(&ugn, pool, "GET", "/os/fs/thumbnail/path",
                {{"fullPath", {std::string(path)}}, {"thumbnailType", {std::string(thumbnail_type)}}});
  if (r.code == codes::kTooEarly) return Err(std::string(kErrTooEarly));
  if (r.code == codes::kNotImplemented) return Err(std::string(kErrNotImplemented));
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (!r.data.is_string() || r.data.get<std::string>().empty()) return Err("not impl");
  return r.data.get<std::string>();
}

Result<std::string> GenerateAvatar(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path) {
  auto r = Call(&ugn, pool, "GET", "/os/fs/avatar/path", {{"fullPath", {std::string(path)}}});
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (!r.data.is_string() || r.data.get<std::string>().empty()) return Err("not impl");
  return r.data.get<std::string>();
}

namespace {

web::ClientRequest RawRequest(const UserGroupNamespace& ugn, std::string method, std::string_view path,
                              const tarvehttp::Query& q) {
  web::ClientRequest req;
  req.method = std::move(method);
  req.url = tarvehttp::OSURL(path) + "?" + tarvehttp::EncodeQuery(q);
  req.headers.Set(web::kHeaderUsername, ugn.Username);
  req.headers.Set(web::kHeaderGroupName, ugn.GroupName);
  req.headers.Set(web::kHeaderNamespace, ugn.Namespace);
  req.read_timeout = tarvehttp::GetOSSettings().deadline;
  return req;
}

}  // namespace

Result<std::string> GetDataToThumbnailCache(const UserGroupNamespace& ugn, std::string_view cache_key) {
  auto resp = tarvehttp::SharedClient().Do(
      RawRequest(ugn, "GET", "/os/fs/thumbnail/data/cache", {{"cacheUUID", {std::string(cache_key)}}}));
  if (!resp || (*resp)->Status() != 200) return Err("未获取到缓存");
  auto body = (*resp)->ReadAll();
  if (!body) return Err("未获取到缓存");
  return std::move(*body);
}

Result<std::string> ParseDataToThumbnailData(const UserGroupNamespace& ugn,
                                             std::function<Result<size_t>(char*, size_t)> read,
                                             std::string_view thumbnail_type, std::string_view cache_key,
                                             size_t limit) {
  auto req = RawRequest(ugn, "POST", "/os/fs/thumbnail/data",
                        {{"thumbnailType", {std::string(thumbnail_type)}}, {"cacheUUID", {std::string(cache_key)}}});
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body_source = std::move(read);
  auto resp = tarvehttp::SharedClient().Do(std::move(req));
  if (!resp) return std::unexpected(resp.error());
  auto body = (*resp)->ReadAll(limit);
  if (!body) return std::unexpected(body.error());
  // A refusal (another status, or the reply envelope the OS service answers its
  // failures with) is never taken for the thumbnail.
  bool envelope = tarvehttp::IsJSONType((*resp)->ResponseHeaders().Get("Content-Type"));
  if ((*resp)->Status() != 200 || envelope) {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    std::string msg = j.is_object() && j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "";
    return Err(msg.empty() ? "thumbnail: status " + std::to_string((*resp)->Status()) : msg);
  }
  return std::move(*body);
}

std::vector<osentity::StoragePoolBasicData> GetStoragePoolBasicInfos(const UserGroupNamespace& ugn) {
  auto r = Call(&ugn, "", "GET", "/os/disk/pool/list");
  if (!r.Ok() || !r.data.is_array()) return {};
  auto out = jsonrec::Decode<std::vector<osentity::StoragePoolBasicData>>(r.data);
  return out ? *out : std::vector<osentity::StoragePoolBasicData>{};
}

Status RenameFileToTrashV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::OperateTrashParam& p) {
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/rename/trash", {}, jsonrec::ToJson(p)));
}

Status RestoreTrashFileV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::OperateTrashParam& p) {
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/trash/file/restore", {}, jsonrec::ToJson(p)));
}

Status EmptyTrashBinV2(const UserGroupNamespace& ugn, std::string_view pool) {
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/trash/empty"));
}

Status RemoveTrashFileV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::OperateTrashParam& p) {
  nlohmann::json body = jsonrec::ToJson(p);
  if (p.UFIs.empty()) body["ufis"] = nullptr;
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/trash/file/remove", {}, body));
}

Status MvTrashFileV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::MvTrashFileParam& p) {
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/trash/file/mv", {}, jsonrec::ToJson(p)));
}

Result<std::vector<std::string>> TryListUsername() {
  auto r = Call(nullptr, "", "GET", "/os/user/name/list");
  if (!r.Ok()) return Err(ReplyError(r));
  if (r.data.is_array()) {
    try {
      return r.data.get<std::vector<std::string>>();
    } catch (const std::exception&) {
    }
  }
  return Err("bad data");
}

std::vector<std::string> ListUsername() {
  auto names = TryListUsername();
  if (names) return std::move(*names);
  log::Errorf("Invoke gateway ListUsername error: {}", names.error().msg);
  return {};
}

std::vector<std::string> ListGroupSpace() {
  // The route lists what the user in "x-username" may see; the administrator sees all.
  auto admin = SearchUser("", true);
  if (!admin || admin->Username.empty()) return {};
  const UserGroupNamespace as{admin->Username, admin->Username, "main"};
  auto r = Call(&as, "", "GET", "/os/fs/group/space/list");
  if (!r.Ok() || !r.data.is_array()) {
    log::Errorf("Invoke gateway ListGroupSpace error: {}", r.msg);
    return {};
  }
  std::vector<std::string> out;
  for (const auto& sp : r.data) {
    if (!sp.is_object()) continue;
    auto ns = sp.find("namespace");
    if (ns != sp.end() && ns->is_string() && !ns->get<std::string>().empty()) out.push_back(ns->get<std::string>());
  }
  return out;
}

Status MetaRemove(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path) {
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/file/remove", {{"path", {std::string(path)}}}));
}

Status MetaRemoveAll(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path) {
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/file/remove/all", {{"path", {std::string(path)}}}));
}

Status Chtimes(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path, int64_t atime_ms,
               int64_t mtime_ms) {
  return StatusOf(Call(&ugn, pool, "POST", "/os/fs/file/chtimes",
                       {{"path", {std::string(path)}},
                        {"atime", {std::to_string(atime_ms)}},
                        {"mtime", {std::to_string(mtime_ms)}}}));
}

std::string GetStoragePoolLabel(std::string_view pool) {
  auto r = Call(nullptr, "", "GET", "/os/disk/pool/label", {{"poolName", {std::string(pool)}}});
  if (!r.Ok() || !r.data.is_string()) return "";
  return r.data.get<std::string>();
}

Status PublishToAll(const osentity::CommonNotify& n) {
  return StatusOf(Call(nullptr, "", "POST", "/os/notify/publish/to/all", {}, jsonrec::ToJson(n)));
}

Status PublishToUser(std::string_view username, const osentity::CommonNotify& n) {
  return StatusOf(Call(nullptr, "", "POST", "/os/notify/publish/to/user", {{"username", {std::string(username)}}},
                       jsonrec::ToJson(n)));
}

Status PublishToUGN(const UserGroupNamespace& ugn, const osentity::CommonNotify& n) {
  return StatusOf(Call(nullptr, "", "POST", "/os/notify/publish/to/user/namespace",
                       {{"username", {ugn.Username}}, {"groupname", {ugn.GroupName}}, {"namespace", {ugn.Namespace}}},
                       jsonrec::ToJson(n)));
}

Status GenerateUFIAddEvent(const UserGroupNamespace& ugn, std::string_view app_code, std::string_view ufi) {
  // The OS service takes the space from the headers only, never from the body.
  osentity::FileEvent ev;
  ev.UGN = ugn;
  ev.UFI = std::string(ufi);
  ev.Action = 1;
  return StatusOf(Call(&ugn, "", "POST", "/os/fs/event/generate", {{"appCode", {std::string(app_code)}}},
                       jsonrec::ToJson(ev)));
}

}  // namespace tvl::core::gateway
