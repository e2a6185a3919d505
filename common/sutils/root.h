// The sandbox root: every absolute appliance path passes through RootPath.
//
// On the appliance TARVELLE_ROOT is unset and paths are used as they stand; in the
// sandbox (make run, tests) every path is prefixed with the root folder, so the whole
// system runs unprivileged inside one folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvl::sutils {

// The root prefix without a trailing slash, or "" when there is none: the innermost
// live ScopedRoot if a test holds one, otherwise the value TARVELLE_ROOT had when the
// process first asked (read once; later changes of the environment are not seen).
// Thread-safe.
std::string RootPrefix();

// RootPath("/tarvelle/app/tarvelle.env") -> "<root>/tarvelle/app/tarvelle.env".
// A relative path is returned unchanged. Thread-safe.
std::string RootPath(std::string_view appliance_path);

// The inverse: strips the root prefix from a path that lies under it (for paths that
// the system stores or shows as appliance paths). Other paths come back unchanged.
std::string ApplianceRelative(std::string_view host_path);

// The environment a child program starts with: this process's environment, with
// TARVELLE_ROOT set to RootPrefix() (removed when there is no root), so stand-ins
// and helper scripts see the same root as this process. RunCmd and the process
// supervisor use it for every child that inherits the environment.
std::vector<std::string> ChildEnvironment();

// For tests: while it lives, RootPrefix() answers `root` in every thread of this
// process, without touching the environment (changing the environment while other
// threads read it is undefined). Children started through RunCmd or the supervisor
// get it as TARVELLE_ROOT. Scopes nest: each restores the one before it, so they must
// end in the reverse order of their creation (a scope owned by a test fixture or by
// a local variable does). Not copyable, not movable.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::string root);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  const std::string* previous_;
};

}  // namespace tvl::sutils
