// Reply codes of the envelope and the i18n keys that every program's catalogue has.
// Clients treat exactly kSuccess as success.
#pragma once

#include <string_view>

namespace tvl::codes {

inline constexpr std::string_view kInProgress = "A00102";     // intermediate result
inline constexpr std::string_view kSuccess = "A00200";        // "ok"
inline constexpr std::string_view kParamErr = "A00400";       // bad request parameter
inline constexpr std::string_view kNotLogin = "A00401";       // not logged in / token bad
inline constexpr std::string_view kForbidden = "A00403";      // no permission
inline constexpr std::string_view kNotFound = "A00404";       // no such route
inline constexpr std::string_view kTooEarly = "A00425";       // thumbnail not ready
inline constexpr std::string_view kUpgradeBusy = "A00460";    // update tool busy / failed
inline constexpr std::string_view kUpgradeReady = "A00461";   // update package ready
inline constexpr std::string_view kFail = "A00500";           // failure (default code)
inline constexpr std::string_view kNotImplemented = "A00501"; // no thumbnail possible
inline constexpr std::string_view kUnreachable = "A00600";    // peer unreachable
inline constexpr std::string_view kUUIDIncorrect = "A00996";  // login of another device
inline constexpr std::string_view kPowerSave = "A00997";      // refused in power save
inline constexpr std::string_view kPinNotSet = "A00998";      // space PIN not set
inline constexpr std::string_view kPinIncorrect = "A00999";   // space PIN wrong

inline constexpr std::string_view kMsgOK = "ok";
inline constexpr std::string_view kMsgNotFound = "not found";
inline constexpr std::string_view kMsgTooEarly = "too early";
inline constexpr std::string_view kMsgNotImplemented = "not implemented";

}  // namespace tvl::codes

namespace tvl::keys {

inline constexpr std::string_view kParamErr = "error.common.param_err";
inline constexpr std::string_view kInternalServerErr = "error.common.internal_server_err";
inline constexpr std::string_view kSystemPowerSaveErr = "error.common.system_power_save_err";

}  // namespace tvl::keys
