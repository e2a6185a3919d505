// The sandbox root: every absolute appliance path passes through RootPath.
//
// On the appliance TARVELLE_ROOT is unset and paths are used as they stand; in the
// sandbox (make run, tests) every path is prefixed with the root folder, so the whole
// system runs unprivileged inside one folder.
#pragma once

#include <string>
#include <string_view>

namespace tvl::sutils {

// The root prefix: the value of TARVELLE_ROOT without a trailing slash, or "" when
// unset. Read from the environment on every call, so tests may change it.
std::string RootPrefix();

// RootPath("/tarvelle/app/tarvelle.env") -> "<root>/tarvelle/app/tarvelle.env".
// A relative path is returned unchanged. Thread-safe.
std::string RootPath(std::string_view appliance_path);

// The inverse: strips the root prefix from a path that lies under it (for paths that
// the system stores or shows as appliance paths). Other paths come back unchanged.
std::string ApplianceRelative(std::string_view host_path);

}  // namespace tvl::sutils
