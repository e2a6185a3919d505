// The device token: proof to the cloud registry of which physical device calls.
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

// The serial-number file read for the token.
inline constexpr std::string_view kDeviceSNFile = "/oem/tarvelle-sn";
inline constexpr std::string_view kErrDeviceInfo = "设备信息错误";
inline constexpr std::string_view kErrGetKey = "获取秘钥失败";

// The device serial (from "/oem/tarvelle-sn", trimmed) sealed with AES-256-GCM under the
// SHA-256 of `id` (the device uuid), as lower-case hex: 2 * (28 + serial length)
// characters, different on every call. Errors: "设备信息错误" for an empty id (the
// file is not read), "获取秘钥失败" when the file cannot be read, the cipher's error.
Result<std::string> GenerateEncryptSN(std::string_view id);

}  // namespace tvl::sutils
