// Chunked upload (package sfschunk): a client opens a session with start, sends each
// chunk in a request of its own to upload, and ends the session with concat (the
// chunks become the target file) or abort.
//
// For local and LAN storage the chunks go straight into one cache file in the target
// mount (vfs/chunk_cache.h), renamed onto the target by concat; a backend with its own
// chunked upload takes them itself. Sessions live in memory only, in one table; a start
// after a restart reopens the cache file and re-checks which chunks it already holds.
//
// Rules kept here:
//  - a session answers only its own space (owner and namespace of the caller); for any
//    other caller it does not exist;
//  - concat joins only a complete session: with a chunk missing, or a chunk still being
//    written, it answers an error and the session stays live;
//  - every chunk but the last is exactly "chunkSize" long and the last one ends exactly
//    at "size", so the target never holds bytes no client sent;
//  - a session leaves memory at its expiry instant, and the daily clean never removes
//    the file of a live session;
//  - "size", the number of chunks and "chunkSize" are capped (ChunkLimits).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/web/context.h"

namespace tvl::stratafs::sfschunk {

// POST "/tvl/v2/fs/chunk/sfs/start": body a ChunkTask; "A00200" with {taskUUID, ufi,
// expireAt, lackChunks}.
void Start(web::Context& ctx);
// POST "/tvl/v2/fs/chunk/sfs/upload?taskUUID&index&etag&hash": the chunk's bytes; a bare
// status: 200, 400, 422 or 503.
void Upload(web::Context& ctx);
// POST "/tvl/v2/fs/chunk/sfs/concat?taskUUID&etag&hash".
void Concat(web::Context& ctx);
// POST "/tvl/v2/fs/chunk/sfs/abort?taskUUID&ufi".
void Abort(web::Context& ctx);

// The daily clean (02:10 local time): expired cache files of every cache-file mount,
// keeping those of live sessions. Uses the table's clock.
void CleanExpiredChunks();

struct ChunkLimits {
  int64_t max_size = int64_t{16} << 40;        // bytes of one upload
  int64_t max_chunks = int64_t{1} << 20;       // chunks of one upload
  int64_t max_chunk_size = int64_t{4} << 30;   // bytes of one chunk
};
void SetChunkLimits(ChunkLimits l);
ChunkLimits GetChunkLimits();

// Unix milliseconds, now (tests replace it; empty restores the system clock).
void SetClock(std::function<int64_t()> now_ms);
// True when `id` is a live session.
bool IsLive(std::string_view id);
// How many leading chunks the running whole-file digest of the live session `id`
// holds while no thread adds to it; -1 while one does, when the digest was given up,
// or when there is no such session (tests wait on it).
int64_t FoldedChunks(std::string_view id);
// Drops every session and the kind the last whole-file check asked for (tests).
void ResetForTest();

}  // namespace tvl::stratafs::sfschunk
