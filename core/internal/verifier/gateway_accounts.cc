/*
 * Adapts the free functions of the gateway to the OSAccounts interface, so that a Verifier depends
 * only on the interface and can be given another source of accounts. The adapter keeps no state
 * and returns the gateway's results and errors unchanged. Default joins it with the process cache
 * in one shared verifier.
 */
#include "core/internal/verifier/gateway_accounts.h"

#include "core/internal/gateway/gateway.h"

namespace tvl::core::verifier {
namespace {

class GatewayAccounts : public OSAccounts {
 public:
  Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& dt) override {
    return gateway::ValidateToken(dt);
  }
  Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p) override {
    return gateway::RenewToken(p);
  }
  Status Logout(const osentity::DeviceToken& dt) override { return gateway::Logout(dt); }
  Status ExpireToken(const osentity::DeviceToken& dt) override { return gateway::ExpireToken(dt); }
  Result<std::vector<osentity::DeviceToken>> RevokeDevice(std::string_view lang,
                                                          const osentity::UserDeviceParam& p) override {
    return gateway::RevokeDevice(lang, p);
  }
  std::vector<osentity::DeviceToken> GetLoginTokens(std::string_view username) override {
    return gateway::GetLoginTokens(username);
  }
  std::optional<osentity::UserInfo> SearchAdmin() override { return gateway::SearchUser("", true); }
  std::optional<osentity::CheckSpacePinCodeResp> CheckSpacePinCode(const UserGroupNamespace& ugn,
                                                                   std::string_view) override {
    return gateway::CheckSpacePinCode(ugn, "");
  }
  Result<osconst::VFSPerm> GetUserGroupStorageSpacePerm(const UserGroupNamespace& ugn) override {
    return gateway::GetUserGroupStorageSpacePerm(ugn);
  }
};

}  // namespace

// The class is local to this file, so callers can hold it only through the interface.
std::shared_ptr<OSAccounts> NewGatewayAccounts() { return std::make_shared<GatewayAccounts>(); }

Verifier& Default() {
  // Initialised once even when several threads call first. It is never deleted, so code that still
  // runs during static destruction can use it.
  static Verifier* v = new Verifier(cache::Process(), NewGatewayAccounts());  // lives until exit
  return *v;
}

}  // namespace tvl::core::verifier
