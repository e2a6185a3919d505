// Route lists of the module server.
//
// A route applies to a request when any of its matcher sets matches (a route with
// no matcher set applies to every request); a matcher set matches when every one
// of its matchers does. The list runs, in order, the handlers of every route that
// applies, until one answers. A terminal route ends the list after its handlers.
// Within one group only the first applying route runs.
//
// JSON form of a route:
//   {"group": "g", "match": [{"path": ["/a/*"]}, {"header": {"X": ["v"]}}],
//    "handle": [{"handler": "file_server", "root": "/srv"}], "terminal": true}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/modserver/metrics.h"
#include "common/web/modserver/module.h"

namespace tvl::web::modserver {

class RouteList {
 public:
  // Provisions every matcher and handler of `routes` (a JSON array) through the
  // registry. Errors name the route and the entry.
  static Result<std::shared_ptr<RouteList>> Build(const nlohmann::json& routes, ProvisionContext& pc);

  // Runs the list on ex.
  Outcome Serve(Exchange& ex) const;

  size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string group;
    int group_index = -1;  // the group's number within the list; -1: none
    std::vector<std::vector<std::shared_ptr<Matcher>>> match;
    std::vector<std::shared_ptr<Handler>> handle;
    std::vector<std::string> names;  // the handlers' short names
    std::vector<const Metrics::Label*> labels;  // the server's and each handler's
    bool terminal = false;
    bool Applies(const Exchange& ex) const;
  };
  // Runs the routes in order, skipping those of a group that has run one.
  template <class Groups>
  Outcome Run(Exchange& ex, Groups& groups) const;
  std::vector<Route> routes_;
  size_t groups_ = 0;  // distinct group names
};

// Runs one handler of a route, with the in-flight accounting under `label` (the
// exchange's server and `name`) around it.
Outcome ServeHandler(Handler& h, const std::string& name, const Metrics::Label* label, Exchange& ex);

}  // namespace tvl::web::modserver
