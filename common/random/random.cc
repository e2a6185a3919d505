#include "common/random/random.h"

#include <uuid/uuid.h>

#include <random>

namespace tvl::random {

std::string RandStringRange(int n, int lo, int hi) {
  if (n < 1 || lo < 0 || hi > 61 || lo >= hi) return {};
  // One generator per thread, seeded from the system's entropy: two calls at the same
  // moment do not give the same text.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(lo, hi);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(kAlphabet[static_cast<size_t>(pick(gen))]);
  return out;
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

}  // namespace tvl::random
