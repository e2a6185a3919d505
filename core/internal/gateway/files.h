// The OS-service calls of the virtual file system: file records and listings of pool
// spaces, previews, removal and times through the index, pool labels, and notices.
// Each call carries the owner triple as identity headers and, where it names a pool,
// "x-pool-name". Thread-safe, like the rest of the gateway.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/disk.h"
#include "common/osentity/file_meta.h"
#include "common/osentity/notify.h"
#include "core/internal/gateway/gateway.h"

namespace tvl::core::gateway {

// The preview is not made yet ("too early") / cannot be made ("not implemented").
inline constexpr std::string_view kErrTooEarly = "too early";
inline constexpr std::string_view kErrNotImplemented = "not implemented";
bool IsErrTooEarly(const Error& e);
bool IsErrNotImplemented(const Error& e);

struct FileInfosPage {
  int64_t Total = 0;
  std::vector<osentity::TarveFileBasicInfoV2> Data;
};

// POST "/os/fs/file/infos". Errors: the reply's failure, a reply without a page.
Result<FileInfosPage> GetFileInfosV2(const UserGroupNamespace& ugn, std::string_view pool,
                             const osentity::FileListOptions& opts);
// GET "/os/fs/file/info/by/inode?inode=N".
Result<osentity::TarveFileDetailInfoV2> GetFileInfoByInodeV2(const UserGroupNamespace& ugn, std::string_view pool,
                                                              uint64_t inode);
// POST "/os/fs/file/infos/by/inodes" with the inodes as a JSON list: the records as
// the OS service sent them (a JSON list), or the reply's error.
Result<nlohmann::json> GetFileInfosByInodesV2(const UserGroupNamespace& ugn, std::string_view pool,
                                             const std::vector<uint64_t>& inodes);
// GET "/os/fs/thumbnail/path": the host path of the thumbnail. "A00425" gives
// kErrTooEarly, "A00501" kErrNotImplemented, any other failure the reply's msg.
Result<std::string> GenerateThumbnail(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path,
                                      std::string_view thumbnail_type);
// GET "/os/fs/avatar/path": the host path of the avatar; success without data: "not impl".
Result<std::string> GenerateAvatar(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path);
// GET "/os/fs/thumbnail/data/cache?cacheUUID=<key>": the cached thumbnail bytes when the
// OS service answers 200; any other status or a transport failure: "未获取到缓存".
Result<std::string> GetDataToThumbnailCache(const UserGroupNamespace& ugn, std::string_view cache_key);
// POST "/os/fs/thumbnail/data?thumbnailType=<t>&cacheUUID=<key>" with the source bytes
// streamed from `read` as the body (0 from `read` ends it): the OS service makes the
// thumbnail, keeps it under the key and answers with its bytes. Another status or an
// envelope (its failure) is an error with the reply's msg, never a thumbnail; a transport
// failure is the error. At most `limit` bytes are read back.
Result<std::string> ParseDataToThumbnailData(const UserGroupNamespace& ugn,
                                             std::function<Result<size_t>(char*, size_t)> read,
                                             std::string_view thumbnail_type, std::string_view cache_key,
                                             size_t limit = 64u << 20);
// POST "/os/fs/file/remove" and "/os/fs/file/remove/all" with the query "path".
Status MetaRemove(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path);
Status MetaRemoveAll(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path);
// POST "/os/fs/file/chtimes" with "path", "atime", "mtime" (ms).
Status Chtimes(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path, int64_t atime_ms,
               int64_t mtime_ms);
// GET "/os/disk/pool/label?poolName=..."; "" on any failure.
std::string GetStoragePoolLabel(std::string_view pool);
// GET "/os/disk/pool/list": the pools of the space; any failure gives none.
std::vector<osentity::StoragePoolBasicData> GetStoragePoolBasicInfos(const UserGroupNamespace& ugn);
// The trash of a pool space: POST "/os/fs/rename/trash" (move the paths in),
// "/os/fs/trash/file/restore" (put items back) and "/os/fs/trash/empty".
Status RenameFileToTrashV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::OperateTrashParam& p);
Status RestoreTrashFileV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::OperateTrashParam& p);
Status EmptyTrashBinV2(const UserGroupNamespace& ugn, std::string_view pool);
// POST "/os/fs/trash/file/remove" (delete trash entries) and "/os/fs/trash/file/mv"
// (move one entry back into the space).
Status RemoveTrashFileV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::OperateTrashParam& p);
Status MvTrashFileV2(const UserGroupNamespace& ugn, std::string_view pool, const osentity::MvTrashFileParam& p);
// GET "/os/user/name/list": every user name; a failure is logged and gives none.
std::vector<std::string> ListUsername();
// The same call with its failure returned (callers that must tell "no users" from
// "the OS service did not answer").
Result<std::vector<std::string>> TryListUsername();
// GET "/os/fs/group/space/list" asked as the administrator (found through the user
// search), who sees every group space: their namespaces in the OS service's order.
// Any failure (no administrator yet, no answer) gives none.
std::vector<std::string> ListGroupSpace();
// Notices: to every client, to one user, to one owner triple.
Status PublishToAll(const osentity::CommonNotify& n);
Status PublishToUser(std::string_view username, const osentity::CommonNotify& n);
Status PublishToUGN(const UserGroupNamespace& ugn, const osentity::CommonNotify& n);

// POST "/os/fs/event/generate?appCode=<app>" in the space of `ugn` (its headers): the
// OS service sends the app a file-added event of the serialised UFI `ufi`.
Status GenerateUFIAddEvent(const UserGroupNamespace& ugn, std::string_view app_code, std::string_view ufi);

}  // namespace tvl::core::gateway
