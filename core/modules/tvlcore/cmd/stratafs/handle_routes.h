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

#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

void FileOpen(web::Context& ctx);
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
