// Large JSON request bodies sent to a listing route of a running `tarvelleos`: what
// the memory test and the memory benchmark of the OS service share.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/cmd/tests/test_util.h"

namespace tvl::cmd::testutil {

// A listing request for the root folder padded to about `size` bytes; cut short of
// its closing brace when `malformed`.
inline std::string PaddedListing(size_t size, bool malformed) {
  std::string body = R"({"parentPath":"/","page":1,"pageSize":10,"pad":")";
  body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'x');
  body += malformed ? "\"" : "\"}";
  return body;
}

// `clients` clients at once, each sending `rounds` bodies of `size` bytes to
// "/os/fs/file/infos" of the program on `port` as `headers`' user, one connection a
// body, every second round malformed. The number of replies that were an envelope.
inline int SendLargeListings(int port, const std::string& headers, int clients, int rounds, size_t size) {
  const std::string good = PaddedListing(size, false);
  const std::string bad = PaddedListing(size, true);
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        if (!Code(Json(Request(port, "POST", "/os/fs/file/infos", headers, r % 2 ? bad : good))).empty()) ++answered;
      }
    });
  }
  for (auto& t : ts) t.join();
  return answered.load();
}

}  // namespace tvl::cmd::testutil
