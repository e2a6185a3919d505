// Files into the drive: the chunked upload of a client and the copy of an open file of
// any storage, both through the provider's multipart upload (a create call announcing
// the parts, one PUT a part to its link, a complete call).
#include <charconv>
#include <cstring>

#include "common/sutils/path.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/internal.h"

namespace tvl::stratafs::alipan {

namespace {

using core::tarvehttp::RestReply;

// What a chunked upload keeps between its calls (the task's extension slot).
struct ChunkExt {
  // Part numbers start at 1, one above the index of the chunk.
  std::map<int64_t, std::string> parts;  // part number -> upload link
  UploadFileInfoResp created;
};

// PUTs `src` (of `length` bytes) to a part's link: no token, no JSON. Only 200 counts.
Status PutPart(const std::string& url, curlhttp::BodySource src, std::stop_token stop) {
  core::tarvehttp::RestRequest r{.method = "PUT", .url = url};
  r.source = std::move(src);
  r.content_type = "application/octet-stream";
  auto rep = core::tarvehttp::Rest().Do(r, stop);
  if (!rep) return Err(std::string(kErrUpload) + ": " + rep.error().msg);
  if (rep->status != 200) return Err(std::string(kErrUpload) + ": " + std::to_string(rep->status));
  return Ok();
}

// Splits a path into parent and name: "in/big.bin" gives "/in" and "big.bin", "/a" gives "/" and
// "a". The root gives an empty name, which the callers take as a path that cannot be uploaded to.
std::pair<std::string, std::string> Split(std::string_view path) {
  std::string p = sutils::CleanPath(std::string("/") + std::string(path));
  auto slash = p.rfind('/');
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

Result<UploadFileInfoResp> Alipan::CreateFile(UploadFileInfoReq req) {
  // Drive, type and name mode are set here for both kinds of upload; the caller supplies folder,
  // name, size, times and parts. With "refuse" the provider is asked not to create a file over a
  // name that is taken.
  req.DriveID = DefaultDriveID();
  req.Type = "file";
  req.CheckNameMode = "refuse";
  UploadFileInfoResp resp;
  if (auto s = Call("POST", "/adrive/v1.0/openFile/create", jsonrec::ToJson(req), resp, kErrCreateFile); !s) {
    return std::unexpected(s.error());
  }
  // A file with bytes needs its part links; an empty one is completed without any.
  if (resp.UploadID.empty() || resp.FileID.empty() || (req.Size > 0 && resp.PartInfoList.empty())) {
    return Err(std::string(kErrCreateFile));
  }
  return resp;
}

Status Alipan::Complete(const std::string& file_id, const std::string& upload_id, CompleteFileInfoResp* out) {
  CompleteFileInfoResp resp;
  if (auto s = Call("POST", "/adrive/v1.0/openFile/complete",
                    {{"drive_id", DefaultDriveID()}, {"file_id", file_id}, {"upload_id", upload_id}}, resp,
                    kErrComplete);
      !s) {
    return s;
  }
  // An answer without a file ID counts as a failure even when the call itself went through. `out`
  // may be null when the caller has no use for the answer.
  if (resp.FileID.empty()) return Err(std::string(kErrComplete));
  if (out) *out = std::move(resp);
  return Ok();
}

// ---- Chunked upload ---------------------------------------------------------------

Result<std::string> Alipan::StartChunker(fs::ChunkTask& t) {
  // Announces all chunks as parts in one create call and keeps the links in t.Ext for UploadChunk.
  // The returned upload ID must stand in t.UUID by the time ConcatChunks runs, since that is where
  // it reads it from.
  auto u = ufi::NewUFIFromSerialize(t.Ufi);
  if (!u) return std::unexpected(u.error());
  auto [parent, name] = Split(u->FullPath);
  if (name.empty()) return Err(std::string(kErrUploadPath));
  auto folder = FolderID(parent);
  if (!folder || folder->empty()) return Err(std::string(kErrUploadPath));
  // Sorted in a copy, so the task keeps its own order. Chunks with the indexes 2, 0, 1 are
  // announced as the parts 1, 2, 3.
  std::vector<fs::Chunk> chunks = t.Chunks;
  std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  UploadFileInfoReq req;
  req.ParentFileID = *folder;
  req.Name = name;
  for (const auto& c : chunks) req.PartInfoList.push_back({c.Index + 1});
  req.Size = t.Size;
  const int64_t now = fs::NowMillis();
  // The time of this call stands for both stamps.
  req.LocalCreatedAt = req.LocalModifiedAt = FormatStamp(now);
  auto created = CreateFile(std::move(req));
  if (!created) return std::unexpected(created.error());
  // CreateFile lets a file of size 0 pass without links, but a chunk has nowhere to go without
  // one, so here that is an error.
  if (created->PartInfoList.empty()) return Err(std::string(kErrCreateFile));
  ChunkExt ext;
  // Keyed by part number, so chunks find their link in whatever order they arrive.
  for (const auto& p : created->PartInfoList) ext.parts[p.PartNumber] = p.UploadURL;
  ext.created = *created;
  t.Ext = std::move(ext);
  return created->UploadID;
}

Status Alipan::UploadChunk(std::stop_token stop, fs::ChunkTask& t, const fs::Chunk& c, web::Context& body) {
  // The cast gives null when the slot is empty or holds another type, as for a task that
  // StartChunker has not set up.
  const auto* ext = std::any_cast<ChunkExt>(&t.Ext);
  if (ext == nullptr) return Err(std::string(kErrUpload));
  auto it = ext->parts.find(c.Index + 1);
  if (it == ext->parts.end() || it->second.empty()) return Err(std::string(kErrUpload));
  int64_t length = -1;
  const std::string cl = body.Header("Content-Length");
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
  // The whole header must be a number that is not negative: a missing header, "12x" and "-1" are
  // refused before anything is sent, because the PUT needs its exact length up front.
  if (ec != std::errc() || end != cl.data() + cl.size() || length < 0) return Err(std::string(kErrUpload));
  // The body goes through as it comes: a chunk is never held whole.
  curlhttp::BodySource src{.length = length,
                           .read = [&body](std::span<char> buf) { return body.ReadBody(buf.data(), buf.size()); },
                           .rewind = {}};
  // The source has no rewind, since the client's body can be read only once; `body` is captured by
  // reference and must outlive this call.
  return PutPart(it->second, std::move(src), std::move(stop));
}

Status Alipan::ConcatChunks(std::stop_token, fs::ChunkTask& t) {
  // No bytes are joined on this side: the provider assembles the parts when the complete call
  // names the file and the upload.
  const auto* ext = std::any_cast<ChunkExt>(&t.Ext);
  if (ext == nullptr) return Err(std::string(kErrComplete));
  return Complete(ext->created.FileID, t.UUID, nullptr);
}

// ---- Copy -------------------------------------------------------------------------

Result<int64_t> Alipan::Copy(fs::File& src, std::string_view dst, std::stop_token stop,
                             const fs::CopyProgress& progress) {
  // Sends the file part by part from one reused buffer, so memory stays at one part at most, then
  // completes the upload. The folder of `dst` must exist already; it is not created here.
  auto [parent, name] = Split(dst);
  if (name.empty()) return Err(std::string(kErrUploadPath));
  auto folder = FolderID(parent);
  if (!folder || folder->empty()) {
    // A missing folder, or a file in its place, is reported as a bad upload path; other failures,
    // such as a failed request, keep their own message.
    if (!folder && folder.error().msg != kErrNotFound && folder.error().msg != kErrPathIsFile) {
      return std::unexpected(folder.error());
    }
    return Err(std::string(kErrUploadPath));
  }
  auto info = src.Stat();
  if (!info) return std::unexpected(info.error());
  if (info->IsDir) return Err(std::string(kErrNotAFile));
  const int64_t size = info->Size;
  const int64_t part = PartSize(size);
  UploadFileInfoReq req;
  req.ParentFileID = *folder;
  req.Name = name;
  for (int64_t i = 1; i <= PartCount(size); ++i) req.PartInfoList.push_back({i});
  req.Size = size;
  // A source without a creation time lends its modification time instead.
  req.LocalCreatedAt = FormatStamp(info->Ctime > 0 ? info->Ctime : info->Mtime);
  req.LocalModifiedAt = FormatStamp(info->Mtime);
  auto created = CreateFile(std::move(req));
  if (!created) return std::unexpected(created.error());
  // The handle may have been read before; part 1 has to start at byte 0.
  if (auto s = src.Seek(0, 0); !s) return std::unexpected(s.error());

  // No larger than the file: 77 bytes need a buffer of 77, not of a full part. Size 0 still gets
  // one byte, so that the read below has room to run and meet the end of the file.
  std::string buf(static_cast<size_t>(std::min(part, std::max<int64_t>(size, 1))), '\0');
  int64_t written = 0;
  for (const auto& p : created->PartInfoList) {
    // Looked at before each part; a canceled copy returns without completing the upload.
    if (stop.stop_requested()) return Err(std::string(curlhttp::kErrCanceled));
    if (p.UploadURL.empty()) return Err(std::string(kErrCreateFile));
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the source ends; otherwise a part in the middle could come out short.
    while (got < buf.size()) {
      auto n = src.Read(std::span<char>(buf.data() + got, buf.size() - got));
      if (!n) {
        if (fs::IsEOF(n.error())) break;
        return std::unexpected(n.error());
      }
      if (*n == 0) break;
      got += *n;
    }
    // With nothing left to read no part is sent; an empty file goes straight to the complete call.
    if (got == 0) break;
    // The two callbacks below refer to buf, got and sent in this scope, which stay put until
    // PutPart returns.
    size_t sent = 0;
    curlhttp::BodySource body{.length = static_cast<int64_t>(got),
                              .read =
                                  [&](std::span<char> out) -> Result<size_t> {
                                    size_t k = std::min(out.size(), got - sent);
                                    std::memcpy(out.data(), buf.data() + sent, k);
                                    sent += k;
                                    return k;
                                  },
                              .rewind =
                                  [&]() -> Status {
                                    // The part still lies in the buffer, so it can be sent again
                                    // from its start without touching the source.
                                    sent = 0;
                                    return Ok();
                                  }};
    if (auto s = PutPart(p.UploadURL, std::move(body), stop); !s) return std::unexpected(s.error());
    // Counted after the provider has accepted the part, so the progress never runs ahead of what
    // has arrived.
    written += static_cast<int64_t>(got);
    if (progress) progress(written);
  }
  CompleteFileInfoResp done;
  if (auto s = Complete(created->FileID, created->UploadID, &done); !s) return std::unexpected(s.error());
  // The size is the one the provider reports for the finished file, not the count kept here.
  return done.Size;
}

}  // namespace tvl::stratafs::alipan
