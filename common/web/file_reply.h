// A reply whose body is part of a file the handler already has open: the layer sends
// it by itself (sendfile on plain connections, reads on TLS and HTTP/2), so the bytes
// never pass through a handler thread. For servers of confined files (opened beneath
// a root without following links out of it), which cannot hand over a path.
#pragma once

#include <cstdint>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::web {

// Answers with `length` bytes of the open regular file `fd` from `offset`, under
// `status` and the headers already set (Content-Length is the layer's). The layer
// keeps a duplicate of `fd`, so the caller may close its own at once. Fails, and
// chooses no reply, when the descriptor cannot be duplicated. Call from a handler.
Status SendOpenFile(Context& ctx, int status, int fd, uint64_t offset, uint64_t length);

}  // namespace tvl::web
