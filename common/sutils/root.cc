#include "common/sutils/root.h"

#include <cstdlib>

namespace tvl::sutils {

std::string RootPrefix() {
  const char* r = std::getenv("TARVELLE_ROOT");
  if (r == nullptr) return {};
  std::string s(r);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string RootPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return std::string(p);
  return RootPrefix() + std::string(p);
}

std::string ApplianceRelative(std::string_view host) {
  std::string root = RootPrefix();
  if (root.empty() || !host.starts_with(root)) return std::string(host);
  std::string_view rest = host.substr(root.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::string(host);
  return std::string(rest);
}

}  // namespace tvl::sutils
