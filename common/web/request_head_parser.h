// A one-pass parser of the plain request heads that make up nearly all traffic
// (internal; used by RequestParser in server_core.h).
//
// It takes a head only when it can judge it exactly as Beast's request parser
// would, and only a head that carries no body: a token method, a target of the
// characters Beast accepts, "HTTP/1.0" or "HTTP/1.1", fields with token names and
// values of visible characters, obs-text, SP and HTAB, no folded line, no
// Content-Length, Transfer-Encoding, Upgrade or Proxy-Connection field, and each
// Connection field a single token. Anything else is left to Beast on the same
// bytes, so that Beast's answer (its errors, its body framing, its limits) stays
// the answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvl::web {

struct RequestHead;

// The Connection tokens of a head the fast parser took, as Beast's flags keep them.
enum ConnectionTokens : uint8_t {
  kConnectionClose = 1,
  kConnectionKeepAlive = 2,
  kConnectionUpgrade = 4,
};

// Parses the head at the start of p[0, n) into head when the bytes hold it whole
// within limit bytes (its blank line included) and it is one this parser takes.
// Returns the head's length, the bytes after it untouched (a pipelined request);
// tokens gets the ConnectionTokens its Connection fields named. Returns 0 when it
// leaves the head to Beast (incomplete, past the limit, or any doubt); head is
// then cleared.
size_t ParseSimpleRequestHead(const char* p, size_t n, size_t limit, RequestHead& head, uint8_t& tokens);

}  // namespace tvl::web
