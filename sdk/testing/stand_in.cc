/*
 * Implements the HTTP peer and the replaceable environment of the SDK's tests. A request first
 * passes the recorder installed in StandIn's constructor and then the route, so a test can look up
 * afterwards what was sent. ScopedEnvironment gives the REST client a lookup function over a
 * shared map, which Set and Unset change while it is in use. Both are reached from several threads
 * and lock around their shared data.
 */
#include "sdk/testing/stand_in.h"

#include <algorithm>
#include <cctype>

#include "sdk/restclient/address.h"

namespace tvl::sdk::testing {
namespace {

// Header names compare without regard to case. The cast matters: tolower on a negative char is
// undefined.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Returns the first match when a header is repeated.
std::string Recorded::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return v;
  return "";
}

bool Recorded::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return true;
  return false;
}

StandIn::StandIn() : app_(std::make_shared<web::App>()) {
  // The recorder captures this, so the object must stay at its address.
  app_->Use([this](web::Context& c) {
    Recorded r;
    r.method = c.Method();
    r.path = c.Path();
    r.raw_query = c.RawQuery();
    for (const auto& f : c.RequestHeaders().Fields()) r.headers.push_back(f);
    if (auto b = c.Body()) r.body = *b;
    // Locked only once the request is copied, so parallel requests wait for no more than the
    // append.
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(r));
  });
}

StandIn::~StandIn() { Stop(); }

bool StandIn::Start() {
  web::ServerOptions opts;
  opts.io_threads = 2;
  opts.handler_threads = 8;
  server_ = std::make_unique<web::Server>(app_, opts);
  // Port 0 lets the system choose a free port; port_ holds it before serving begins.
  auto port = server_->Listen("127.0.0.1", 0);
  if (!port) return false;
  port_ = *port;
  server_->Start();
  return true;
}

// Once server_ is reset, a second call does nothing, so the destructor may follow a test's own
// Stop.
void StandIn::Stop() {
  if (server_) server_->Shutdown(std::chrono::milliseconds(2000));
  server_.reset();
}

std::vector<Recorded> StandIn::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t StandIn::Count(std::string_view path) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Recorded& r) { return r.path == path; }));
}

AppRoutes::AppRoutes() {
  using json = nlohmann::json;
  app().GET("/os/app/info", [this](web::Context& c) {
    const std::string code = c.Query("appCode");
    if (code.empty()) {
      c.JSON(200, json{{"code", "A00400"}, {"data", nullptr}, {"msg", "参数错误"}});
      return;
    }
    // Held until the reply is built, because the iterator points into records_.
    std::lock_guard lk(mu_);
    auto it = records_.find(code);
    c.JSON(200, json{{"code", "A00200"}, {"data", it == records_.end() ? json() : it->second}, {"msg", "ok"}});
  });
  app().POST("/os/app/event/register", [this](web::Context& c) {
    std::lock_guard lk(mu_);
    c.JSON(200, json{{"code", register_code_}, {"data", nullptr}, {"msg", register_msg_}});
  });
}

void AppRoutes::SetRecord(const std::string& app_code, nlohmann::json record) {
  std::lock_guard lk(mu_);
  if (record.is_null()) {
    records_.erase(app_code);
  } else {
    records_[app_code] = std::move(record);
  }
}

void AppRoutes::SetRegisterAnswer(std::string code, std::string msg) {
  std::lock_guard lk(mu_);
  register_code_ = std::move(code);
  register_msg_ = std::move(msg);
}

// The lookup function shares ownership of the map, so it stays valid even if a copy of the
// function outlives this object.
ScopedEnvironment::ScopedEnvironment(std::map<std::string, std::string> vars) : vars_(std::make_shared<Vars>()) {
  for (auto& [k, v] : vars) vars_->vars.emplace(k, v);
  restclient::SetEnvironment([v = vars_](std::string_view name) -> std::optional<std::string> {
    std::lock_guard lk(v->mu);
    auto it = v->vars.find(name);
    if (it == v->vars.end()) return std::nullopt;
    return it->second;
  });
}

// Passes null and not the earlier lookup, so the end of an inner scope does not bring back an
// outer one.
ScopedEnvironment::~ScopedEnvironment() { restclient::SetEnvironment(nullptr); }

void ScopedEnvironment::Set(const std::string& name, const std::string& value) {
  std::lock_guard lk(vars_->mu);
  vars_->vars[name] = value;
}

void ScopedEnvironment::Unset(const std::string& name) {
  std::lock_guard lk(vars_->mu);
  vars_->vars.erase(name);
}

}  // namespace tvl::sdk::testing
