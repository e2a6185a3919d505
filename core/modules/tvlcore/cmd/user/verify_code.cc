/*
 * Issues, checks and voids one-time digit codes, and sets and reads expiring flags, as entries of
 * one cache. GenerateVerifyCode stores a code under its joined key; CheckVerifyCode reads it, then
 * deletes it on a match or writes it back with one more wrong guess. Issuing, checking and
 * cleaning a code hold the same lock, because no other change may come between the check's read
 * and its write; the flag methods make one cache call and take no lock.
 */
#include "core/modules/tvlcore/cmd/user/verify_code.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace tvl::core::user {
namespace {

// What is kept under a code's key.
struct IssuedCode {
  std::string code;    // "" once void
  int wrong = 0;       // wrong guesses so far
  int64_t until_ms = 0;  // the end of the 5 minutes of its send
};

// The 1 ms floor keeps the lifetime positive when the end passes between the cache read and the
// write: an end of 300000 seen at 300002 gives 1, not -2.
std::chrono::milliseconds Left(const IssuedCode& c, int64_t now) {
  return std::chrono::milliseconds(std::max<int64_t>(1, c.until_ms - now));
}

}  // namespace

std::string RandomDigits(size_t digits) {
  std::string out;
  unsigned char buf[32];
  while (out.size() < digits) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes for a verify code");
    // 250 is the largest multiple of 10 below 256: no digit is likelier than another.
    for (unsigned char b : buf) {
      if (b < 250 && out.size() < digits) out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return out;
}

std::string VerifyCodes::Key(const KeyParts& parts) {
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += '_';
    key += parts[i];
  }
  return key;
}

std::string VerifyCodes::GenerateVerifyCode(const KeyParts& parts) {
  std::string code = RandomDigits(kVerifyCodeDigits);
  const int64_t now = cache_.NowMs();
  // The end is stored as an absolute time so that CheckVerifyCode can write the entry back without
  // lengthening its life.
  IssuedCode c{code, 0, now + std::chrono::duration_cast<std::chrono::milliseconds>(kVerifyCodeLifetime).count()};
  std::lock_guard lk(mu_);
  cache_.Set(Key(parts), c, kVerifyCodeLifetime);
  return code;
}

bool VerifyCodes::IfExistsVerifyCode(const KeyParts& parts) const { return cache_.Get<IssuedCode>(Key(parts)).has_value(); }

void VerifyCodes::CleanResetCode(const KeyParts& parts) {
  std::lock_guard lk(mu_);
  cache_.Delete(Key(parts));
}

Status VerifyCodes::CheckVerifyCode(std::string_view code, const KeyParts& parts) {
  const std::string key = Key(parts);
  std::lock_guard lk(mu_);
  auto c = cache_.Get<IssuedCode>(key);
  // The void test comes before the comparison, or an empty guess would equal the emptied code.
  if (!c || c->code.empty()) return Err(std::string(kMsgCodeExpired));
  if (c->code == code) {
    cache_.Delete(key);
    return Ok();
  }
  // With a limit of 5, the fifth wrong guess empties the code and still answers kMsgCodeWrong; the
  // sixth gets kMsgCodeExpired.
  if (++c->wrong >= kMaxWrongGuesses) c->code.clear();
  // Kept to the end of its 5 minutes: a void code still holds back a new send.
  (void)cache_.Replace(key, *c, Left(*c, cache_.NowMs()));
  return Err(std::string(kMsgCodeWrong));
}

void VerifyCodes::SetPwdVerifyFlag(std::string_view module, std::string_view username, std::string_view device_id) {
  // Just the marker's presence is read back, so it carries no data.
  cache_.Set(Key({std::string(module), std::string(username), std::string(device_id)}), cache::Marker{},
             kPwdVerifyLifetime);
}

bool VerifyCodes::CheckPwdVerifyFlag(std::string_view module, std::string_view username,
                                     std::string_view device_id) const {
  return cache_.Get<cache::Marker>(Key({std::string(module), std::string(username), std::string(device_id)})).has_value();
}

void VerifyCodes::ClearPwdVerifyFlag(std::string_view module, std::string_view username, std::string_view device_id) {
  cache_.Delete(Key({std::string(module), std::string(username), std::string(device_id)}));
}

VerifyCodes& DefaultVerifyCodes() {
  static VerifyCodes* codes = new VerifyCodes(cache::Process());  // lives until exit
  return *codes;
}

}  // namespace tvl::core::user
