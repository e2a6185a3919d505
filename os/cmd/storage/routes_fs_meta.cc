// File metadata routes: answered from the space's metadata tables.
#include <chrono>
#include <string>

#include <spdlog/spdlog.h>

#include "common/jsonrec/jsonrec.h"
#include "common/restjson/restjson.h"
#include "os/cmd/storage/routes_fs.h"

namespace tvl::storageroutes {

namespace {

using namespace detail;

// Expects an array already checked to hold unsigned numbers, as ReadInodes does before calling;
// the conversion here does not check the sign.
std::vector<uint64_t> InodeList(const nlohmann::json& j) {
  std::vector<uint64_t> out;
  for (const auto& v : j) out.push_back(v.get<uint64_t>());
  return out;
}

// A JSON list of inode numbers, or the decoder's error.
Result<std::vector<uint64_t>> ReadInodes(web::Context& ctx) {
  auto body = ctx.BodyView();
  if (!body) return std::unexpected(body.error());
  try {
    auto j = nlohmann::json::parse(*body);
    // Valid JSON of another shape, such as an object or null, is refused here. An empty array
    // passes and gives an empty list.
    if (!j.is_array()) return std::unexpected(Error("json: cannot unmarshal " + std::string(j.type_name()) + " into a list of inodes"));
    for (const auto& v : j) {
      // The parser stores non-negative integers as unsigned, so -1, 1.5 and integers too large for
      // 64 bits are refused. For [5, -1] the error is "json: cannot unmarshal number into an
      // inode", and no partial list is returned.
      if (!v.is_number_unsigned()) return std::unexpected(Error("json: cannot unmarshal " + std::string(v.type_name()) + " into an inode"));
    }
    return InodeList(j);
  } catch (const std::exception& e) {
    // The parser throws on malformed text; catching it here turns that into an ordinary error for
    // the reply.
    return std::unexpected(Error(e.what()));
  }
}

nlohmann::json Records(const std::vector<osentity::TarveFileBasicInfoV2>& v) {
  // Starts as an array so that no records give [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : v) out.push_back(r);
  return out;
}

}  // namespace

void RegisterFSMetaRoutes(web::RouteGroup& g, Services s) {
  // The handlers capture their own copy of the services, so they do not depend on the caller's
  // object after registration.
  g.POST("/file/infos", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto body = ctx.BodyView();
    if (!body) return Fail(ctx, body.error());
    auto opts = jsonrec::Parse<osentity::FileListOptions>(*body);
    // The decoder's message reaches the client here, whereas the total route below answers a bad
    // body with the plain parameter error.
    if (!opts) return ctx.JSON(200, restjson::ErrorResJsonWithMsg(opts.error().msg));
    if (opts->Streaming) {
      // The session and the options are captured by value, so the writer does not depend on this
      // handler's locals. Status 200 is given before the listing begins, which is why a later
      // failure has to be reported inside the body.
      ctx.Stream(200, "application/json", [session, o = *opts](web::StreamWriter& w) -> Status {
        // Records are gathered and written in chunks of up to 32 KiB: a write per
        // record costs a round to the connection's I/O thread each. A chunk is also
        // written once 20 ms have passed since the last one, so the first records
        // and a slow listing still reach the client promptly.
        bool gone = false;
        std::string chunk;
        auto last = std::chrono::steady_clock::now();
        auto flush = [&]() -> Status {
          // An empty chunk is a success without a write. Once the client is gone, each further
          // call returns an error, which tells the listing to stop.
          if (chunk.empty() || gone) return gone ? Status(::tvl::Err("client gone")) : Status(::tvl::Ok());
          auto st = w.Write(chunk);
          // Cleared whether or not the write succeeded, so a failed chunk is not sent twice.
          chunk.clear();
          last = std::chrono::steady_clock::now();
          if (!st) gone = true;
          return st;
        };
        // Both callbacks refer to locals of this writer, so the sink must not be used after it
        // returns. The first takes one line of output, the second tells the listing whether the
        // client has gone.
        vfs::StreamSink sink{[&](std::string_view line) -> Status {
                               chunk.append(line);
                               // The size is tested after the append, so a chunk can pass the
                               // limit by part of its last line. With lines of 300 bytes, 109 make
                               // 32700 and wait; the 110th makes 33000, above 32768, and triggers
                               // the write. The time is tested when a line arrives, not by a
                               // timer.
                               if (chunk.size() >= 32 * 1024 ||
                                   std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(20)) {
                                 return flush();
                               }
                               return ::tvl::Ok();
                             },
                             [&] { return gone; }};
        auto st = session->StreamGetFileInfos(o, sink);
        // The end of the listing leaves a part-filled chunk behind; without this flush the last
        // records would be lost.
        if (st) (void)flush();
        // When the listing itself failed and the client is still there, the gathered records go
        // first and the error envelope follows as the last line, so the client keeps what was
        // found before the failure.
        if (!st && !gone) {
          (void)flush();
          nlohmann::json env = restjson::ErrorResJsonWithMsg(st.error().msg);
          (void)w.Write(env.dump() + "\n");
        }
        // A failed listing has already been told in the body, so it is not returned as the
        // writer's error.
        return {};
      });
      return;
    }
    auto [total, page] = session->GetFileInfos(*opts);
    // The page and page size repeat the request's values; the total comes from the session.
    nlohmann::json data = {{"page", opts->Page}, {"pageSize", opts->PageSize}, {"total", total}, {"data", Records(page)}};
    Data(ctx, data);
  });

  g.POST("/file/infos/total", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto body = ctx.BodyView();
    if (!body) return ParamErr(ctx);
    auto opts = jsonrec::Parse<osentity::FileListOptions>(*body);
    if (!opts) return ParamErr(ctx);
    Data(ctx, session->CountFileInfos(*opts));
  });

  g.GET("/file/info/by/inode", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    int64_t inode = QueryInt(ctx, "inode");
    // Zero covers a missing, malformed and out-of-range number alike. Inodes above
    // 9223372036854775807 do not fit QueryInt's signed result and get this answer too.
    if (inode == 0) return ParamErr(ctx);
    auto r = session->GetFileInfoByInode(static_cast<uint64_t>(inode));
    if (!r) return Fail(ctx, r.error());
    Data(ctx, *r);
  });

  g.POST("/file/info/by/path", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    std::string path = ctx.Query("path");
    if (path.empty()) return ParamErr(ctx);
    auto r = session->GetFileInfoByPath(path);
    if (!r) return Fail(ctx, r.error());
    Data(ctx, *r);
  });

  g.POST("/file/infos/by/inodes", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto inodes = ReadInodes(ctx);
    if (!inodes) return ctx.JSON(200, restjson::ErrorResJsonWithMsg(inodes.error().msg));
    auto r = session->GetFileInfosByInodes(*inodes);
    if (!r) return Fail(ctx, r.error());
    Data(ctx, Records(*r));
  });

  g.POST("/file/infos/map/by/inodes", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto inodes = ReadInodes(ctx);
    if (!inodes) return ctx.JSON(200, restjson::ErrorResJsonWithMsg(inodes.error().msg));
    auto r = session->GetFileInfosMapByInodes(*inodes);
    if (!r) return Fail(ctx, r.error());
    nlohmann::json out = nlohmann::json::object();
    // JSON object keys are text, so inode 42 becomes "42". An inode absent from the session's map
    // has no key in the reply, and an empty map gives {}.
    for (const auto& [ino, rec] : *r) out[std::to_string(ino)] = rec;
    Data(ctx, out);
  });

  g.POST("/subdir/filepath/by/dirinode", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    int64_t inode = QueryInt(ctx, "inode");
    if (inode == 0) return ParamErr(ctx);
    auto r = session->GetSubDirFilePathsByDirInode(static_cast<uint64_t>(inode));
    if (!r) return Fail(ctx, r.error());
    Data(ctx, *r);
  });

  g.POST("/inode/exist", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    int64_t inode = QueryInt(ctx, "inode");
    if (inode == 0) return ParamErr(ctx);
    // There is no error branch: the session's answer goes out as data in a success reply, for an
    // unknown inode as well.
    Data(ctx, session->InodeExist(static_cast<uint64_t>(inode)));
  });

  g.POST("/path/to/inode", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    std::string path = ctx.Query("path");
    if (path.empty()) return ParamErr(ctx);
    auto r = session->PathToInode(path);
    if (!r) return Fail(ctx, r.error());
    Data(ctx, *r);
  });

  g.GET("/inode/to/path", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    int64_t inode = QueryInt(ctx, "inode");
    if (inode == 0) return ParamErr(ctx);
    // Path and status come back together; the path is used after the status has been checked.
    auto [path, st] = session->InodeToPath(static_cast<uint64_t>(inode));
    if (!st) return Fail(ctx, st.error());
    Data(ctx, path);
  });
}

}  // namespace tvl::storageroutes
