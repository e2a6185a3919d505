#include "core/modules/tvlcore/pkg/stratafs/shards/chunker/sfs/sfschunk.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/osentity/owner_triple.h"
#include "common/sutils/json_encode.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/utils/utils.h"
#include "core/modules/tvlcore/pkg/stratafs/configs/configs.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/chunk.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/chunk_cache.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/refresh.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfschunk {
namespace {

constexpr std::string_view kKeyFileWriteErr = "error.fs.file_write_err";
constexpr int64_t kDefaultLifetimeMs = 86'400'000;
constexpr uint32_t kDirMode = 0755;

void Reply(web::Context& ctx, int status, std::string_view code, std::string_view key) {
  ctx.JSON(status, nlohmann::json{{"code", std::string(code)}, {"data", nullptr},
                                  {"msg", core::i18n::Tr(ctx.Language(), key)}});
}
void OkNull(web::Context& ctx) {
  ctx.JSON(200, nlohmann::json{{"code", codes::kSuccess}, {"data", nullptr}, {"msg", "ok"}});
}

std::optional<int64_t> ParseInt(std::string_view v) {
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// One live session.
struct UploadTask {
  std::string TaskUUID;
  osentity::UserGroupNamespace UGN;
  std::string owner_key;
  fs::ChunkTask ct;  // chunks sorted by index
  int64_t expireAt = 0;
  std::stop_source stop;
  ufi::UFI ufi;
  vfs::VFSPtr vfs;
  bool cache = false;  // chunks go into a cache file of the mount
  std::string tempfile;
  fs::FilePtr destFile;
  // The file takes one write at a time anyway (its inode lock); chunks arriving at
  // once wait for it asleep here rather than spinning in the kernel.
  std::mutex write_mu;
  // Guarded by the table's mutex.
  std::map<int64_t, std::string> finishChunks;
  int inflight = 0;
  bool ended = false;
  // The whole-file digest, kept up while chunks arrive: the stored bytes of chunks
  // [0, fold_next) are in fold_hash, of the kind the last whole-file check asked for
  // (else the kind of the chunks). A chunk written again once it was taken in breaks
  // it, and so does a concat of another kind: concat then reads the whole file. One
  // folder thread at a time (folding); fold_hash belongs to it while it runs, and to
  // concat afterwards.
  std::string fold_kind;
  std::unique_ptr<utils::Hasher> fold_hash;
  int64_t fold_next = 0;
  int64_t fold_cur = -1;
  bool folding = false;
  bool fold_broken = false;
  std::condition_variable fold_cv;

  ~UploadTask() {
    if (destFile) (void)destFile->Close();
  }
  int64_t Chunks() const { return static_cast<int64_t>(ct.Chunks.size()); }
  // The length every chunk must have: chunkSize, and for the last one what remains of
  // "size".
  int64_t ChunkLen(int64_t index) const {
    return index == Chunks() - 1 ? ct.Size - (Chunks() - 1) * ct.ChunkSize : ct.ChunkSize;
  }
};
using TaskPtr = std::shared_ptr<UploadTask>;

struct Table {
  std::mutex mu;
  std::map<std::string, TaskPtr, std::less<>> tasks;
  std::function<int64_t()> clock;
  ChunkLimits limits;
  std::string last_whole_kind;  // of the last whole-file check: what clients ask for
};
Table& T() {
  static auto* t = new Table();  // kept until exit
  return *t;
}

int64_t Now() {
  std::function<int64_t()> c;
  {
    std::lock_guard lk(T().mu);
    c = T().clock;
  }
  if (c) return c();
  return fs::NowMillis();
}

// Ends sessions whose expiry instant has come. Caller holds the mutex.
void SweepLocked(int64_t now) {
  auto& t = T();
  for (auto it = t.tasks.begin(); it != t.tasks.end();) {
    if (it->second->expireAt <= now) {
      it->second->ended = true;
      it->second->stop.request_stop();
      it = t.tasks.erase(it);  // its file closes with the last reference
    } else {
      ++it;
    }
  }
}

// The session `id` when it is live and belongs to the caller's space.
TaskPtr FindLocked(std::string_view id, const std::string& owner_key, int64_t now) {
  SweepLocked(now);
  auto it = T().tasks.find(id);
  if (it == T().tasks.end() || it->second->owner_key != owner_key) return nullptr;
  return it->second;
}

std::vector<int64_t> LackLocked(const UploadTask& t) {
  std::vector<int64_t> out;
  for (const auto& [i, h] : t.finishChunks)
    if (h.empty()) out.push_back(i);
  return out;
}

nlohmann::json RespLocked(const UploadTask& t) {
  nlohmann::json lack = nullptr;
  for (int64_t i : LackLocked(t)) {
    if (lack.is_null()) lack = nlohmann::json::array();
    lack.push_back({{"index", i}});
  }
  return {{"taskUUID", t.TaskUUID}, {"ufi", t.ct.Ufi}, {"expireAt", t.expireAt}, {"lackChunks", lack}};
}

// The session id of a cache-file upload: MD5 of the owner key and the compact JSON of
// the description without etags and lifetime.
std::string SessionId(const std::string& owner_key, const fs::ChunkTask& ct) {
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (const auto& c : ct.Chunks) chunks.push_back(nlohmann::ordered_json{{"index", c.Index}});
  nlohmann::ordered_json j;
  j["feid"] = ct.Feid;
  j["ufi"] = ct.Ufi;
  j["size"] = ct.Size;
  j["chunkSize"] = ct.ChunkSize;
  j["chunks"] = std::move(chunks);
  j["expireTime"] = 0;
  j["mtime"] = ct.Mtime;
  auto h = utils::NewMD5();
  h->Write(owner_key);
  h->Write(sutils::EncodeIndentedJSON(j, -1));
  return h->HexDigest();
}

// The description's own bounds: the caps, and a "size" that the chunks can cover with
// every chunk but the last at "chunkSize" (the last one takes what remains).
bool WithinLimits(const fs::ChunkTask& ct, const ChunkLimits& l) {
  int64_t n = static_cast<int64_t>(ct.Chunks.size());
  if (ct.Size < 0 || ct.Size > l.max_size || n > l.max_chunks || ct.ChunkSize > l.max_chunk_size) return false;
  int64_t before_last = 0;
  if (__builtin_mul_overflow(n - 1, ct.ChunkSize, &before_last)) return false;
  int64_t last = ct.Size - before_last;
  return last >= 0 && last <= l.max_chunk_size;
}

// After a restart: every chunk whose stored bytes hash (XXH3-64) to its etag counts as
// received.
void Recheck(UploadTask& t) {
  auto buf = core::utils::CopyBufferPool::Instance().Get();
  std::span<char> span(reinterpret_cast<char*>(buf->data()), buf->size());
  for (const auto& c : t.ct.Chunks) {
    if (c.Etag.empty()) continue;
    int64_t len = t.ChunkLen(c.Index), off = c.Index * t.ct.ChunkSize, done = 0;
    auto h = utils::NewXXH3_64();
    while (done < len) {
      auto want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(span.size())));
      auto n = t.destFile->ReadAt(span.first(want), off + done);
      if (!n || *n == 0) break;
      h->Write(std::string_view(span.data(), *n));
      done += static_cast<int64_t>(*n);
    }
    if (done == len && h->HexDigest() == utils::Lower(c.Etag)) t.finishChunks[c.Index] = h->HexDigest();
  }
  core::utils::CopyBufferPool::Instance().Put(std::move(buf));
}

// The digest kind a "hash" text names, as NewChunkHasher reads it.
std::string KindOf(std::string_view hash) {
  if (hash == "md5" || hash == "crc32") return std::string(hash);
  return "xxh3";
}

// Takes in the chunks that follow the digest so far, as long as they are stored, and
// waits for the next one while chunks are still on their way, so that the digest keeps
// pace with the upload; ends at a missing chunk once no chunk is in flight, at the
// session's end, or when a chunk taken in is written again. Runs on a thread of its own.
void Fold(const std::shared_ptr<UploadTask>& t) {
  // A buffer of its own: the thread may still run while the process ends.
  constexpr size_t kFoldBuffer = 256 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kFoldBuffer);
  std::span<char> span(buf.get(), kFoldBuffer);
  std::unique_lock lk(T().mu);
  while (!t->ended && !t->fold_broken && t->fold_next < t->Chunks()) {
    if (t->finishChunks[t->fold_next].empty()) {
      // Every chunk in flight ends by its upload's own end (which wakes this wait).
      if (t->inflight == 0 || t->stop.stop_requested()) break;
      t->fold_cv.wait(lk);
      continue;
    }
    const int64_t idx = t->fold_next;
    t->fold_cur = idx;
    lk.unlock();
    const int64_t len = t->ChunkLen(idx), off = idx * t->ct.ChunkSize;
    int64_t done = 0;
    while (done < len && !t->stop.stop_requested()) {
      auto want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(span.size())));
      auto n = t->destFile->ReadAt(span.first(want), off + done);
      if (!n || *n == 0) break;
      t->fold_hash->Write(std::string_view(span.data(), *n));
      done += static_cast<int64_t>(*n);
    }
    lk.lock();
    t->fold_cur = -1;
    if (done != len) t->fold_broken = true;
    if (t->fold_broken) break;
    ++t->fold_next;
  }
  t->folding = false;
  t->fold_cv.notify_all();
}

// After a chunk of `kind` was stored: whether a folder should start now. Caller holds
// the table's mutex and then starts Fold when told so.
void FoldKindLocked(UploadTask& t, const std::string& kind) {
  if (!t.fold_kind.empty()) return;
  t.fold_kind = T().last_whole_kind.empty() ? kind : T().last_whole_kind;
  t.fold_hash = utils::NewChunkHasher(t.fold_kind);
}
bool FoldDueLocked(UploadTask& t, const std::string& kind) {
  if (t.fold_broken || t.ended) return false;
  FoldKindLocked(t, kind);
  if (t.folding || t.fold_next >= t.Chunks() || t.finishChunks[t.fold_next].empty()) return false;
  t.folding = true;
  return true;
}

// The chunk that comes next for the whole-file digest, while no folder runs, is
// taken into it as its bytes pass: the upload holds the digest (folding) until
// EndPassingFold. Caller holds the table's mutex.
bool StartPassingFoldLocked(UploadTask& t, int64_t index, const std::string& kind) {
  if (t.fold_broken || t.ended || t.folding || t.fold_next != index) return false;
  FoldKindLocked(t, kind);
  t.folding = true;
  t.fold_cur = index;
  return true;
}
// A chunk that failed leaves a digest that took in bytes the file no longer holds.
void EndPassingFoldLocked(UploadTask& t, bool stored) {
  t.fold_cur = -1;
  if (stored) ++t.fold_next;
  else t.fold_broken = true;
  t.folding = false;
  t.fold_cv.notify_all();
}

// Writes one chunk's body at its place and checks its length and hash; `fold`, when
// given, takes in the same bytes.
Status DoCopy(web::Context& ctx, UploadTask& t, int64_t index, int64_t length, const std::string& etag,
              std::string_view kind, utils::Hasher* fold, std::string& hash_out) {
  int64_t off = index * t.ct.ChunkSize, written = 0;
  auto h = utils::NewChunkHasher(kind);
  // Never past the declared length, whatever the body holds.
  web::BodySink sink;
  sink.limit = static_cast<uint64_t>(length);
  sink.write = [&](std::string_view piece) -> Status {
    h->Write(piece);
    std::unique_lock wl(t.write_mu);
    auto w = t.destFile->WriteAt(piece, off + written);
    wl.unlock();
    if (!w) return std::unexpected(Error("failed to write data to destFile: " + w.error().msg));
    if (static_cast<size_t>(*w) != piece.size()) return std::unexpected(Error("short write to destFile"));
    if (fold) fold->Write(piece);
    written += static_cast<int64_t>(*w);
    return Ok();
  };
  if (auto n = ctx.ReceiveBody(sink); !n) {
    if (ctx.BodyTooLarge()) {
      core::log::Debugf("分片大小校验失败: > {}", length);
      return std::unexpected(Error("mismatch"));
    }
    core::log::Debugf("failed to copy chunkFile: {}", n.error().msg);
    return std::unexpected(n.error());
  }
  if (written != length) {
    core::log::Debugf("分片大小校验失败: {} != {}", written, length);
    return std::unexpected(Error("mismatch"));
  }
  std::string got = h->HexDigest();
  if (got != etag) {
    core::log::Debugf("分片校验失败: {} != {}", got, etag);
    return std::unexpected(Error("mismatch"));
  }
  hash_out = std::move(got);
  return Ok();
}

}  // namespace

void SetChunkLimits(ChunkLimits l) {
  std::lock_guard lk(T().mu);
  T().limits = l;
}
ChunkLimits GetChunkLimits() {
  std::lock_guard lk(T().mu);
  return T().limits;
}
void SetClock(std::function<int64_t()> now_ms) {
  std::lock_guard lk(T().mu);
  T().clock = std::move(now_ms);
}
int64_t FoldedChunks(std::string_view id) {
  std::lock_guard lk(T().mu);
  auto it = T().tasks.find(id);
  if (it == T().tasks.end() || it->second->fold_broken || it->second->folding) return -1;
  return it->second->fold_next;
}
bool IsLive(std::string_view id) {
  int64_t now = Now();
  std::lock_guard lk(T().mu);
  SweepLocked(now);
  return T().tasks.contains(id);
}
void ResetForTest() {
  std::lock_guard lk(T().mu);
  for (auto& [id, t] : T().tasks) {
    t->ended = true;
    t->stop.request_stop();
  }
  T().tasks.clear();
  T().last_whole_kind.clear();
}

void CleanExpiredChunks() { vfs::CleanExpiredChunks(Now(), [](std::string_view id) { return IsLive(id); }); }

void Start(web::Context& ctx) {
  auto owner = osentity::NewUserGroupNamespaceFromContext(ctx);
  std::string owner_key = configs::OwnerKey(owner);
  fs::ChunkTask ct;
  auto body = ctx.ReadJSON();
  if (!body || !body->is_object()) return Reply(ctx, 200, codes::kParamErr, keys::kParamErr);
  try {
    ct = body->get<fs::ChunkTask>();
  } catch (const std::exception&) {
    return Reply(ctx, 200, codes::kParamErr, keys::kParamErr);
  }
  if (!ct.Validate() || !WithinLimits(ct, GetChunkLimits())) return Reply(ctx, 200, codes::kParamErr, keys::kParamErr);

  auto task = std::make_shared<UploadTask>();
  task->UGN = owner;
  task->owner_key = owner_key;
  auto parsed = ufi::NewUFIFromSerialize(ct.Ufi);
  if (!parsed || parsed->FullPath == "/") {
    core::log::Debugf("chunk start: bad ufi {}", ct.Ufi);
    return Reply(ctx, 200, codes::kFail, keys::kParamErr);
  }
  task->ufi = *parsed;
  std::sort(ct.Chunks.begin(), ct.Chunks.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  int64_t now = Now();
  task->expireAt = now + (ct.ExpireTime > 0 ? ct.ExpireTime * 1000 : kDefaultLifetimeMs);
  ct.ExpireTime = 0;
  task->TaskUUID = SessionId(owner_key, ct);
  for (const auto& c : ct.Chunks) task->finishChunks[c.Index] = "";
  task->ct = std::move(ct);

  auto mount = vfs::LoadFromUFISerialize(owner, task->ct.Ufi);
  if (!mount) {
    core::log::Debugf("chunk start: {}", mount.error().msg);
    return Reply(ctx, 200, codes::kFail, keys::kParamErr);
  }
  task->vfs = *mount;
  task->cache = vfs::IsChunkCacheType(task->vfs->Configs().StorageType);
  if (task->cache) {
    // A live session of this description answers as it is.
    {
      std::lock_guard lk(T().mu);
      if (auto live = FindLocked(task->TaskUUID, owner_key, now)) return ctx.JSON(200, nlohmann::json{
          {"code", codes::kSuccess}, {"data", RespLocked(*live)}, {"msg", "ok"}});
    }
    auto file = vfs::GetTaskUUIDCache(task->vfs->Backend(), task->TaskUUID, task->expireAt, task->ct.Size);
    if (!file) {
      core::log::Debugf("chunk start: cache file: {}", file.error().msg);
      return Reply(ctx, 200, codes::kFail, keys::kParamErr);
    }
    task->tempfile = file->path;
    task->destFile = std::move(file->file);
    if (!file->created) Recheck(*task);
  } else {
    auto id = vfs::StartChunker(*task->vfs, task->ct);
    if (!id) {
      // A mount that neither holds cache files nor takes chunks itself has no place
      // for them.
      core::log::Debugf("chunk start: {}", id.error().msg);
      return Reply(ctx, 200, codes::kFail, keys::kParamErr);
    }
    task->TaskUUID = *id;
    task->ct.UUID = *id;
  }

  nlohmann::json resp;
  {
    std::lock_guard lk(T().mu);
    auto [it, stored] = T().tasks.try_emplace(task->TaskUUID, task);
    // Of two starts of one id the first stored answers; the other is dropped with its
    // file handle.
    resp = RespLocked(*it->second);
  }
  ctx.JSON(200, nlohmann::json{{"code", codes::kSuccess}, {"data", resp}, {"msg", "ok"}});
}

void Upload(web::Context& ctx) {
  std::string etag = utils::Lower(ctx.Query("etag"));
  if (etag.empty()) return ctx.Empty(400);
  std::string id = ctx.Query("taskUUID");
  std::string owner_key = configs::OwnerKey(osentity::NewUserGroupNamespaceFromContext(ctx));
  int64_t now = Now();
  TaskPtr task;
  {
    std::lock_guard lk(T().mu);
    task = FindLocked(id, owner_key, now);
  }
  if (!task) {
    core::log::Debugf("任务不存在: {}", id);
    return ctx.Empty(503);
  }
  std::string index_text = ctx.Query("index");
  auto index = index_text.empty() ? std::optional<int64_t>(0) : ParseInt(index_text);
  if (!index || *index < 0 || *index >= task->Chunks()) return ctx.Empty(400);
  auto length = ParseInt(ctx.Header("Content-Length"));
  if (!length || *length < 0) return ctx.Empty(400);

  if (!task->cache) {
    auto r = vfs::UploadChunk(*task->vfs, task->stop.get_token(), task->ct, fs::Chunk{*index, etag}, ctx);
    return ctx.Empty(r ? 200 : 400);
  }
  if (*length != task->ChunkLen(*index)) {
    core::log::Debugf("分片检验失败: {} != {}", *length, task->ChunkLen(*index));
    return ctx.Empty(422);
  }
  bool passing = false;
  {
    std::lock_guard lk(T().mu);
    if (task->finishChunks[*index] == etag) return ctx.Empty(200);
    if (task->ended) return ctx.Empty(503);
    ++task->inflight;
    // Its bytes are about to change: missing until this copy is checked.
    task->finishChunks[*index] = "";
    if (*index < task->fold_next || *index == task->fold_cur) task->fold_broken = true;
    passing = StartPassingFoldLocked(*task, *index, KindOf(ctx.Query("hash")));
  }
  std::string hash;
  auto r = DoCopy(ctx, *task, *index, *length, etag, ctx.Query("hash"), passing ? task->fold_hash.get() : nullptr,
                  hash);
  bool fold = false;
  {
    std::lock_guard lk(T().mu);
    --task->inflight;
    task->fold_cv.notify_all();  // a folder waiting for this chunk
    if (passing) EndPassingFoldLocked(*task, r && !task->ended);
    if (r && !task->ended) {
      task->finishChunks[*index] = hash;
      fold = FoldDueLocked(*task, KindOf(ctx.Query("hash")));
    }
  }
  if (fold) concurrent::SafeGo([task] { Fold(task); });
  ctx.Empty(r ? 200 : 422);
}

void Concat(web::Context& ctx) {
  auto owner = osentity::NewUserGroupNamespaceFromContext(ctx);
  std::string id = ctx.Query("taskUUID");
  int64_t now = Now();
  TaskPtr task;
  {
    std::lock_guard lk(T().mu);
    task = FindLocked(id, configs::OwnerKey(owner), now);
    // No live session of the caller's: a client mistake, answered as one.
    if (!task) return Reply(ctx, 200, codes::kParamErr, keys::kParamErr);
    // Only a complete session is joined; otherwise it stays live for the rest.
    if (task->cache && (task->inflight > 0 || !LackLocked(*task).empty()))
      return Reply(ctx, 200, codes::kFail, kKeyFileWriteErr);
    task->ended = true;
    T().tasks.erase(task->TaskUUID);
  }
  {
    // A folder stops after its chunk; what it took in stays usable.
    std::unique_lock lk(T().mu);
    task->fold_cv.wait(lk, [&] { return !task->folding; });
    if (!ctx.Query("etag").empty()) T().last_whole_kind = KindOf(ctx.Query("hash"));
  }
  if (!task->cache) {
    auto r = vfs::ConcatChunks(*task->vfs, task->stop.get_token(), task->ct);
    return r ? OkNull(ctx) : Reply(ctx, 200, codes::kFail, keys::kParamErr);
  }
  fs::FS* b = task->vfs->Backend();
  auto finish = [&] {
    (void)task->destFile->Close();
    task->destFile.reset();
    vfs::RemoveTaskUUIDCache(b, task->TaskUUID);
  };
  // The file goes to the disk while the rest of its digest is taken.
  auto synced = std::async(std::launch::async, [&task] { return task->destFile->Sync(); });
  std::string etag = utils::Lower(ctx.Query("etag"));
  if (!etag.empty()) {
    // The digest kept up during the upload when it is of this kind; the rest of the
    // file (or all of it) is read now.
    std::unique_ptr<utils::Hasher> h;
    int64_t from = 0;
    if (!task->fold_broken && task->fold_hash && task->fold_kind == KindOf(ctx.Query("hash"))) {
      h = std::move(task->fold_hash);
      from = std::min(task->fold_next * task->ct.ChunkSize, task->ct.Size);
    } else {
      h = utils::NewChunkHasher(ctx.Query("hash"));
    }
    auto buf = core::utils::CopyBufferPool::Instance().Get();
    std::span<char> span(reinterpret_cast<char*>(buf->data()), buf->size());
    for (int64_t off = from;;) {
      auto n = task->destFile->ReadAt(span, off);
      if (!n || *n == 0) break;
      h->Write(std::string_view(span.data(), *n));
      off += static_cast<int64_t>(*n);
    }
    core::utils::CopyBufferPool::Instance().Put(std::move(buf));
    if (std::string got = h->HexDigest(); got != etag) {
      core::log::Warnf("全文件检验失败: {} != {}", got, etag);
      (void)synced.get();
      finish();
      return Reply(ctx, 422, codes::kFail, kKeyFileWriteErr);
    }
  }
  Status r = synced.get();
  if (r) r = b->MkdirAll(ufi::DirFromUFI(task->ufi).FullPath, kDirMode);
  if (r) r = b->Rename(task->tempfile, task->ufi.FullPath);
  finish();
  if (!r) {
    core::log::Errorf("Concat err: {}", r.error().msg);
    return Reply(ctx, 200, codes::kFail, kKeyFileWriteErr);
  }
  vfs::TriggerRefreshTimer(task->UGN, {ufi::DirFromUFI(task->ufi)});
  OkNull(ctx);
}

void Abort(web::Context& ctx) {
  auto owner = osentity::NewUserGroupNamespaceFromContext(ctx);
  std::string owner_key = configs::OwnerKey(owner);
  std::string id = ctx.Query("taskUUID");
  int64_t now = Now();
  TaskPtr task;
  bool someone_elses = false;
  {
    std::lock_guard lk(T().mu);
    task = FindLocked(id, owner_key, now);
    if (task) {
      task->ended = true;
      T().tasks.erase(task->TaskUUID);
    } else {
      someone_elses = T().tasks.contains(id);
    }
  }
  if (task) {
    task->stop.request_stop();
    if (!task->cache) {
      auto r = vfs::AbortChunker(*task->vfs, task->ct);
      return r ? OkNull(ctx) : Reply(ctx, 200, codes::kFail, keys::kParamErr);
    }
    // The file closes with the last reference; its name goes now.
    vfs::RemoveTaskUUIDCache(task->vfs->Backend(), task->TaskUUID);
    return OkNull(ctx);
  }
  std::string ufi_text = ctx.Query("ufi");
  if (ufi_text.empty()) return Reply(ctx, 200, codes::kParamErr, keys::kParamErr);
  auto mount = vfs::LoadFromUFISerialize(owner, ufi_text);
  if (!mount) return Reply(ctx, 200, codes::kParamErr, keys::kParamErr);
  // The file of another space's live session (on a shared device) stays.
  if (!someone_elses && vfs::IsChunkCacheType((*mount)->Configs().StorageType))
    vfs::RemoveTaskUUIDCache((*mount)->Backend(), id);
  OkNull(ctx);
}

}  // namespace tvl::stratafs::sfschunk
