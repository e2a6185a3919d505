// Password change and reset, the verify codes that prove a contact, and the password
// re-entry flags.
#include <cstdlib>

#include "common/sutils/fileio.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/utils/utils.h"
#include "core/modules/tvlcore/cmd/user/detail.h"
#include "core/modules/tvlcore/cmd/user/user.h"

namespace tvl::core::user {

using namespace detail;

namespace {

constexpr std::string_view kKeyUserNotExist = "error.user.user_not_exist";
constexpr std::string_view kKeySendFrequently = "error.user.verify_code_send_frequently";
constexpr std::string_view kKeySendFail = "error.user.verify_code_send_fail";
constexpr std::string_view kKeyNoReservedInfo = "error.user.no_reserved_info";
constexpr std::string_view kKeyResetPwdSubject = "message.user.reset_pwd_email_subject";
constexpr std::string_view kKeyReservedInfoSubject = "message.user.reserved_info_email_subject";
constexpr std::string_view kKeyCodeEmailContent = "message.user.verify_code_email_content";
// These two words are both what CheckResetPwd reports as a way and what SendResetPwdVerifyCode
// accepts as "resetWay", so a client can send back what it was given. Changing one breaks clients
// that have it stored.
constexpr std::string_view kResetWayMobile = "mobile";
constexpr std::string_view kResetWayEmail = "email";
constexpr std::string_view kContentTypeHTML = "text/html";

// Reads the environment on each call. A variable that is set but empty counts as unset, so `def`
// comes back in both cases.
std::string Setting(std::string_view name, std::string_view def) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(def);
}

// Every cached login of the account goes, in the background: each of its devices is
// checked at the OS service again on its next request.
void SweepLogins(Env& env, const std::string& username) {
  // The task may run after the handler has returned, so it takes the verifier pointer and a copy
  // of the name and nothing from `env`, which is a local of the handler.
  env.spawn([v = env.verifier, username] { v->DeleteUserTokens(username); });
}

// Issues a code under `parts` and hands it to `send`; a failed send forgets the code.
// Answers the request.
void IssueAndSend(web::Context& ctx, Env& env, const KeyParts& parts,
                  const std::function<Status(const std::string& code)>& send) {
  // The code is stored before it is sent, so from here on IfExistsVerifyCode is true for `parts`.
  const std::string code = env.codes->GenerateVerifyCode(parts);
  if (auto st = send(code); !st) {
    // Without this the user could not ask again for five minutes, though no code ever arrived.
    env.codes->CleanResetCode(parts);
    log::Errorf("发送验证码失败：{}", st.error().msg);
    return ReplyKey(ctx, codes::kFail, kKeySendFail);
  }
  Ok(ctx);
}

// Subject and content are both translated for the request's language; the code is the argument of
// the content text, which goes out as HTML.
Status SendCodeByEmail(web::Context& ctx, Env& env, const std::string& recipient, std::string_view subject_key,
                       const std::string& code) {
  const std::string& lang = ctx.Language();
  osentity::EmailRequest e{recipient, i18n::Tr(lang, subject_key), std::string(kContentTypeHTML),
                           i18n::Tr(lang, kKeyCodeEmailContent, {code})};
  return env.send_email(lang, e);
}

// No language is passed here, unlike for e-mail: the template code selects the message and the
// verify code is its variable part.
Status SendCodeBySms(Env& env, const std::string& mobile, std::string template_code, const std::string& code) {
  osentity::SmsRequest s;
  s.Mobile = mobile;
  s.VerifyCode = code;
  s.TemplateCode = std::move(template_code);
  return env.send_sms(s);
}

}  // namespace

void Passwd(web::Context& ctx) {
  auto p = Body<osentity::PasswdParam>(ctx);
  // The name is compared byte for byte with the verified caller, so "Alice01" is refused for
  // "alice01". `!p` has to stay first, as the other tests read the body.
  if (!p || p->Username != ctx.Header(web::kHeaderUsername) || p->OldPassword.empty() || p->NewPassword.empty()) {
    return ParamErr(ctx);
  }
  Env env = Current();
  // A refusal returns before the sweep, so a wrong old password leaves the cached logins as they
  // are.
  if (auto st = env.passwd(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  SweepLogins(env, p->Username);
  Ok(ctx);
}

void CheckResetPwd(web::Context& ctx) {
  const std::string name = ctx.Query("username");
  if (name.empty()) return ParamErr(ctx);
  Env env = Current();
  auto u = env.search_user(name);
  if (!u) return ReplyKey(ctx, codes::kParamErr, kKeyUserNotExist);
  // Empty contacts are left out. An account with neither gets an empty list and still a success
  // code.
  std::vector<osentity::ResetPwdInfo> ways;
  if (!u->Mobile.empty()) ways.push_back({std::string(kResetWayMobile), utils::MaskMobile(u->Mobile)});
  if (!u->Email.empty()) ways.push_back({std::string(kResetWayEmail), utils::MaskEmail(u->Email)});
  Ok(ctx, nlohmann::json(ways));
}

void SendResetPwdVerifyCode(web::Context& ctx) {
  const std::string name = ctx.Query("username"), way = ctx.Query("resetWay");
  if (name.empty() || way.empty()) return ParamErr(ctx);
  Env env = Current();
  auto u = env.search_user(name);
  if (!u) return ReplyKey(ctx, codes::kParamErr, kKeyUserNotExist);
  // The way is not part of the key: a code sent by e-mail also blocks one by SMS, and ResetPwd can
  // look it up without knowing the way. Both handlers use the name as sent, so the two requests
  // must spell it alike.
  const KeyParts parts{std::string(kCodePartResetPwd), name};
  // True until the code is used or its five minutes end. Five wrong guesses void the code but keep
  // the key taken, so guessing does not earn a fresh code early.
  if (env.codes->IfExistsVerifyCode(parts)) return ReplyKey(ctx, codes::kFail, kKeySendFrequently);
  if (way == kResetWayEmail) {
    if (u->Email.empty()) return ReplyKey(ctx, codes::kFail, kKeyNoReservedInfo);
    // Capturing by reference works because IssueAndSend calls the lambda before it returns.
    return IssueAndSend(ctx, env, parts, [&](const std::string& code) {
      return SendCodeByEmail(ctx, env, u->Email, kKeyResetPwdSubject, code);
    });
  }
  if (way == kResetWayMobile) {
    if (u->Mobile.empty()) return ReplyKey(ctx, codes::kFail, kKeyNoReservedInfo);
    return IssueAndSend(ctx, env, parts, [&](const std::string& code) {
      return SendCodeBySms(env, u->Mobile, Setting(kSettingSmsTemplateResetPwd, kDefaultSmsTemplateResetPwd), code);
    });
  }
  // Reached for any other way, "Email" with a capital included. The pending-code test comes
  // earlier, so such a request gets the "send frequently" answer while a code is out.
  ParamErr(ctx);
}

void ResetPwd(web::Context& ctx) {
  auto p = Body<osentity::ResetPwdReq>(ctx);
  if (!p || p->Username.empty() || p->VerifyCode.empty() || p->Password.empty()) return ParamErr(ctx);
  Env env = Current();
  // A right code is used up by this check and cannot serve twice. If the OS service then refuses
  // the new password, the user needs a new code.
  if (auto st = env.codes->CheckVerifyCode(p->VerifyCode, {std::string(kCodePartResetPwd), p->Username}); !st) {
    return Fail(ctx, st.error());
  }
  // Only the name and the new password go on to the OS service; the code has done its part here.
  if (auto st = env.reset_pwd(ctx.Language(), {p->Username, p->Password}); !st) return Fail(ctx, st.error());
  SweepLogins(env, p->Username);
  Ok(ctx);
}

void SendReservedInfoVerifyCode(web::Context& ctx) {
  auto p = Body<osentity::ReservedInfoParam>(ctx);
  if (!p || (p->Mobile.empty() && p->Email.empty())) return ParamErr(ctx);
  Env env = Current();
  // A mobile number wins: the e-mail address is then not used.
  const bool by_sms = !p->Mobile.empty();
  // The key holds the contact and not the caller, so the limit of one pending code applies to a
  // number or address, whoever asks.
  const KeyParts parts{std::string(kCodePartReservedInfo), by_sms ? p->Mobile : p->Email};
  if (env.codes->IfExistsVerifyCode(parts)) return ReplyKey(ctx, codes::kFail, kKeySendFrequently);
  IssueAndSend(ctx, env, parts, [&](const std::string& code) {
    if (by_sms) {
      return SendCodeBySms(env, p->Mobile, Setting(kSettingSmsTemplateReservedInfo, kDefaultSmsTemplateReservedInfo),
                           code);
    }
    return SendCodeByEmail(ctx, env, p->Email, kKeyReservedInfoSubject, code);
  });
}

void VerifyReservedInfo(web::Context& ctx) {
  auto p = Body<osentity::ReservedInfoVerifyParam>(ctx);
  if (!p || p->VerifyCode.empty() || (p->Mobile.empty() && p->Email.empty())) return ParamErr(ctx);
  Env env = Current();
  // Must pick the contact exactly as SendReservedInfoVerifyCode does. With both fields filled, the
  // code was stored under the mobile number, and a lookup by e-mail would not find it.
  const KeyParts parts{std::string(kCodePartReservedInfo), !p->Mobile.empty() ? p->Mobile : p->Email};
  if (auto st = env.codes->CheckVerifyCode(p->VerifyCode, parts); !st) return Fail(ctx, st.error());
  env.codes->CleanResetCode(parts);
  Ok(ctx);
}

void VerifyPwd(web::Context& ctx) {
  auto p = Body<osentity::CheckPwdParam>(ctx);
  if (!p || p->Password.empty()) return ParamErr(ctx);
  // Replaces whatever name the body carried, so a caller can confirm no password but their own.
  p->Username = ctx.Header(web::kHeaderUsername);
  Env env = Current();
  if (auto st = env.check_pwd(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  // Without a module the password is checked and nothing is remembered. With one, the flag holds
  // for fifteen minutes for this module, user and device: set for "close" on a phone, it does not
  // count for "reset" or on a laptop.
  if (!p->Module.empty()) env.codes->SetPwdVerifyFlag(p->Module, p->Username, ctx.Header(web::kHeaderDeviceID));
  Ok(ctx);
}

void GetPwdVerifyResult(web::Context& ctx) {
  const std::string module = ctx.Query("module");
  if (module.empty()) return ParamErr(ctx);
  Env env = Current();
  // A missing or expired flag is a successful answer with data false, not an error. Reading the
  // flag neither clears nor extends it.
  Ok(ctx, env.codes->CheckPwdVerifyFlag(module, ctx.Header(web::kHeaderUsername), ctx.Header(web::kHeaderDeviceID)));
}

void CancelPwdVerify(web::Context& ctx) {
  const std::string module = ctx.Query("module");
  if (module.empty()) return ParamErr(ctx);
  Env env = Current();
  // Needs the same module, user and device that VerifyPwd used; flags of the user's other devices
  // stay.
  env.codes->ClearPwdVerifyFlag(module, ctx.Header(web::kHeaderUsername), ctx.Header(web::kHeaderDeviceID));
  Ok(ctx);
}

}  // namespace tvl::core::user
