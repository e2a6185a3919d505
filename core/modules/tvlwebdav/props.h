// The dead properties of one share, held in memory: by path, then by the property's
// namespace and name, the value being the property element as XML that carries its
// own namespace declarations. Bounded in count and bytes; they end with the share's
// instance. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvl::tvlwebdav {

struct PropName {
  std::string ns, name;
  auto operator<=>(const PropName&) const = default;
};

class PropStore {
 public:
  static constexpr size_t kMaxProps = 10'000;
  static constexpr size_t kMaxBytes = 16u << 20;
  static constexpr size_t kMaxValue = 64u << 10;

  struct Change {
    PropName name;
    bool remove = false;
    std::string xml;  // for a set
  };
  // Applies every change or none: false when the store would go past its bounds.
  bool Apply(const std::string& path, const std::vector<Change>& changes);
  std::vector<std::pair<PropName, std::string>> Get(const std::string& path);
  // Copies the properties of `from` and of every path below it to `to`.
  void Copy(const std::string& from, const std::string& to, bool with_members);
  // Moves them; the ones at `to` and below it are dropped first.
  void Move(const std::string& from, const std::string& to);
  // Drops the properties of `path` and of every path below it.
  void Remove(const std::string& path);

 private:
  void RemoveLocked(const std::string& path);
  std::mutex mu_;
  std::map<std::string, std::map<PropName, std::string>> props_;
  size_t count_ = 0, bytes_ = 0;
};

}  // namespace tvl::tvlwebdav
