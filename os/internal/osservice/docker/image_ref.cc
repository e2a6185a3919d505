/*
 * Converts image names between their typed and full forms, and runtime namespaces to and from the
 * spaces that own them. Image names are cut at "/", and the number of pieces and the look of the
 * first one decide whether a registry has to be added or taken off. Namespaces are cut at their
 * last "-". The functions keep no state, so they can be called in any order and from any thread.
 */
#include "os/internal/osservice/docker/image_ref.h"

#include <fmt/format.h>

#include <vector>

namespace tvl::osservice::docker {

namespace {

// Keeps empty pieces and returns at least one, even for an empty input, so callers may read
// element 0 unchecked. The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

bool IsRegistryHost(std::string_view piece) {
  return piece.find('.') != std::string_view::npos || piece.find(':') != std::string_view::npos ||
         piece == "localhost";
}

}  // namespace

std::string generateImageRef(std::string_view name, std::string_view tag) {
  if (tag.empty()) tag = "latest";
  auto pieces = Split(name, '/');
  if (pieces.size() >= 3 || (pieces.size() == 2 && IsRegistryHost(pieces[0]))) {
    return fmt::format("{}:{}", name, tag);
  }
  if (pieces.size() == 2) return fmt::format("{}/{}/{}:{}", kDockerHub, pieces[0], pieces[1], tag);
  return fmt::format("{}/library/{}:{}", kDockerHub, name, tag);
}

std::pair<std::string, std::string> parseImage(std::string_view ref) {
  if (ref.empty()) return {"", ""};
  size_t colon = ref.rfind(':');
  size_t slash = ref.rfind('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return {std::string(ref), ""};
  }
  std::string_view before = ref.substr(0, colon);
  std::string tag(ref.substr(colon + 1));
  auto pieces = Split(before, '/');
  if (pieces[0] == kDockerHub && pieces.size() >= 3) {
    if (pieces[1] == "library") return {std::string(pieces[2]), tag};
    return {fmt::format("{}/{}", pieces[1], pieces[2]), tag};
  }
  return {std::string(before), tag};
}

osentity::UserGroupNamespace getUGNByCtrNamespace(std::string_view ns) {
  if (ns.empty() || ns == "default") {
    return {std::string(osentity::kGroupOwner), std::string(osentity::kGroupOwner),
            std::string(osentity::kNamespaceCommon)};
  }
  size_t dash = ns.rfind('-');
  if (dash == std::string_view::npos) return {std::string(ns), std::string(ns), ""};
  // With "web-team-common" the last "-" is at 8, giving user and group "web-team" and namespace
  // "common".
  std::string user(ns.substr(0, dash));
  return {user, user, std::string(ns.substr(dash + 1))};
}

Result<std::string> CtrNamespaceOf(const osentity::UserGroupNamespace& ugn) {
  // Validation comes first, so no namespace name is built from a triple that fails it.
  if (auto st = osentity::ValidateUserGroupNamespace(ugn); !st) return Err(st.error());
  return ugn.ContainerdNamespace();
}

}  // namespace tvl::osservice::docker
