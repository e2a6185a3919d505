// The WebDAV protocol handler of one share (classes 1 and 2): OPTIONS, PROPFIND with
// depth 0 and 1, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY, MOVE, LOCK and
// UNLOCK with the If header, over the share's file system, its lock system and its
// dead properties.
//
// Request bodies of PROPFIND, PROPPATCH and LOCK are read up to kMaxXMLBody (413
// above); PUT bodies are streamed into the file. File operations run inside a blocking
// section: the handler is called inline on the server's I/O threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/web/context.h"
#include "core/modules/tvlwebdav/davfs.h"
#include "core/modules/tvlwebdav/locks.h"
#include "core/modules/tvlwebdav/props.h"

namespace tvl::tvlwebdav {

class DavHandler {
 public:
  static constexpr size_t kMaxXMLBody = 1u << 20;

  // `prefix` is the URL path of the share's root ("/webdav/<id>").
  DavHandler(std::string prefix, std::shared_ptr<WebdavFS> fs, std::shared_ptr<LockSystem> locks);

  // Answers the request.
  void Serve(web::Context& ctx, std::string_view path);

  LockSystem& Locks() { return *locks_; }

 private:
  struct Req;
  void Options(Req& r);
  void Get(Req& r);
  void Put(Req& r);
  void Mkcol(Req& r);
  void Delete(Req& r);
  void CopyMove(Req& r, bool move);
  void Propfind(Req& r);
  void Proppatch(Req& r);
  void LockReq(Req& r);
  void Unlock(Req& r);

  std::string prefix_;
  std::shared_ptr<WebdavFS> fs_;
  std::shared_ptr<LockSystem> locks_;
  PropStore props_;
};

// Percent-encodes every path byte other than the unreserved characters and "/".
std::string EscapePath(std::string_view path);

}  // namespace tvl::tvlwebdav
