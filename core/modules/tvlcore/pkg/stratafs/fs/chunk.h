// The chunked-upload request shared by the upload sessions and the backends that take
// chunks themselves: `Chunk`, `ChunkTask` and the capability `ChunkFS`.
#pragma once

#include <any>
#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
namespace tvl::web {
class Context;
}

namespace tvl::stratafs::fs {

// One chunk: its index (from 0) and the client's hash of it in hex ("" when unknown).
struct Chunk {
  int64_t Index = 0;
  std::string Etag;
};

// The body of an upload start. Unknown keys are ignored.
struct ChunkTask {
  std::string Feid;
  std::string Ufi;
  int64_t Size = 0;
  int64_t ChunkSize = 0;
  std::vector<Chunk> Chunks;
  int64_t ExpireTime = 0;  // seconds; 0 = 24 hours
  int64_t Mtime = 0;
  // Never in JSON: the upload id of a backend with its own chunked upload, and the
  // private state it keeps between its calls.
  std::string UUID;
  std::any Ext;

  // Accepts only: "ufi" set, "expireTime" >= 0, at least one chunk, "chunkSize" > 0,
  // and the chunk indexes exactly 0 … n−1 in any order.
  Status Validate() const {
    if (Ufi.empty()) return Fail("ufi is empty");
    if (ExpireTime < 0) return Fail("expireTime is negative");
    if (Chunks.empty()) return Fail("no chunks");
    if (ChunkSize <= 0) return Fail("chunkSize must be positive");
    std::set<int64_t> seen;
    for (const auto& c : Chunks) {
      if (c.Index < 0) return Fail("negative chunk index");
      if (!seen.insert(c.Index).second) return Fail("duplicate chunk index");
    }
    if (*seen.rbegin() != static_cast<int64_t>(Chunks.size()) - 1) return Fail("chunk indexes have a gap");
    return Ok();
  }

 private:
  static Status Fail(std::string_view why) { return std::unexpected(Error(std::string(why))); }
};

inline void from_json(const nlohmann::json& j, Chunk& c) {
  c.Index = j.value("index", int64_t{0});
  c.Etag = j.value("etag", std::string());
}
inline void from_json(const nlohmann::json& j, ChunkTask& t) {
  t.Feid = j.value("feid", std::string());
  t.Ufi = j.value("ufi", std::string());
  t.Size = j.value("size", int64_t{0});
  t.ChunkSize = j.value("chunkSize", int64_t{0});
  t.Chunks = j.contains("chunks") && !j["chunks"].is_null() ? j["chunks"].get<std::vector<Chunk>>() : std::vector<Chunk>{};
  t.ExpireTime = j.value("expireTime", int64_t{0});
  t.Mtime = j.value("mtime", int64_t{0});
}

// A backend that takes chunked uploads itself (the cloud drives). The stop token is
// the session's cancellation signal.
class ChunkFS {
 public:
  virtual ~ChunkFS() = default;
  // The backend's upload id.
  virtual Result<std::string> StartChunker(ChunkTask& t) = 0;
  virtual Status UploadChunk(std::stop_token stop, ChunkTask& t, const Chunk& c, web::Context& body) = 0;
  virtual Status ConcatChunks(std::stop_token stop, ChunkTask& t) = 0;
  virtual Status AbortChunker(ChunkTask& t) = 0;
};

}  // namespace tvl::stratafs::fs
