// Error values of the whole system.
//
// An operation that returns a result and an error returns tvl::Result<T>
// (std::expected<T, tvl::Error>); one that returns only an error returns tvl::Status.
// Exceptions are crashes: they are caught only at boundaries (request guard, SafeGo,
// worker pool, RPC boundary).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tvl {

// One error: its text (often Chinese, exactly as the system words it), and optionally
// the reply code and the i18n key with its arguments that a handler answers with.
struct Error {
  std::string msg;                // the error text
  std::string code;               // reply code such as "A00400"; empty when none
  std::string i18n_key;           // e.g. "error.common.param_err"; empty when none
  std::vector<std::string> args;  // arguments of the i18n key

  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  Error(std::string m, std::string c) : msg(std::move(m)), code(std::move(c)) {}

  const std::string& Text() const { return msg; }
  bool IsI18n() const { return !i18n_key.empty(); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Err("text") builds the error side of a Result or Status.
inline std::unexpected<Error> Err(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

// Ok() is the success value of a Status.
inline Status Ok() { return {}; }

}  // namespace tvl
