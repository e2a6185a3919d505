/*
 * Classifies interfaces by name prefix, sorts a wired configuration so that members precede the
 * interfaces built on them, and probes relay nodes. The ordering works on copies and replaces the
 * list only at the end, so an undefined member leaves the configuration as it was. The probe is
 * supplied by the caller, which keeps HTTP out of this code.
 */
#include "common/osentity/network.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace tvl::osentity {

InterfaceType ParseIfaceNameToInterfaceType(std::string_view name) {
  if (name.starts_with("eth") || name.starts_with("en")) return InterfaceType(std::string(kIfaceEthernet));
  if (name.starts_with("bond")) return InterfaceType(std::string(kIfaceBond));
  if (name.starts_with("bridge")) return InterfaceType(std::string(kIfaceBridge));
  if (name.starts_with("thunderbolt")) return InterfaceType(std::string(kIfaceThunderbolt));
  return InterfaceType(std::string(kIfaceUnknown));
}

std::string InterfaceType::Prefix() const {
  if (value == kIfaceBond || value == kIfaceBridge || value == kIfaceEthernet || value == kIfaceThunderbolt) return value;
  return {};
}

tvl::Status NetworkConfig::BuildInterfaceOrder() {
  // Points into Interfaces, so that list must stay untouched until the final move. With duplicate
  // names the last entry wins.
  std::unordered_map<std::string, const NetInterface*> byName;
  for (const auto& i : Interfaces) byName[i.Name] = &i;

  std::vector<NetInterface> ordered;
  ordered.reserve(Interfaces.size());
  std::unordered_set<std::string> visited;

  // Depth-first, members first, without recursion: each frame is an interface and
  // the index of its next member to visit.
  for (const auto& top : Interfaces) {
    // Marked on first sight, not on completion, so a loop A -> B -> A ends: B is emitted, then A.
    if (!visited.insert(top.Name).second) continue;
    std::vector<std::pair<const NetInterface*, size_t>> stack{{byName[top.Name], 0}};
    while (!stack.empty()) {
      auto& [iface, next] = stack.back();
      if (next < iface->Slaves.size()) {
        const std::string& member = iface->Slaves[next++];
        auto it = byName.find(member);
        if (it == byName.end()) return Err(fmt::format("interface {} not defined", member));
        // emplace_back may reallocate and leave iface and next dangling, hence the immediate
        // continue.
        if (visited.insert(member).second) stack.emplace_back(it->second, 0);
        continue;
      }
      ordered.push_back(*iface);
      stack.pop_back();
    }
  }
  Interfaces = std::move(ordered);
  return Ok();
}

std::pair<std::vector<FrpURLStatus>, std::vector<FrpURLStatus>> TestFrpURLs(const URLProbe& probe,
                                                                            const std::vector<qovr::FrpURL>& urls) {
  std::vector<FrpURLStatus> data, meta;
  for (const auto& u : urls) {
    if (u.Type != qovr::kFrpTypeData && u.Type != qovr::kFrpTypeMeta) continue;
    FrpURLStatus st;
    st.URL = u.URL;
    // An empty probe counts as not accessible; the node is still listed.
    st.IsAccessible = probe && probe(u.URL + std::string(kFrpReadyPath));
    (u.Type == qovr::kFrpTypeData ? data : meta).push_back(std::move(st));
  }
  return {std::move(data), std::move(meta)};
}

}  // namespace tvl::osentity
