// Fetches one package through GetDiffZipFile and prints the seconds it took on
// standard error ("seconds=<s>"); the console progress goes to standard output.
//   bench_update_fetch <module> <source version> <file>
// The registry, its CA and the OS service come from the environment
// (REGISTRY_URL_ENV, KUP_CA_FILE, KUP_OS_ADDR).
#include <chrono>
#include <cstdio>

#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvelle/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_update_fetch MODULE VERSION FILE\n");
    return 2;
  }
  tvl::kup::tarvehttp::InitHttpClient();
  auto t0 = std::chrono::steady_clock::now();
  auto st = tvl::kup::tarvelle::GetDiffZipFile({}, argv[1], argv[2], argv[3]);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "error=%s\n", st.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "seconds=%.3f\n", s);
  return 0;
}
