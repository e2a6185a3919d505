// natsasync_publish URL CONSUMER EVENT JSON [COUNT] [APP]: publishes COUNT events
// (default 1) through the async bus from a process of its own, then exits 0; exits 1
// with the error on standard error. Used by the bus's cross-process tests.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/natsasync/async.h"
#include "common/natsasync/conn.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: natsasync_publish URL CONSUMER EVENT JSON [COUNT] [APP]\n");
    return 2;
  }
  auto conn = tvl::natsasync::Connect(argv[1], std::chrono::seconds(5));
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().msg.c_str());
    return 1;
  }
  auto bus = tvl::natsasync::AsyncHandler::Create(conn->get());
  if (!bus) return 1;
  const int count = argc > 5 ? std::atoi(argv[5]) : 1;
  std::vector<std::string> args;
  if (argc > 6) args.push_back(argv[6]);
  for (int i = 0; i < count; ++i) {
    auto st = (*bus)->PublishAsyncEventRaw(argv[2], argv[3], argv[4], args);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().msg.c_str());
      return 1;
    }
  }
  return 0;
}
