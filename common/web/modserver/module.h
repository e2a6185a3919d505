// The embedded module server's modules: request handlers and request matchers,
// created by name from a JSON configuration.
//
// Every kind is registered once, by name, in one line:
//
//   reg.Handler("http.handlers.file_server", modserver::New<FileServer>);
//   reg.Matcher("http.matchers.path", modserver::New<PathMatcher>);
//
// A configuration names a handler by its short name ({"handler": "file_server", ...},
// the other keys being its settings) and a matcher by its key in a matcher set
// ({"path": [...]}). Each load creates new instances: Provision (settings), then
// Validate; after the server has switched to the new configuration the replaced
// instances are cleaned up. A load that fails cleans up what it provisioned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sutils/copy_into.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "common/web/modserver/metrics.h"

namespace tvl::web::modserver {

inline constexpr std::string_view kHandlerNamespace = "http.handlers.";
inline constexpr std::string_view kMatcherNamespace = "http.matchers.";

// One request on its way through the routes. Rewrites change `path` and
// `raw_path` (what later matchers and handlers see); the context keeps the request
// as it arrived.
struct Exchange {
  Context& ctx;
  std::string_view server;  // the server's name in the configuration (its text outlives the exchange)
  std::string path;         // decoded
  std::string raw_path;     // as sent
  // The server's name and the short name of the handler that answered, as the
  // metrics label them (null: none answered).
  const Metrics::Label* handler = nullptr;
  Metrics* metrics = nullptr;  // in-flight accounting, when the server keeps metrics

  explicit Exchange(Context& c, std::string_view srv = {})
      : ctx(c), server(srv), path(c.Path()), raw_path(c.RawPath()) {}
  // The same over the memory of `path_buf` and `raw_buf` (buffers a server keeps
  // per thread, so that a long path costs no allocation a request).
  Exchange(Context& c, std::string_view srv, std::string&& path_buf, std::string&& raw_buf)
      : ctx(c), server(srv), path(std::move(path_buf)), raw_path(std::move(raw_buf)) {
    // One copy each into the buffers' room (the texts never lie inside them).
    sutils::CopyInto(path, c.Path());
    sutils::CopyInto(raw_path, c.RawPath());
  }
  // The rewritten target for an upstream: raw path and the query as sent.
  // The query for an upstream as a handler rewrote it; unset: as sent.
  std::optional<std::string> query;
  std::string Target() const {
    const std::string& q = query ? *query : ctx.RawQuery();
    return q.empty() ? raw_path : raw_path + "?" + q;
  }
};

// What a handler did with a request.
enum class Outcome {
  kPass,     // not answered: the next handler (or route) runs
  kAnswered  // a reply was chosen: nothing after it runs
};

class Registry;
struct Instances;

// Given to Provision: the registry (sub-routes build their own routes) and the
// load's list of instances, which every created module joins for clean-up.
struct ProvisionContext {
  const Registry& registry;
  Instances& instances;
  std::string server;
};

class Module {
 public:
  virtual ~Module() = default;
  // Reads the settings; an error names the bad key. Runs once per instance.
  virtual Status Provision(const nlohmann::json& settings, ProvisionContext& pc) = 0;
  // Checks the provisioned instance as a whole.
  virtual Status Validate() { return Ok(); }
  // Releases what Provision took. Runs once, after the switch away from its load.
  virtual void Cleanup() {}
  // Runs instead of Cleanup for the modules of a load that failed and never served.
  virtual void Discard() { Cleanup(); }
};

class Handler : public Module {
 public:
  // Called from many threads at once after provisioning.
  virtual Outcome Serve(Exchange& ex) = 0;
};

class Matcher : public Module {
 public:
  virtual bool Match(const Exchange& ex) const = 0;
};

// The constructor of one module kind, for Registry::Handler and Registry::Matcher.
template <class T>
std::unique_ptr<T> New() {
  return std::make_unique<T>();
}

// The modules of one load, in the order they were provisioned.
struct Instances {
  std::vector<std::shared_ptr<Module>> all;
  // Cleans every module up once, the last provisioned first.
  void CleanupAll();
  // The same with Discard, for a load that failed.
  void DiscardAll();
};

// Module kinds by full name ("http.handlers.<name>", "http.matchers.<key>").
// Register at start-up; afterwards only read (thread-safe).
class Registry {
 public:
  // A name registered twice, or outside its namespace, throws std::logic_error.
  void Handler(std::string full_name, std::function<std::unique_ptr<modserver::Handler>()> ctor);
  void Matcher(std::string full_name, std::function<std::unique_ptr<modserver::Matcher>()> ctor);

  // A new, provisioned and validated handler from {"handler": "<short name>", ...}.
  Result<std::shared_ptr<modserver::Handler>> NewHandler(const nlohmann::json& settings, ProvisionContext& pc) const;
  // A new matcher for one key of a matcher set.
  Result<std::shared_ptr<modserver::Matcher>> NewMatcher(const std::string& key, const nlohmann::json& settings,
                                                         ProvisionContext& pc) const;

  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::function<std::unique_ptr<modserver::Handler>()>, std::less<>> handlers_;
  std::map<std::string, std::function<std::unique_ptr<modserver::Matcher>()>, std::less<>> matchers_;
};

// Registers the standard modules: the "path" and "header" matchers and the
// "subroute", "rewrite", "file_server", "reverse_proxy", "static_response" and
// "authentication" handlers.
void RegisterStandardModules(Registry& reg);

}  // namespace tvl::web::modserver
