// Prints WiredAddresses() as JSON on standard output (run by the probe tests inside a
// network namespace of their own).
#include <iostream>

#include "tarveapt/osutils/probes.h"

int main() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : tvl::kup::osutils::WiredAddresses()) out.push_back(nlohmann::json(r));
  std::cout << out.dump() << "\n";
  return 0;
}
