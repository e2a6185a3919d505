// The request checks of the core API: the login check `Verify` with its options, and
// the fixed handlers that the route table puts around every route or onto single
// routes. Refusals answer the reply envelope in the request's language and stop the
// chain; a refusal leaves no state behind.
//
// The decisions on tokens, PIN passes, permissions and the administrator come from the
// verifier; the system mode, the device uuid and serial come through CheckEnv, set once
// before serving (tests replace it).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/osentity/account.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/internal/verifier/verifier.h"

namespace tvl::core::tvlcore {

// What the checks read from outside.
struct CheckEnv {
  verifier::Verifier* verifier = nullptr;          // default: verifier::Default()
  std::function<osconst::Mode()> mode;             // default: the mode file
  std::function<Result<std::string>()> device_uuid;  // default: the OS service
  std::function<Result<std::string>()> device_serial;  // default: the serial file
};
void SetCheckEnv(CheckEnv env);
const CheckEnv& GetCheckEnv();

struct VerifyOptions {
  bool VerifyAdminUser = false;
  bool NoSpacePinCodeVerify = false;
  osconst::Mode VerifyMode = 0;
  osconst::VFSPerm GroupSpacePerm = 0;
  // When set, the bits a request needs on a group space are read from the request
  // itself (a route whose level depends on its parameters); GroupSpacePerm is then
  // not used.
  std::function<osconst::VFSPerm(const web::Context&)> GroupSpacePermOf;
};
using VerifyOption = std::function<void(VerifyOptions&)>;
VerifyOption WithAdminUserVerify();
VerifyOption NoSpacePinCodeVerify();
VerifyOption WithGroupSpacePermVerify(osconst::VFSPerm perm);
VerifyOption WithGroupSpacePermOf(std::function<osconst::VFSPerm(const web::Context&)> perm_of);

// The login check. Options are applied once, here. A request addressed to a group
// space needs the bits of GroupSpacePerm on it, and at least read when the option
// asks for none ("A00403" otherwise).
web::Handler Verify(std::initializer_list<VerifyOption> opts = {});

// Takes every identity header a client sent off the request (the login check reads
// the claimed token, device and space from what it took; a route without a login
// check carries none onward). Runs first on every request.
web::Handler StripIdentity();
// What the client sent under an identity header (taken off the request by
// StripIdentity; the header itself where that did not run).
std::string ClaimedHeader(const web::Context& ctx, std::string_view name);
// Stops a crash of the rest of the chain: one "[PANIC] Recovered from panic" line
// and "A00500" "error.common.internal_server_err".
web::Handler TarveRecover();
// Marks a caller that is not local ("isLocal" false; a marked request never is,
// whatever its addresses), so that tarvehttp::IsCtxLocal answers for the rest of the
// chain; 403 with no body when the caller's address cannot be found.
web::Handler NetVerify();
// In power save (mode 99, read per request) only the let-through paths pass.
web::Handler StandbyRecovery();
// "A00404" "not found" (404); "A00405" with "Allow" (405) when other methods route it.
void NotFound(web::Context& ctx);
// Refuses in mode 10.
web::Handler AbnormalChecker();
// One request per path at a time (one process-wide set).
web::Handler SerializeRequest();
// The app gate: a local, unmarked caller that proves an installed app's credential.
web::Handler AppVerify();
// The remote relay-strategy caller proves the device serial and uuid.
web::Handler VerifyEncryptUUID();

// What the client sent under an identity header: the value the edge took off the
// request, or the header itself where no edge ran.
std::string Claimed(const web::Context& ctx, std::string_view name);

// The answers of the checks.
void ReplyError(web::Context& ctx, std::string_view code, std::string_view key);
void ReplyMsg(web::Context& ctx, std::string_view code, std::string_view msg);

// The headers in which an app names the space it acts for (the identity headers
// themselves are stripped at the edge).
inline constexpr std::string_view kHeaderAppUser = "x-app-username";
inline constexpr std::string_view kHeaderAppGroup = "x-app-group-name";
inline constexpr std::string_view kHeaderAppNamespace = "x-app-namespace";

// Whether the app is installed in the space (default: the OS app routes, answers kept
// 30 s); tests replace it.
using AppInstalled = std::function<bool(const osentity::UserGroupNamespace& ugn, std::string_view app_code)>;
void SetAppInstalled(AppInstalled f);

}  // namespace tvl::core::tvlcore
