#include "common/semver/semver.h"

#include <charconv>

namespace tvl::semver {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IdentChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

Result<uint64_t> Number(std::string_view s, bool strict, std::string_view text) {
  if (!AllDigits(s)) return Err("invalid semantic version: " + std::string(text));
  if (strict && s.size() > 1 && s[0] == '0') return Err("invalid semantic version (leading zero): " + std::string(text));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Err("invalid semantic version: " + std::string(text));
  return v;
}

}  // namespace

std::string Version::String() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (uint64_t n : more) s += "." + std::to_string(n);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<Version> Parse(std::string_view text, Form form) {
  const bool strict = form == Form::kStrict;
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (auto id : Split(build, '.'))
      if (!IdentChars(id)) return Err("invalid semantic version (build): " + std::string(text));
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(s.substr(dash + 1), '.')) {
      if (!IdentChars(id)) return Err("invalid semantic version (pre-release): " + std::string(text));
      if (strict && AllDigits(id) && id.size() > 1 && id[0] == '0')
        return Err("invalid semantic version (leading zero): " + std::string(text));
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  } else if (!strict) {
    // "1.3.0beta": a letter right after a digit begins the pre-release.
    for (size_t i = 1; i < s.size(); ++i) {
      const bool letter = (s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z');
      if (!letter || s[i - 1] < '0' || s[i - 1] > '9') continue;
      for (auto id : Split(s.substr(i), '.')) {
        if (!IdentChars(id)) return Err("invalid semantic version (pre-release): " + std::string(text));
        v.pre.emplace_back(id);
      }
      s = s.substr(0, i);
      break;
    }
  }
  auto nums = Split(s, '.');
  if (strict ? nums.size() != 3 : nums.empty()) return Err("invalid semantic version: " + std::string(text));
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < nums.size(); ++i) {
    auto n = Number(nums[i], strict, text);
    if (!n) return Err(n.error());
    if (i < 3) {
      *fields[i] = *n;
    } else {
      v.more.push_back(*n);
    }
  }
  return v;
}

int Compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  for (size_t i = 0; i < a.more.size() || i < b.more.size(); ++i) {
    if (int c = cmp(i < a.more.size() ? a.more[i] : 0, i < b.more.size() ? b.more[i] : 0)) return c;
  }
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Numeric identifiers by value: compare length first (no leading zeros in
      // the strict form; the loose form strips them here).
      auto strip = [](const std::string& s) {
        size_t p = s.find_first_not_of('0');
        return p == std::string::npos ? std::string("0") : s.substr(p);
      };
      std::string sx = strip(x), sy = strip(y);
      if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
      if (int c = sx.compare(sy)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace tvl::semver
