// Small helpers shared by the app SDK's packages.
//
//   if (tvl::sdk::utils::ParseBool(env).value_or(false)) ...   // "1", "t", "TRUE", ...
//   std::string code = tvl::sdk::utils::MD5Hex("notes1video");  // 32 lower-case hex digits
//   throw tvl::sdk::utils::StartupError("appCode empty");       // ends an app's start
//
// All functions are thread-safe and never throw (StartupError is meant to be thrown).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tvl::sdk::utils {

// A failure that ends an app's start-up: the app's entry (sdk/entry.h) prints its text
// and ends the process with status 1, so the OS service's supervisor starts the app
// again. Inside a host program (the core server) the task that met it ends instead,
// caught by the task's crash guard.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boolean forms of a setting: "1", "t", "T", "true", "TRUE", "True" are true;
// "0", "f", "F", "false", "FALSE", "False" false; anything else none.
std::optional<bool> ParseBool(std::string_view text);

// The lower-case hex MD5 digest (32 characters) of `text`.
std::string MD5Hex(std::string_view text);

}  // namespace tvl::sdk::utils
