// The app gate and the request-encryption modules are not in this build. Their
// names stay registered, so the generated configuration loads, and each refuses
// what reaches it: an app request is not passed on without the gate's login check,
// and an encrypted exchange is never answered in the clear.
#include <nlohmann/json.hpp>

#include "core/modules/pkg/route.h"
#include "core/modules/tvlcore/tvlcore.h"

namespace tvl::core::tvlcore {
namespace {

using web::modserver::Exchange;
using web::modserver::Outcome;

class Refuse : public web::modserver::Handler {
 public:
  Refuse(int status, std::string code, std::string msg) : status_(status), code_(std::move(code)), msg_(std::move(msg)) {}
  Status Provision(const nlohmann::json&, web::modserver::ProvisionContext&) override { return Ok(); }
  Outcome Serve(Exchange& ex) override {
    ex.ctx.JSON(status_, nlohmann::json{{"code", code_}, {"data", nullptr}, {"msg", msg_}});
    return Outcome::kAnswered;
  }

 private:
  int status_;
  std::string code_, msg_;
};

std::string Full(std::string_view name) { return "http.handlers." + std::string(name); }

}  // namespace

void RegisterGates(web::modserver::Registry& reg) {
  reg.Handler(Full(pkg::kModAppGate), [] { return std::make_unique<Refuse>(200, "A00401", "not logged in"); });
  reg.Handler(Full(pkg::kModDecoder),
              [] { return std::make_unique<Refuse>(501, "A00500", "encrypted requests are not supported"); });
  reg.Handler(Full(pkg::kModEncoder),
              [] { return std::make_unique<Refuse>(501, "A00500", "encrypted replies are not supported"); });
}

}  // namespace tvl::core::tvlcore
