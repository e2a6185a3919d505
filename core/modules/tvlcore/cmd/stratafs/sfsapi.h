// The read routes of the File API (package sfsapi): download of a file, thumbnail or
// avatar, a folder as a ZIP stream, folder entry counts, paged and streamed listings,
// file details and existence.
//
// Every handler follows one frame: the owner triple from the identity headers (set by
// the login check, or by the app gate), the first UFI of the query ("ufi", else
// "ufi1", "ufi2", ... up to the first gap), the mount loaded from the registry for that
// owner (a mount that cannot be loaded is a parameter error), then the facade. Replies
// are the envelope with HTTP 200 unless a route says otherwise. Handlers keep no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ufi/ufi.h"
#include "common/web/context.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::stratafs::sfsapi {

// The UFIs of the request: "ufi" alone when it is not empty (nothing when it does not
// parse), else "ufi1", "ufi2", ... until the first one missing or unparsable.
std::vector<ufi::UFI> LoadUFIsFromCtx(const web::Context& ctx);

void GetObject(web::Context& ctx);
void PackageGet(web::Context& ctx);
void CountDirTotalFile(web::Context& ctx);
void ObjectList(web::Context& ctx);
void ObjectStreamList(web::Context& ctx);
void ObjectDetail(web::Context& ctx);
void Exists(web::Context& ctx);

// ---- Write routes (sfsapi_write.cc) ----
//
// Uploads stream the body into the opened file through a pooled buffer; the body is
// never held whole. Every target path is the UFI's cleaned path resolved by the
// backend beneath the space's root, so no name reaches outside the space.

// Upload of a whole file or of its remainder: "offset" > 0 resumes an existing file,
// keeping the bytes before the offset whatever "cover" says; otherwise the parent
// folders are made, "cover" (default true) empties an existing file, and the times
// "atime"/"mtime" (ms, default now) are set when the upload ends.
void PutObject(web::Context& ctx);
void Chtimes(web::Context& ctx);
void Mkdir(web::Context& ctx);
void MkdirAll(web::Context& ctx);
void Remove(web::Context& ctx);
void RemoveAll(web::Context& ctx);
// "ufi1" and "ufi2" both set: a rename inside one trash mount. Otherwise the body is a
// copy request, run as a move.
void Rename(web::Context& ctx);
// The body is a copy request, run as a copy.
void Copy(web::Context& ctx);

// What runs a copy or move request (body of Rename and Copy) for the request's owner.
// `prefer_rename` is true for a move. Its error is answered through the envelope (an
// i18n error with its own code and key), success with A00200.
using CopyStarter = std::function<Status(web::Context& ctx, const nlohmann::json& body, bool prefer_rename)>;
// Sets the starter (the copy task's, at start-up). Without one the body forms answer
// "未实现".
void SetCopyStarter(CopyStarter s);

// ---- Mounts, trash and history (sfsapi_mount.cc) ----

// The storages of the caller's space by type ("storageType", else every
// "storageTypes" value, comma-separated): pools from the OS service (asked once a
// request), other types from the registry.
void FSList(web::Context& ctx);
// Unmounts "storageType"/"uuid" of the caller's space; pools are never unmounted. A
// shared device type ("usb", "raw-disk") is everyone's: only the administrator
// unmounts it.
void FSDestroy(web::Context& ctx);
// Trash of a pool space through the OS service. Every UFI must be of the pool family
// and the pool of the first one; the move takes no trash items.
void MoveToTrash(web::Context& ctx);
void RestoreTrashFile(web::Context& ctx);
void EmptyTrashBin(web::Context& ctx);
// One page of the space's transfer history ("page", "pageSize").
void FileUploadHistory(web::Context& ctx);
void FileDownloadHistory(web::Context& ctx);

// What the handlers read from outside (tests replace it): the database of the
// history routes (default: the core's pool) and whether the caller is the
// administrator (default: the verifier's administrator name).
struct MountRoutesEnv {
  core::rdb::PoolI* pool = nullptr;
  std::function<bool(const web::Context&)> is_admin;
};
void SetMountRoutesEnv(MountRoutesEnv env);

}  // namespace tvl::stratafs::sfsapi
