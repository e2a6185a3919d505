// The one-time verify codes of password resets and contact proofs, and the password
// re-entry flags, kept in the core's process cache (lost when the core restarts).
//
//   user::VerifyCodes codes(cache::Process());
//   auto code = codes.GenerateVerifyCode({"resetPwd", "alice01"});   // 6 digits, 5 minutes
//   if (auto st = codes.CheckVerifyCode(sent, {"resetPwd", "alice01"}); !st) ...
//
// Keys are the parts joined by "_" ("resetPwd_alice01", "reservedInfo_<contact>";
// "<module>_<user>_<device>" for a flag).
//
// A code is issued for 5 minutes from its send and is used once. It takes at most
// kMaxWrongGuesses wrong guesses: the last voids it, every later check answers as if
// none were issued, and the key still counts as issued (a new send is refused as too
// frequent) until the 5 minutes of the send have run out.
//
// Thread-safe: one lock orders the checks of the codes; the cache locks itself.
#pragma once

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/cache/cache.h"

namespace tvl::core::user {

inline constexpr std::chrono::minutes kVerifyCodeLifetime{5};
inline constexpr std::chrono::minutes kPwdVerifyLifetime{15};
inline constexpr int kMaxWrongGuesses = 5;
inline constexpr size_t kVerifyCodeDigits = 6;
inline constexpr std::string_view kCodePartResetPwd = "resetPwd";
inline constexpr std::string_view kCodePartReservedInfo = "reservedInfo";
// The check's errors (plain texts, not translated).
inline constexpr std::string_view kMsgCodeExpired = "验证码已失效，请重新发送";
inline constexpr std::string_view kMsgCodeWrong = "验证码错误";

using KeyParts = std::vector<std::string>;

class VerifyCodes {
 public:
  explicit VerifyCodes(cache::Cache& cache) : cache_(cache) {}
  VerifyCodes(const VerifyCodes&) = delete;
  VerifyCodes& operator=(const VerifyCodes&) = delete;

  // A new code of kVerifyCodeDigits random decimal digits (OpenSSL's generator),
  // stored under the key for kVerifyCodeLifetime over any earlier one.
  std::string GenerateVerifyCode(const KeyParts& parts);
  // True while a code is issued under the key (also a voided one, see above).
  bool IfExistsVerifyCode(const KeyParts& parts) const;
  // Forgets the key (a failed send, a proven contact).
  void CleanResetCode(const KeyParts& parts);
  // Ok and the code used up when `code` is the issued one; kMsgCodeExpired when none
  // is issued or it is void; kMsgCodeWrong for another code (counted).
  Status CheckVerifyCode(std::string_view code, const KeyParts& parts);

  void SetPwdVerifyFlag(std::string_view module, std::string_view username, std::string_view device_id);
  bool CheckPwdVerifyFlag(std::string_view module, std::string_view username, std::string_view device_id) const;
  void ClearPwdVerifyFlag(std::string_view module, std::string_view username, std::string_view device_id);

  static std::string Key(const KeyParts& parts);

 private:
  cache::Cache& cache_;
  std::mutex mu_;
};

// The store of the running core, over cache::Process().
VerifyCodes& DefaultVerifyCodes();

// A random code of `digits` decimal digits from OpenSSL's generator.
std::string RandomDigits(size_t digits);

}  // namespace tvl::core::user
