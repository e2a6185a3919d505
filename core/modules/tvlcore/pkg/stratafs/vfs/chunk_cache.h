// Chunk cache files: one file per upload session inside the target mount, under
// "/.tarvelle/chunks", named by the session id (32 lower-case hex digits), "_" and the
// expiry instant in Unix milliseconds. The file has the whole upload's length from the
// start, so chunks land in any order; the finished file is renamed onto its target.
//
// Only a name that is exactly a session id followed by "_" belongs to a session:
// nothing here removes a file by a shorter or looser prefix. The mounts' chunk
// capability answers "unsupported" unless the backend takes chunks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/modules/tvlcore/pkg/stratafs/fs/chunk.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::stratafs::vfs {

inline constexpr std::string_view kChunkDir = "/.tarvelle/chunks";

// Every type beginning with "pool", and "usb", "smb-client", "raw-disk", "ftp".
bool IsChunkCacheType(std::string_view storage_type);
// 32 lower-case hex digits.
bool IsSessionId(std::string_view id);

struct ChunkCacheFile {
  FilePtr file;      // open read-write
  std::string path;  // in the mount
  bool created = false;
};
// Opens the session's file (resized to `size` when its length differs; its name, and
// so its first expiry, stays) or creates it at `size` bytes. The folder is made when
// missing. An id that is no session id is refused.
Result<ChunkCacheFile> GetTaskUUIDCache(fs::FS* f, std::string_view id, int64_t expire_at_ms, int64_t size);
// Removes the session's file; failures are only logged. Anything but a session id
// removes nothing.
void RemoveTaskUUIDCache(fs::FS* f, std::string_view id);

// True for the id of a session that is still live: its file is kept whatever its name
// says.
using LiveSession = std::function<bool(std::string_view id)>;
// Removes the files of the mount whose expiry instant lies strictly before `now_ms`.
// Names without "_" or without a decimal number after the last "_" stay.
void CleanExpiredTaskUUIDCache(fs::FS* f, int64_t now_ms, const LiveSession& live);
// The daily clean: every registered mount of a cache-file type. A crash inside is
// caught and logged.
void CleanExpiredChunks(int64_t now_ms, const LiveSession& live);

// The chunk capability of a mount: handed to the backend when it implements ChunkFS,
// else the error "unsupported" (an empty upload id for StartChunker).
Result<std::string> StartChunker(VFS& v, fs::ChunkTask& t);
Status UploadChunk(VFS& v, std::stop_token stop, fs::ChunkTask& t, const fs::Chunk& c, web::Context& body);
Status ConcatChunks(VFS& v, std::stop_token stop, fs::ChunkTask& t);
Status AbortChunker(VFS& v, fs::ChunkTask& t);
bool IsUnsupported(const Error& e);

}  // namespace tvl::stratafs::vfs
