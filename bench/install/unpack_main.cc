// Verifies and unpacks one update package through the install pipeline's archive
// step and prints the seconds it took on standard error ("seconds=<s>").
//   bench_install_unpack <package.zip> <index.json> <target folder>
// index.json is the registry's index written by the package script: the first
// release's module hashes make the checksum table.
#include <chrono>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tarveapt/install/archive.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_install_unpack PACKAGE INDEX TARGET\n");
    return 2;
  }
  nlohmann::json index = nlohmann::json::parse(std::ifstream(argv[2]));
  tvl::kup::install::Checksums sums;
  for (const auto& m : index["releases"][0]["diff"]["requires"]) {
    sums[std::to_string(m["moduleId"].get<long long>()) + ".tar.gz"] = m["hash"].get<std::string>();
  }
  auto t0 = std::chrono::steady_clock::now();
  auto st = tvl::kup::install::unzipTarGz(sums, argv[1], argv[3]);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "error=%s\n", st.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "seconds=%.3f\n", s);
  return 0;
}
