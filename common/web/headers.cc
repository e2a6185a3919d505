#include "common/web/headers.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tvl::web {

// A word at a time (for n of at least four; under eight as two overlapping halves,
// from eight on the last word overlapping the one before): a word of the same bytes
// passes (the usual case of a name found), one with a byte that differs in more than
// its case bit fails at once (the usual case of another name: lowering sets that bit
// alone); from one that differs only in case bits on, a byte at a time, since only
// letters may differ in case.
bool EqualFoldBytes(const char* a, const char* b, size_t n) {
  constexpr uint64_t kCaseBits = 0x2020202020202020ull;
  auto load = [](const char* p, size_t k) {
    uint64_t w = 0;
    std::memcpy(&w, p, k);
    return w;
  };
  // 0: the same; 1: differs in more than case; 2: differs only in case bits.
  auto compare = [](uint64_t x, uint64_t y) { return x == y ? 0 : ((x ^ y) & ~kCaseBits) ? 1 : 2; };
  int seen = 0;
  if (n >= 8) {
    for (size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      const int c = compare(load(a + i, 8), load(b + i, 8));
      if (c == 1) return false;
      seen |= c;
      if (i + 8 == n) break;
    }
  } else if (n >= 4) {
    seen = compare(load(a, 4) | load(a + n - 4, 4) << 32, load(b, 4) | load(b + n - 4, 4) << 32);
    if (seen == 1) return false;
  } else {
    seen = 2;
  }
  if (seen == 0) return true;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i] && LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return &f.second;
  return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  bool done = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (EqualFold(it->first, name)) {
      if (!done) {
        it->second.assign(value);
        done = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) fields_.emplace_back(name, value);
}

void Headers::SetEach(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  if (fields.size() > 64) {
    for (const auto& [name, value] : fields) Set(name, value);
    return;
  }
  uint64_t done = 0;  // bit i: fields[i] is in place
  size_t out = 0;
  for (size_t in = 0; in < fields_.size(); ++in) {
    Field& f = fields_[in];
    size_t i = 0;
    while (i < fields.size() && !EqualFold(f.first, fields[i].first)) ++i;
    if (i < fields.size()) {
      if (done >> i & 1) continue;  // a later value of a name already set: dropped
      f.second.assign(fields[i].second);
      done |= uint64_t{1} << i;
    }
    if (out != in) fields_[out] = std::move(f);
    ++out;
  }
  fields_.resize(out);
  fields_.reserve(out + fields.size() - static_cast<size_t>(std::popcount(done)));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!(done >> i & 1)) fields_.emplace_back(fields[i].first, fields[i].second);
  }
}

// Each field's strings are made in place from the views, with no temporaries.
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::DelEach(std::span<const std::string_view> names) {
  std::erase_if(fields_, [&](const Field& f) {
    for (auto name : names)
      if (EqualFold(f.first, name)) return true;
    return false;
  });
}

}  // namespace tvl::web
