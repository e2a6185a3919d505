// Error values of the whole system.
//
// An operation that returns a result and an error returns tvl::Result<T>
// (std::expected<T, tvl::Error>); one that returns only an error returns tvl::Status.
// Exceptions are crashes: they are caught only at boundaries (request guard, SafeGo,
// worker pool, RPC boundary).
//
// An error may carry a reply code and an i18n key with its arguments (an "i18n
// error"): a handler answers it with that code and the key translated into the
// request's language. Wrapping keeps the code and key, so an i18n error wrapped any
// number of times still answers as itself.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/tvlerrors/codes.h"

namespace tvl {

// One error: its text (often Chinese, exactly as the system words it), and optionally
// the reply code and the i18n key with its arguments that a handler answers with.
struct Error {
  std::string msg;                // the error text
  std::string code;               // reply code such as "A00400"; empty when none
  std::string i18n_key;           // e.g. "error.common.param_err"; empty when none
  std::vector<std::string> args;  // arguments of the i18n key, as text

  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  Error(std::string m, std::string c) : msg(std::move(m)), code(std::move(c)) {}

  const std::string& Text() const { return msg; }
  bool IsI18n() const { return !i18n_key.empty(); }
  // The reply code to answer with: the own code, else "A00500".
  std::string_view ReplyCode() const { return code.empty() ? std::string_view(codes::kFail) : code; }

  // True when this error is, or wraps, the shared error `target`: for i18n errors the
  // same key and code; otherwise the same text.
  bool Is(const Error& target) const {
    if (target.IsI18n()) return i18n_key == target.i18n_key && ReplyCode() == target.ReplyCode();
    return msg == target.msg || (msg.size() > target.msg.size() + 2 && msg.ends_with(": " + target.msg));
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

namespace detail {
inline std::string ArgText(std::string s) { return s; }
inline std::string ArgText(std::string_view s) { return std::string(s); }
inline std::string ArgText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string ArgText(bool b) { return b ? "true" : "false"; }
template <class T>
  requires std::is_arithmetic_v<T>
std::string ArgText(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    std::string s = std::to_string(v);
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  } else {
    return std::to_string(v);
  }
}
}  // namespace detail

// An error that answers with `code` and the translation of `key` filled with `args`.
// Its text is the key alone. Arguments are kept as text (numbers in decimal).
template <class... A>
Error I18nError(std::string_view code, std::string_view key, A&&... args) {
  Error e{std::string(key), std::string(code)};
  e.i18n_key = std::string(key);
  (e.args.push_back(detail::ArgText(std::forward<A>(args))), ...);
  return e;
}

// The parameter error every handler answers for bad input: "A00400" and
// "error.common.param_err".
inline Error ParamError() { return I18nError(codes::kParamErr, keys::kParamErr); }

// A copy of `e` with the given arguments (for a shared I18nError value).
template <class... A>
Error WithArgs(Error e, A&&... args) {
  e.args.clear();
  (e.args.push_back(detail::ArgText(std::forward<A>(args))), ...);
  return e;
}

// Wraps an error in context: text "<context>: <inner text>", code and key kept.
inline Error Wrap(Error inner, std::string_view context) {
  inner.msg = std::string(context) + ": " + inner.msg;
  return inner;
}

// Err("text") builds the error side of a Result or Status.
inline std::unexpected<Error> Err(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }

// Ok() is the success value of a Status.
inline Status Ok() { return {}; }

}  // namespace tvl
