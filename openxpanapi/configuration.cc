/*
 * Builds the default configuration from the host settings and resolves an operation's base URL.
 * NewConfiguration fills the fallback list Servers and the operation table; ServerURLWithContext
 * copies the list of one key out, takes index and variables from the call context and lets
 * ServerConfigurations::URL choose the entry and fill its placeholders. The mutex covers the table
 * alone: the public fields are read without it, so set them before threads share the object.
 */
#include "openxpanapi/configuration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <any>
#include <cstdlib>
#include <mutex>

#include "openxpanapi/client.h"

namespace tvl::openapi {

namespace {

// The entry declares no variables, so server variables given in a call context have no effect on
// it.
ServerConfigurations One(std::string url) { return ServerConfigurations{ServerConfiguration{.URL = std::move(url)}}; }

// The value under a key of the call context, or an error when it is of another kind.
template <class T>
Result<const T*> ContextValue(const CallContext* ctx, const contextKey& key) {
  // A null pointer inside a successful result means "not given"; callers test the result first and
  // the pointer second.
  if (ctx == nullptr) return nullptr;
  const std::any* a = ctx->Get(key);
  if (a == nullptr) return nullptr;
  // any_cast matches the exact stored type and converts nothing: an index stored as int64_t is an
  // error where int is asked for.
  if (const T* v = std::any_cast<T>(a)) return v;
  return Err("invalid value of the call context key " + key.String());
}

}  // namespace

Result<std::string> ServerConfigurations::URL(int index, const std::map<std::string, std::string>& variables) const {
  if (index < 0 || static_cast<size_t>(index) >= size()) {
    // The cast keeps the subtraction signed: an empty list reports "Index 0 out of range -1"
    // instead of a huge unsigned number.
    return Err(fmt::format("Index {} out of range {}", index, static_cast<int>(size()) - 1));
  }
  const ServerConfiguration& server = (*this)[static_cast<size_t>(index)];
  std::string url = server.URL;
  // Only variables the server declares are looked up, so unknown names in the argument are
  // ignored. The check against EnumValues applies to given values, not to the default.
  for (const auto& [name, variable] : server.Variables) {
    std::string value = variable.DefaultValue;
    if (auto it = variables.find(name); it != variables.end()) {
      const auto& allowed = variable.EnumValues;
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), it->second) == allowed.end()) {
        return Err(fmt::format("The variable {} in the server URL has invalid value {}. Must be [{}]", name, it->second,
                               fmt::join(allowed, " ")));
      }
      value = it->second;
    }
    const std::string placeholder = "{" + name + "}";
    // The search resumes behind the inserted text; a value that contains its own placeholder would
    // otherwise be expanded without end.
    for (size_t at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder, at + value.size())) {
      url.replace(at, placeholder.size(), value);
    }
  }
  return url;
}

Configuration::Configuration(const Configuration& o)
    : Host(o.Host),
      Scheme(o.Scheme),
      DefaultHeader(o.DefaultHeader),
      UserAgent(o.UserAgent),
      Debug(o.Debug),
      Servers(o.Servers),
      HTTPClient(o.HTTPClient) {
  // Held for the source's table; the new object has a mutex of its own.
  std::shared_lock l(o.mu_);
  operation_servers_ = o.operation_servers_;
}

Configuration& Configuration::operator=(const Configuration& o) {
  if (this == &o) return *this;
  Host = o.Host;
  Scheme = o.Scheme;
  DefaultHeader = o.DefaultHeader;
  UserAgent = o.UserAgent;
  Debug = o.Debug;
  Servers = o.Servers;
  HTTPClient = o.HTTPClient;
  // The source's lock is released again before this object's lock is taken, so two objects
  // assigned to each other at the same time cannot deadlock.
  auto table = o.OperationServerTable();
  std::unique_lock l(mu_);
  operation_servers_.clear();
  // Entries move over one by one because the two maps differ in type: the member has a transparent
  // comparator, which lets find take a string_view.
  for (auto& [k, v] : table) operation_servers_.emplace(k, std::move(v));
  return *this;
}

ServerConfigurations Configuration::OperationServers(std::string_view key) const {
  std::shared_lock l(mu_);
  auto it = operation_servers_.find(key);
  // The returned copy is complete before the lock goes. A key stored with an empty list yields
  // that empty list, not Servers.
  return it == operation_servers_.end() ? Servers : it->second;
}

void Configuration::SetOperationServers(std::string_view key, ServerConfigurations servers) {
  std::unique_lock l(mu_);
  operation_servers_.insert_or_assign(std::string(key), std::move(servers));
}

std::map<std::string, ServerConfigurations> Configuration::OperationServerTable() const {
  std::shared_lock l(mu_);
  return {operation_servers_.begin(), operation_servers_.end()};
}

Result<std::string> Configuration::ServerURLWithContext(const CallContext* ctx, std::string_view key) const {
  const ServerConfigurations servers = OperationServers(key);
  if (ctx == nullptr) return servers.URL(0);
  int index = 0;
  auto indices = ContextValue<std::map<std::string, int>>(ctx, ContextOperationServerIndices);
  if (!indices) return std::unexpected(indices.error());
  // Both index values are checked for their type before one is chosen, so a malformed general
  // index fails the call even when the operation has its own.
  auto one = ContextValue<int>(ctx, ContextServerIndex);
  if (!one) return std::unexpected(one.error());
  if (*indices != nullptr && (*indices)->count(std::string(key))) {
    index = (*indices)->at(std::string(key));
  } else if (*one != nullptr) {
    // The general index applies to the operation's own list: with the one-server lists of
    // NewConfiguration, 1 gives "Index 1 out of range 0".
    index = **one;
  }
  std::map<std::string, std::string> variables;
  using PerOperation = std::map<std::string, std::map<std::string, std::string>>;
  auto per_op = ContextValue<PerOperation>(ctx, ContextOperationServerVariables);
  if (!per_op) return std::unexpected(per_op.error());
  auto all = ContextValue<std::map<std::string, std::string>>(ctx, ContextServerVariables);
  if (!all) return std::unexpected(all.error());
  // The operation's variables replace the general ones as a whole; the two maps are not merged.
  if (*per_op != nullptr && (*per_op)->count(std::string(key))) {
    variables = (*per_op)->at(std::string(key));
  } else if (*all != nullptr) {
    variables = **all;
  }
  return servers.URL(index, variables);
}

namespace {

// "https://" + the setting's host (no trailing slash).
std::string HostURL(const HostSetting& s) {
  const char* v = std::getenv(std::string(s.env).c_str());
  return "https://" + std::string(v != nullptr && *v != '\0' ? std::string_view(v) : s.fallback);
}

}  // namespace

std::shared_ptr<Configuration> NewConfiguration() {
  auto cfg = std::make_shared<Configuration>();
  const std::string upload = HostURL(kUploadHostSetting), api = HostURL(kAPIHostSetting),
                    oauth = HostURL(kOAuthHostSetting);
  cfg->Servers = {ServerConfiguration{.URL = upload}, ServerConfiguration{.URL = api},
                  ServerConfiguration{.URL = oauth}};
  // Each operation gets its own copy of the URL, so a later change to Servers does not reach these
  // keys.
  for (auto key : {kOpDeviceCode, kOpDeviceToken, kOpRefreshToken}) cfg->SetOperationServers(key, One(oauth));
  for (auto key : {kOpDelete, kOpMove, kOpCreate, kOpPrecreate, kOpQuota, kOpUinfo}) {
    cfg->SetOperationServers(key, One(api));
  }
  cfg->SetOperationServers(kOpSuperfile2, One(upload));
  return cfg;
}

}  // namespace tvl::openapi
