// Files into the drive: the chunked upload of a client and the copy of an open file of
// any storage, both through the provider's three steps (precreate with the blocks'
// MD5 list, every block to the upload server that the locate call names, create).
//
// Every block waits in its own file of the block folder (0700, the file 0600) while
// it is sent, and the file goes when its block is sent or has failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>

#include "common/sutils/escape.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/remote_file.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/internal.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::baidu {

namespace {

// What a chunked upload keeps between its calls (the task's extension slot).
struct ChunkExt {
  // StartChunker stores this struct in the task's Ext and UploadChunk casts it back, so both must
  // name the same type.
  std::string server;  // the upload server of its blocks
};

// Gives the Etags as a JSON array in the order of t.Chunks, or [] without chunks. StartChunker and
// ConcatChunks each build it anew, so the Etags must be set before the start and stay unchanged
// until the end.
std::string BlockList(const fs::ChunkTask& t) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : t.Chunks) list.push_back(c.Etag);
  return list.dump();
}

// One block file, removed when it goes out of scope.
class BlockFile {
 public:
  static Result<BlockFile> Make() {
    const std::string dir = sutils::RootPath(kBlockDir);
    std::error_code ec;
    // The error is not looked at here: if the folder is missing, mkostemp below fails and reports
    // it.
    std::filesystem::create_directories(dir, ec);
    (void)::chmod(dir.c_str(), 0700);
    std::string tmpl = dir + "/tvlXXXXXX";
    // mkostemp writes the chosen name over the X's in tmpl, which is why tmpl is then kept as the
    // path. O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Err(std::string(kErrBlockWrite) + ": " + std::strerror(errno));
    return BlockFile(fd, tmpl);
  }
  // The source is emptied so that just one object closes and unlinks the file. Copy relies on this
  // when it moves a block into the sending thread.
  BlockFile(BlockFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
    o.fd_ = -1;
    o.path_.clear();
  }
  BlockFile& operator=(BlockFile&&) = delete;
  ~BlockFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // write may take less than asked: of 1000 bytes it may take 600, and the next turn sends the
  // other 400. A result of zero counts as a failure, since retrying it could loop forever.
  Status Write(const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Err(std::string(kErrBlockWrite));
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }
  const std::string& Path() const { return path_; }

 private:
  BlockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Fills `buf` from `src` until it is full or the source ends; the count.
Result<size_t> FillBlock(fs::File& src, std::string& buf) {
  size_t got = 0;
  // A single Read may return less than asked, so reads are repeated until the block is full. Copy
  // takes a short count as the end of the source, and its two passes must cut the same blocks.
  while (got < buf.size()) {
    auto n = src.Read(std::span<char>(buf.data() + got, buf.size() - got));
    if (!n) {
      // The end of the source is no failure: the bytes gathered so far are returned, possibly
      // none. Any other error discards them.
      if (fs::IsEOF(n.error())) break;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Lowercase hex, high half of each byte first: 0xAF becomes "af", and the 16 bytes of an MD5
// become 32 characters.
std::string MD5Hex(const char* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

// Each pair is the largest file and the block size for large files. Type 1 gets 10 GiB and 16 MiB,
// type 2 gets 20 GiB and 32 MiB; any other value falls back to the smallest pair, 4 GiB and 4 MiB.
CopyLimits LimitsFor(int64_t vip_type) {
  switch (vip_type) {
    case 1:
      return {int64_t{10} << 30, int64_t{16} << 20};
    case 2:
      return {int64_t{20} << 30, int64_t{32} << 20};
    default:
      return {int64_t{4} << 30, int64_t{4} << 20};
  }
}

// A size of exactly kLargeFile already takes the membership's block.
int64_t BlockSizeFor(int64_t vip_type, int64_t size) {
  return size < kLargeFile ? kSmallBlock : LimitsFor(vip_type).block;
}

// ---- The provider's steps ----------------------------------------------------------

Result<std::string> Baiduyun::Precreate(const std::string& path, int64_t size, const std::string& block_list) {
  auto a = api::Precreate(CurrentTokens().AccessToken, path, size, block_list);
  if (!a) return std::unexpected(a.error());
  if (a->Errno == kErrnoFull) return Err(std::string(kErrNoSpace));
  if (a->Errno == kErrnoBadName) return Err(std::string(kErrBadName));
  // Comes after the two known error numbers, so it catches every other answer that carries no
  // upload id.
  if (a->UploadID.empty()) return Err(std::string(kErrStartUpload));
  return a->UploadID;
}

Result<std::string> Baiduyun::Locate(const std::string& upload_id) {
  const std::string url = netdisk::HostURL(netdisk::kBaiduUploadHost) + "/rest/2.0/pcs/file?method=locateupload" +
                          "&appid=067633&path=1&upload_version=2.0&access_token=" +
                          sutils::QueryEscape(CurrentTokens().AccessToken) +
                          "&uploadid=" + sutils::QueryEscape(upload_id);
  auto rep = core::tarvehttp::Rest().Do({.method = "GET", .url = url});
  if (!rep || !rep->Success()) return Err(std::string(kErrLocate));
  // With exceptions off, a malformed body gives a discarded value. That is not an object, so it
  // ends in kErrLocate like any other unusable answer.
  auto j = nlohmann::json::parse(rep->body, nullptr, false);
  if (!j.is_object() || !j.contains("servers") || !j["servers"].is_array() || j["servers"].empty()) {
    return Err(std::string(kErrLocate));
  }
  const auto& first = j["servers"][0];
  if (!first.is_object() || !first.contains("server") || !first["server"].is_string() ||
      first["server"].get<std::string>().empty()) {
    return Err(std::string(kErrLocate));
  }
  return first["server"].get<std::string>();
}

Status Baiduyun::SendBlock(const std::string& server, const std::string& path, const std::string& upload_id,
                           int64_t seq, const std::string& block_file) {
  if (auto s = api::Superfile2(server, CurrentTokens().AccessToken, seq, path, upload_id, block_file); !s) {
    // The fixed text goes in front of the call's own message, so callers can recognise a block
    // failure by its prefix.
    return Err(std::string(kErrBlockUpload) + s.error().msg);
  }
  return Ok();
}

Status Baiduyun::CreateFile(const std::string& path, int64_t size, const std::string& upload_id,
                            const std::string& block_list) {
  auto no = api::Create(CurrentTokens().AccessToken, path, size, upload_id, block_list);
  if (!no) return std::unexpected(no.error());
  // An answer without an error number counts as 0, which is success. The default branch can
  // therefore read the number directly, because a missing one never gets there.
  switch (no->value_or(0)) {
    case 0:
      return Ok();
    case 10:
      return Err("创建文件失败");
    case 31190:
      return Err("文件不存在");
    case 31355:
      return Err("参数异常");
    case 31365:
      return Err("文件总大小超限");
    case kErrnoFull:
      return Err(std::string(kErrFull));
    case kErrnoExists:
      return Err(std::string(kErrExists));
    case kErrnoBadName:
      return Err(std::string(kErrBadName));
    default:
      return Err("未知错误，错误码：" + std::to_string(**no));
  }
}

// ---- Chunked upload ---------------------------------------------------------------

Result<std::string> Baiduyun::StartChunker(fs::ChunkTask& t) {
  auto u = ufi::NewUFIFromSerialize(t.Ufi);
  if (!u) return std::unexpected(u.error());
  // Checked before the first request, so a file that is too large opens no upload at the provider.
  if (t.Size > kMaxChunkedSize) return Err(std::string(kErrTooLarge));
  auto id = Precreate(u->FullPath, t.Size, BlockList(t));
  if (!id) return std::unexpected(id.error());
  auto server = Locate(*id);
  if (!server) return std::unexpected(server.error());
  t.Ext = ChunkExt{.server = *server};
  // The caller must keep this id as t.UUID: UploadChunk and ConcatChunks send that field as the
  // upload id.
  return *id;
}

Status Baiduyun::UploadChunk(std::stop_token, fs::ChunkTask& t, const fs::Chunk& c, web::Context& body) {
  auto u = ufi::NewUFIFromSerialize(t.Ufi);
  if (!u) return std::unexpected(u.error());
  const auto* ext = std::any_cast<ChunkExt>(&t.Ext);
  // The cast gives null when Ext is empty or holds another type, as when StartChunker has not
  // stored the server yet.
  if (ext == nullptr) return Err(std::string(kErrLocate));
  auto block = BlockFile::Make();
  if (!block) return std::unexpected(block.error());
  // The body goes to the block file as it comes: a chunk is never held whole.
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = body.ReadBody(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto s = block->Write(buf.data(), *n); !s) return s;
  }
  // The block file lives until this call has returned, and the early returns above remove it as
  // well.
  return SendBlock(ext->server, u->FullPath, t.UUID, c.Index, block->Path());
}

// Nothing is joined locally: the provider assembles the blocks from the upload id and the list,
// which must match what StartChunker sent.
Status Baiduyun::ConcatChunks(std::stop_token, fs::ChunkTask& t) {
  auto u = ufi::NewUFIFromSerialize(t.Ufi);
  if (!u) return std::unexpected(u.error());
  return CreateFile(u->FullPath, t.Size, t.UUID, BlockList(t));
}

// ---- Copy -------------------------------------------------------------------------

Result<int64_t> Baiduyun::Copy(fs::File& src, std::string_view dst, std::stop_token stop,
                               const fs::CopyProgress& progress) {
  auto info = src.Stat();
  if (!info) return std::unexpected(info.error());
  if (info->IsDir) return Err(std::string(kErrNotAFile));
  const int64_t size = info->Size;
  const int64_t vip = Account().VipType;
  // Refused before any read or request; a size equal to the limit is accepted.
  if (size > LimitsFor(vip).largest) return Err(std::string(kErrOverLimit));
  const std::string path = sutils::CleanPath(std::string("/") + std::string(dst));
  // The buffer's length is the block size of both passes, capped at the file's size to save
  // memory. A 100-byte file gets 100 bytes, and an empty one gets 1.
  std::string buf(static_cast<size_t>(std::min(BlockSizeFor(vip, size), std::max<int64_t>(size, 1))), '\0');

  // First pass: the MD5 of every block.
  if (auto s = src.Seek(0, 0); !s) return std::unexpected(s.error());
  nlohmann::json list = nlohmann::json::array();
  for (;;) {
    if (stop.stop_requested()) return Err(std::string(curlhttp::kErrCanceled));
    auto got = FillBlock(src, buf);
    if (!got) return std::unexpected(got.error());
    // Reached when the size is an exact multiple of the buffer, or at once for an empty file,
    // whose list stays [].
    if (*got == 0) break;
    list.push_back(MD5Hex(buf.data(), *got));
    if (*got < buf.size()) break;
  }
  // Precreate and CreateFile get this same string, so the two steps cannot disagree about the
  // blocks.
  const std::string blocks = list.dump();
  auto id = Precreate(path, size, blocks);
  if (!id) return std::unexpected(id.error());
  auto server = Locate(*id);
  if (!server) return std::unexpected(server.error());

  // Second pass: the same cut, every block through its own block file; a few blocks
  // travel at once, their progress told in block order.
  if (auto s = src.Seek(0, 0); !s) return std::unexpected(s.error());
  // Counts bytes of blocks that were sent successfully, not bytes read, so it serves both as
  // progress and as the final size check.
  int64_t written = 0;
  std::deque<std::pair<std::future<Status>, int64_t>> inflight;
  // A Status is true while it is Ok, so a true `failed` means that nothing has failed yet. The
  // tests on it below read the opposite way to its name.
  Status failed = Ok();
  // Waits for the oldest block, even if later ones are done: when block 1 finishes before block 0,
  // its bytes are still told after those of block 0. Once something has failed, later results are
  // awaited but not counted, and the first error is kept.
  auto settle = [&] {
    Status s = inflight.front().first.get();
    if (s && failed) {
      written += inflight.front().second;
      if (progress) progress(written);
    } else if (failed) {
      failed = s;
    }
    inflight.pop_front();
  };
  for (int64_t seq = 0; failed; ++seq) {
    // Cancelling starts no further block. Those already travelling are not interrupted, since
    // SendBlock takes no stop token; they are awaited below.
    if (stop.stop_requested()) {
      failed = Err(std::string(curlhttp::kErrCanceled));
      break;
    }
    auto got = FillBlock(src, buf);
    if (!got) {
      failed = std::unexpected(got.error());
      break;
    }
    if (*got == 0) break;
    auto block = BlockFile::Make();
    if (!block) {
      failed = std::unexpected(block.error());
      break;
    }
    // The bytes are in the file before the thread starts, so buf can be refilled while earlier
    // blocks are still being sent.
    if (auto s = block->Write(buf.data(), *got); !s) {
      failed = s;
      break;
    }
    // Keeps the drive alive while the thread uses it. This needs the drive to be owned by a
    // shared_ptr; otherwise shared_from_this throws.
    auto self = shared_from_this();
    // launch::async starts the send right away instead of leaving it until get. The thread owns
    // copies of the strings and the block file itself, so nothing it uses depends on this loop's
    // variables.
    inflight.emplace_back(std::async(std::launch::async,
                                     [self, server = *server, path, id = *id, seq, b = std::move(*block)] {
                                       return self->SendBlock(server, path, id, seq, b.Path());
                                     }),
                          static_cast<int64_t>(*got));
    // Once kBlocksInFlight blocks are waiting, the oldest must finish before another is read. This
    // bounds the threads and the disk space taken by block files.
    if (inflight.size() >= static_cast<size_t>(kBlocksInFlight)) settle();
    if (*got < buf.size()) break;
  }
  while (!inflight.empty()) settle();
  // Returned only after every thread has finished, and before CreateFile, so a failed copy never
  // asks the provider to create the file.
  if (!failed) return std::unexpected(failed.error());
  // Catches a source whose length no longer matches Stat: if that said 100 bytes and the second
  // pass sent 60, the copy ends here.
  if (written != size) return Err(std::string(fs::kErrStreamEnded));
  if (auto s = CreateFile(path, size, *id, blocks); !s) return std::unexpected(s.error());
  return size;
}

}  // namespace tvl::stratafs::baidu
