// The handle-based file routes under "/tvl/v2/file" and "/tvl/v2/app/file": open a file
// by its UFI for a small integer fd, then read, write, seek, list, stat, sync, truncate
// and close it through the fd, one request a call. Every reply is the envelope
// "A00200" with {"n", "error", "content" (Base64 or null)}: a failure travels as text
// in "error". An fd answers only the owner triple that opened it.
//
// Bounds: "bufLen" of the reads and the bodies of write/at and write/string (read
// whole before the write) are capped by HandleLimits.
#pragma once

#include <cstddef>

#include "common/osentity/account.h"
#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

// Open: "flag" takes the Linux values of O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL,
// O_TRUNC, O_APPEND, O_SYNC, O_DSYNC, O_NONBLOCK, O_NOCTTY, O_NOFOLLOW, O_DIRECTORY
// and O_CLOEXEC; any other bit (or the access mode 3) is refused with the parameter
// error in "error" (an open of the preview, "avatar", or of a thumbnail reads them and
// ignores "flag"). "perm" is the octal mode of a file the open creates: only its
// permission bits (0777) are used, never setuid, setgid or sticky.
void FileOpen(web::Context& ctx);
// The group-space bits an open needs, from its parameters as FileOpen reads them:
// write when the flags can change or create the file (O_WRONLY, O_RDWR, O_CREAT,
// O_TRUNC or O_APPEND), read otherwise (also for flags FileOpen refuses: the open
// answers those).
osconst::VFSPerm OpenLevel(const web::Context& ctx);
void FileClose(web::Context& ctx);
void FileRead(web::Context& ctx);
void FileReadAt(web::Context& ctx);
void FileSeek(web::Context& ctx);
void FileName(web::Context& ctx);
void FileReaddir(web::Context& ctx);
void FileReaddirnames(web::Context& ctx);
void FileStat(web::Context& ctx);
void FileWrite(web::Context& ctx);
void FileWriteAt(web::Context& ctx);
void FileSync(web::Context& ctx);
void FileTruncate(web::Context& ctx);
void FileWriteString(web::Context& ctx);

struct HandleLimits {
  size_t max_buf_len = 16u << 20;   // bytes of one read
  size_t max_whole_body = 16u << 20;  // bytes of a write/at or write/string body
};
void SetHandleLimits(HandleLimits l);

}  // namespace tvl::stratafs::sfsapi
