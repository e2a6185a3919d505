// A logged-in websocket client of the push hub through the core's relay, for the
// program tests.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "common/web/tests/test_util.h"

namespace tvl::core::tvlcore::testutil {

// The push channel of the login (`token`, `device`) through the core on `core_port`,
// past its "connected" greeting; -1 with the reason in `why` when it is not made. Reads
// on it wait at most 30 s.
inline int OpenPushChannel(int core_port, const std::string& token, const std::string& device, std::string* why) {
  int fd = web::testing::Dial(core_port);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto head = web::testing::WsHandshake(fd, "/tvl/ws?token=" + token + "&deviceId=" + device);
  if (web::testing::StatusOf(head) != 101) {
    *why = head;
    ::close(fd);
    return -1;
  }
  auto hello = web::testing::WsRecv(fd);
  if (hello.payload != "connected") {
    *why = "first frame: " + hello.payload;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tvl::core::tvlcore::testutil
