// Listen addresses ("host:port") as settings hold them: one parser for every
// program and script.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::web {

struct ListenAddress {
  std::string host;  // without brackets: "127.0.0.1", "::1", "0.0.0.0"
  int port = 0;
  // "host:port", an IPv6 host in brackets.
  std::string String() const;
};

// Parses "host:port", "[v6-host]:port" or ":port" (every interface). The port must
// be 1-65535; anything else is an error naming the value.
Result<ListenAddress> ParseListenAddress(std::string_view value);

// The listen address from the process environment variable `setting`, or `def`
// when it is unset or empty. A set but unusable value is an error (never a silent
// fall-back to the default).
Result<ListenAddress> ListenAddressFromSetting(std::string_view setting, std::string_view def);

}  // namespace tvl::web
