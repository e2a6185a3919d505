#include "common/osentity/notify.h"

#include <chrono>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/tvlerrors/codes.h"

namespace tvl::osentity {
namespace {

// A random (version 4) UUID in its 36-character text form.
std::string NewRandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failed; fall back to the clock so that the notice still gets
    // a distinct id (ids are not secrets).
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(t >> ((i % 8) * 8)) ^ static_cast<unsigned char>(i * 37);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace

NotifyData& NotifyData::Init() {
  if (UUID.empty()) UUID = NewRandomUUID();
  if (SendTime == 0) {
    SendTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  }
  Status = std::string(kNoticeStatusUnread);
  return *this;
}

tvl::Status NotifyData::Validate() const {
  if (!Source.empty() && !Type.empty() && !Title.empty() && !Content.empty()) return Ok();
  return Err(I18nError(std::string(codes::kFail), std::string(keys::kParamErr)));
}

}  // namespace tvl::osentity
