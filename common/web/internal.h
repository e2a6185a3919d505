// Internal state of a context shared by the router and the server (not for handlers).
#pragma once

#include <string>

#include "common/web/context.h"
#include "common/web/proxy.h"
#include "common/web/websocket.h"

namespace tvl::web {

struct Context::Internal {
  BodyKind kind = BodyKind::kBuffer;
  // kFile
  std::string file_path;
  FileOptions file_opts;
  // kStream
  StreamProducer producer;
  // kWebSocket
  WebSocketHandlers ws;
  // kTakeover: raw relay of a websocket upgrade
  WebSocketUpstream upstream;
  // The crash recovery already answered; nothing else may change the reply.
  bool recovered = false;
};

// Percent-decoding of a path ("+" kept) or a query component ("+" = space).
std::string PercentDecode(std::string_view s, bool plus_is_space);
// Content type for a file name's extension; "application/octet-stream" when unknown.
std::string MimeByName(std::string_view name);

}  // namespace tvl::web
