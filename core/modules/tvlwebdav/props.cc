/*
 * Keeps XML property values per path in one map, with running totals of their number and value
 * bytes that enforce the store's bounds. Each public method locks the mutex for its whole run, and
 * Copy, Move and Remove share RemoveLocked to clear a subtree. Whatever adds or drops values must
 * adjust both totals in step with the map.
 */
#include "core/modules/tvlwebdav/props.h"

#include "core/modules/tvlwebdav/locks.h"

namespace tvl::tvlwebdav {

// Works on copies of the path's map and of the totals and publishes them at the end, so a refusal
// keeps the old values. The totals are checked after the last change: in a store of 10,000
// properties, setting one and removing another in the same list still passes.
bool PropStore::Apply(const std::string& path, const std::vector<Change>& changes) {
  std::lock_guard lk(mu_);
  auto next = props_[path];
  size_t count = count_, bytes = bytes_;
  for (const auto& c : changes) {
    // The old value goes first for a set too, so emplace cannot meet an existing key; if a name
    // occurs twice in the list, the last change wins.
    auto it = next.find(c.name);
    if (it != next.end()) {
      --count;
      bytes -= it->second.size();
      next.erase(it);
    }
    if (c.remove) continue;
    if (c.xml.size() > kMaxValue) return false;
    ++count;
    bytes += c.xml.size();
    next.emplace(c.name, c.xml);
  }
  if (count > kMaxProps || bytes > kMaxBytes) return false;
  count_ = count;
  bytes_ = bytes;
  if (next.empty()) props_.erase(path);
  else props_[path] = std::move(next);
  return true;
}

std::vector<std::pair<PropName, std::string>> PropStore::Get(const std::string& path) {
  std::lock_guard lk(mu_);
  std::vector<std::pair<PropName, std::string>> out;
  auto it = props_.find(path);
  if (it == props_.end()) return out;
  for (const auto& [k, v] : it->second) out.emplace_back(k, v);
  return out;
}

void PropStore::Copy(const std::string& from, const std::string& to, bool with_members) {
  std::lock_guard lk(mu_);
  RemoveLocked(to);
  // Collected first, because inserting into props_ during the scan could make the loop visit its
  // own copies. From "/a" to "/b", the key "/a/x" becomes "/b" + "/x".
  std::vector<std::pair<std::string, std::map<PropName, std::string>>> add;
  for (const auto& [p, m] : props_) {
    if (p == from || (with_members && IsAtOrBelow(p, from))) add.emplace_back(to + p.substr(from.size()), m);
  }
  for (auto& [p, m] : add) {
    size_t bytes = 0;
    for (const auto& [k, v] : m) bytes += v.size();
    // Copying stops at the first path that would pass a bound; paths copied before it stay.
    if (count_ + m.size() > kMaxProps || bytes_ + bytes > kMaxBytes) break;
    count_ += m.size();
    bytes_ += bytes;
    props_[p] = std::move(m);
  }
}

void PropStore::Move(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu_);
  RemoveLocked(to);
  std::vector<std::pair<std::string, std::map<PropName, std::string>>> moved;
  for (auto it = props_.begin(); it != props_.end();) {
    if (IsAtOrBelow(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
      it = props_.erase(it);
    } else {
      ++it;
    }
  }
  // The totals stay as they are: the values only change their key, and RemoveLocked has already
  // deducted those dropped at the target.
  for (auto& [p, m] : moved) props_[p] = std::move(m);
}

void PropStore::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  RemoveLocked(path);
}

// The caller must hold mu_, which is not recursive. The whole map is scanned because a subtree
// need not be contiguous in key order: "/a.txt" sorts between "/a" and "/a/b".
void PropStore::RemoveLocked(const std::string& path) {
  for (auto it = props_.begin(); it != props_.end();) {
    if (IsAtOrBelow(it->first, path)) {
      count_ -= it->second.size();
      for (const auto& [k, v] : it->second) bytes_ -= v.size();
      it = props_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tvl::tvlwebdav
