// One streamed transfer through the core server's shared REST client, timed; prints
// "seconds=<s>" on standard error.
//   bench_cloud_rest get URL FILE    the body of URL pulled in 1 MiB reads into FILE
//   bench_cloud_rest put URL FILE    FILE sent as the body of a PUT (its length known)
// Trust comes from the settings (TVL_REGISTRY_CA_FILE), as in the core server.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal/tarvehttp/rest.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "put") != 0)) {
    std::fprintf(stderr, "usage: bench_cloud_rest get|put URL FILE\n");
    return 2;
  }
  using namespace tvl::core::tarvehttp;
  const bool get = std::strcmp(argv[1], "get") == 0;
  const RestClient& rest = Rest();
  auto t0 = std::chrono::steady_clock::now();
  if (get) {
    FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) return 1;
    auto body = rest.Open({.url = argv[2]});
    if (!body) {
      std::fprintf(stderr, "error=%s\n", body.error().msg.c_str());
      return 1;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = (*body)->Read(buf);
      if (!n) {
        std::fprintf(stderr, "error=%s\n", n.error().msg.c_str());
        return 1;
      }
      if (*n == 0) break;
      if (std::fwrite(buf.data(), 1, *n, out) != *n) return 1;
    }
    std::fclose(out);
    if ((*body)->Status() != 200) return 1;
  } else {
    FILE* in = std::fopen(argv[3], "rb");
    if (in == nullptr) return 1;
    std::fseek(in, 0, SEEK_END);
    tvl::curlhttp::BodySource src;
    src.length = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    src.read = [in](std::span<char> b) -> tvl::Result<size_t> { return std::fread(b.data(), 1, b.size(), in); };
    src.rewind = [in]() -> tvl::Status {
      std::fseek(in, 0, SEEK_SET);
      return tvl::Ok();
    };
    auto r = rest.Do({.method = "PUT", .url = argv[2], .source = src});
    std::fclose(in);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "error=%s\n", r ? ("status " + std::to_string(r->status)).c_str() : r.error().msg.c_str());
      return 1;
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "seconds=%.3f\n", s);
  return 0;
}
