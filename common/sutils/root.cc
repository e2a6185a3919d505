#include "common/sutils/root.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "common/sutils/fileio.h"

extern char** environ;

namespace tvl::sutils {
namespace {

constexpr std::string_view kRootVar = "TARVELLE_ROOT";

// The innermost live ScopedRoot's root, or null. Readers take no lock (a forked child
// may read it whatever other threads held at the fork): the strings it points to are
// interned in Scopes() and never freed, so a pointer read once stays valid.
std::atomic<const std::string*> g_override{nullptr};

struct Scopes {
  std::mutex mu;
  std::deque<std::string> roots;  // every root a scope has set; stable addresses
};
Scopes& TheScopes() {
  static Scopes* s = new Scopes();  // outlives every static destructor that may log a path
  return *s;
}

const std::string* Intern(std::string root) {
  Scopes& s = TheScopes();
  std::lock_guard lock(s.mu);
  for (const std::string& r : s.roots) {
    if (r == root) return &r;
  }
  return &s.roots.emplace_back(std::move(root));
}

// TARVELLE_ROOT as the process found it: read once, at the first use (programs use a
// path long before they start threads), never again, so nothing here reads the
// environment while another thread may change it.
const std::string& EnvironmentRoot() {
  static const std::string root = [] {
    const char* r = std::getenv(kRootVar.data());
    return r == nullptr ? std::string() : std::string(TrimRight(r, "/"));
  }();
  return root;
}

}  // namespace

std::string RootPrefix() {
  if (const std::string* o = g_override.load(std::memory_order_acquire)) return *o;
  return EnvironmentRoot();
}

std::string RootPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return std::string(p);
  return RootPrefix() + std::string(p);
}

std::string ApplianceRelative(std::string_view host) {
  std::string root = RootPrefix();
  if (root.empty() || !host.starts_with(root)) return std::string(host);
  std::string_view rest = host.substr(root.size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::string(host);
  return std::string(rest);
}

std::vector<std::string> ChildEnvironment() {
  std::string root = RootPrefix();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.size() > kRootVar.size() && kv.starts_with(kRootVar) && kv[kRootVar.size()] == '=') continue;
    env.emplace_back(kv);
  }
  if (!root.empty()) env.push_back(std::string(kRootVar) + "=" + root);
  return env;
}

ScopedRoot::ScopedRoot(std::string root)
    : previous_(g_override.exchange(Intern(std::string(TrimRight(root, "/"))), std::memory_order_acq_rel)) {}

ScopedRoot::~ScopedRoot() { g_override.store(previous_, std::memory_order_release); }

}  // namespace tvl::sutils
