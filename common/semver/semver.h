// Semantic versions: one parser and one ordering for every program.
//
//   auto v = tvl::semver::Parse("v1.4.0-rc.1+b7");            // strict: three numbers
//   auto w = tvl::semver::Parse("1.4", tvl::semver::Form::kLoose);  // 1.4.0
//   if (v && w && tvl::semver::Compare(*v, *w) < 0) ...
//
// Both forms take an optional leading "v", a pre-release after "-" (dot-separated
// identifiers of letters, digits and "-") and build metadata after "+" (ignored by
// the ordering). The strict form needs exactly major.minor.patch without leading
// zeros; the loose form takes one or more numbers (missing ones are 0, every one
// compared in turn) with leading zeros, and also a pre-release that follows the last
// number directly when it begins with a letter ("1.3.0beta" is "1.3.0-beta").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::semver {

enum class Form { kStrict, kLoose };

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<uint64_t> more;    // numbers after the third (loose form only)
  std::vector<std::string> pre;  // pre-release identifiers, empty for a release
  std::string build;             // build metadata, not ordered

  // "major.minor.patch[.more...][-pre][+build]" without the leading "v".
  std::string String() const;
};

Result<Version> Parse(std::string_view text, Form form = Form::kStrict);

// <0, 0, >0 by semantic-version precedence (a release follows its pre-releases;
// numeric identifiers below alphanumeric ones; build metadata ignored).
int Compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return Compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return Compare(a, b) > 0; }
inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }

}  // namespace tvl::semver
