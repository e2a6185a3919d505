// HTTP header lists with case-insensitive names.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvl::web {

// True when the n bytes at a and b are equal ignoring ASCII case.
bool EqualFoldBytes(const char* a, const char* b, size_t n);

// The ASCII lower case of c.
constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

// True when a and b are equal ignoring ASCII case. Inline, so that the usual answers,
// names of other lengths or of another first letter, cost no call.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || LowerASCII(a[0]) == LowerASCII(b[0])) &&
         EqualFoldBytes(a.data(), b.data(), a.size());
}

// An ordered list of header fields. Names compare without regard to case; a name
// may occur several times (Add) or once (Set). Not thread-safe; a request's and a
// reply's headers belong to the thread that serves the request.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value of `name`, or nullptr when absent. The pointer lives until the
  // next change of the list.
  const std::string* Find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Replaces every value of `name` with one value.
  void Set(std::string_view name, std::string_view value);
  // As Set for each (name, value) in turn, in one pass over the list; the names are
  // distinct, at most 64.
  void SetEach(std::span<const std::pair<std::string_view, std::string_view>> fields);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);
  // Removes every value of each of `names`, in one pass over the list.
  void DelEach(std::span<const std::string_view> names);
  void Clear() { fields_.clear(); }
  void Reserve(size_t n) { fields_.reserve(n); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tvl::web
