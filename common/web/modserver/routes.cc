/*
 * Turns a JSON list of routes into matchers and handlers ready to run, then walks that list for a
 * request. Build numbers the groups once; Serve picks a group set of the right size for Run, which
 * tests each route and calls its handlers through ServeHandler. Serving only reads the list, so
 * threads can share it: what changes per request lives in the Exchange and the local group set.
 */
#include "common/web/modserver/routes.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <vector>

#include "common/web/modserver/metrics.h"

namespace tvl::web::modserver {

Outcome ServeHandler(Handler& h, const std::string& name, const Metrics::Label* label, Exchange& ex) {
  // The route's label names the server its list was built for; an exchange of
  // another one counts under its own. (An exchange's server name is its server's
  // label text, so the usual case compares one address.)
  if (!label || (label->server.data() != ex.server.data() && label->server != ex.server))
    label = Metrics::LabelOf(ex.server, name);
  Metrics::InFlight in_flight(ex.metrics, label);
  Outcome o = h.Serve(ex);
  // When a handler runs a nested list, the inner handler returns first and sets its label; the
  // outer one leaves it, so the metrics name the handler that answered. A throw leaves it unset.
  if (o == Outcome::kAnswered && !ex.handler) ex.handler = label;
  return o;
}

Result<std::shared_ptr<RouteList>> RouteList::Build(const nlohmann::json& routes, ProvisionContext& pc) {
  auto list = std::make_shared<RouteList>();
  if (routes.is_null()) return list;
  if (!routes.is_array()) return Err("routes: not a list");
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& rj = routes[i];
    auto where = [&](std::string_view what) { return fmt::format("routes[{}]: {}", i, what); };
    if (!rj.is_object()) return Err(where("not an object"));
    Route r;
    if (rj.contains("group")) {
      if (!rj["group"].is_string()) return Err(where("\"group\" is not a text"));
      r.group = rj["group"].get<std::string>();
    }
    if (rj.contains("terminal")) {
      if (!rj["terminal"].is_boolean()) return Err(where("\"terminal\" is not true or false"));
      r.terminal = rj["terminal"].get<bool>();
    }
    if (rj.contains("match")) {
      if (!rj["match"].is_array()) return Err(where("\"match\" is not a list"));
      for (const auto& set : rj["match"]) {
        if (!set.is_object()) return Err(where("a matcher set is not an object"));
        std::vector<std::shared_ptr<Matcher>> ms;
        for (const auto& [key, value] : set.items()) {
          auto m = pc.registry.NewMatcher(key, value, pc);
          if (!m) return Err(where(m.error().msg));
          ms.push_back(std::move(*m));
        }
        r.match.push_back(std::move(ms));
      }
    }
    if (rj.contains("handle")) {
      if (!rj["handle"].is_array()) return Err(where("\"handle\" is not a list"));
      for (const auto& hj : rj["handle"]) {
        auto h = pc.registry.NewHandler(hj, pc);
        if (!h) return Err(where(h.error().msg));
        // Read only after NewHandler succeeded: operator[] on a const json object is undefined for
        // a missing key. Run reads these three lists with one index, so they must grow together.
        r.names.push_back(hj["handler"].get<std::string>());
        r.labels.push_back(Metrics::LabelOf(pc.server, r.names.back()));
        r.handle.push_back(std::move(*h));
      }
    }
    list->routes_.push_back(std::move(r));
  }
  // Groups numbered once here: a request marks the ones it has run in a bit set.
  std::map<std::string, int, std::less<>> numbers;
  for (auto& r : list->routes_) {
    if (r.group.empty()) continue;
    // size() is read before the insertion, so a new name takes the next number and a known one
    // keeps its own: groups a, b, a become 0, 1, 0, and groups_ is 2.
    r.group_index = numbers.try_emplace(r.group, int(numbers.size())).first->second;
  }
  list->groups_ = numbers.size();
  return list;
}

bool RouteList::Route::Applies(const Exchange& ex) const {
  if (match.empty()) return true;
  for (const auto& set : match) {
    bool all = true;
    for (const auto& m : set)
      if (!m->Match(ex)) {
        all = false;
        break;
      }
    if (all) return true;
  }
  return false;
}

namespace {

// The groups of a list that have run a route: bits of one word for the usual few.
struct FewGroups {
  uint64_t bits = 0;
  bool Has(int g) const { return (bits >> g) & 1; }
  void Mark(int g) { bits |= uint64_t(1) << g; }
};
// The same past 64 groups.
struct ManyGroups {
  std::vector<bool> done;
  bool Has(int g) const { return done[size_t(g)]; }
  void Mark(int g) { done[size_t(g)] = true; }
};

}  // namespace

template <class Groups>
Outcome RouteList::Run(Exchange& ex, Groups& groups) const {
  for (const auto& r : routes_) {
    if (r.group_index >= 0 && groups.Has(r.group_index)) continue;
    if (!r.Applies(ex)) continue;
    // Marked before the handlers run and whether or not they answer: the first applying route
    // shuts out the rest of its group even when it passes.
    if (r.group_index >= 0) groups.Mark(r.group_index);
    for (size_t i = 0; i < r.handle.size(); ++i)
      if (ServeHandler(*r.handle[i], r.names[i], r.labels[i], ex) == Outcome::kAnswered) return Outcome::kAnswered;
    if (r.terminal) break;
  }
  return Outcome::kPass;
}

Outcome RouteList::Serve(Exchange& ex) const {
  // Numbers run from 0 to groups_ - 1, so 64 groups use bits 0 to 63; a 65th would shift a 64-bit
  // word by 64, which is undefined.
  if (groups_ <= 64) {
    FewGroups few;
    return Run(ex, few);
  }
  ManyGroups many{std::vector<bool>(groups_)};
  return Run(ex, many);
}

}  // namespace tvl::web::modserver
