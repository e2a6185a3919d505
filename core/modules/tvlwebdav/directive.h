// The "tvl_webdav" directive of a text configuration, read into the module's
// settings. The module server itself reads JSON only; this reader is for tools that
// write the directive form:
//
//   tvl_webdav [matcher] {
//       id 1a2b3c4d
//       gen_username alice.123
//       ...
//   }
//
// One sub-directive a line, each with exactly one argument (quoted with "..." when it
// holds blanks).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::tvlwebdav {

struct Directive {
  std::string matcher;      // "" when none
  nlohmann::json settings;  // {"handler": "tvl_webdav", <key>: <argument>, ...}
};

// Errors: a sub-directive without exactly one argument ("wrong argument count or
// unexpected line ending after '<name>'"), "unrecognized subdirective <name>", a block
// that is not opened or closed, another directive's name.
Result<Directive> ParseDirective(std::string_view text);

}  // namespace tvl::tvlwebdav
