// JSON conversion of the shared records through one field table per record.
//
// A record lists its JSON form once, in a static member function:
//
//   struct FSUsage {
//     std::string PoolName; uint64_t Used = 0;
//     static auto JsonFields() {
//       using namespace tvl::jsonrec;
//       return std::make_tuple(F("poolName", &FSUsage::PoolName), O("used", &FSUsage::Used));
//     }
//   };
//
// F(key, member)   always written;
// O(key, member)   omitted when empty (empty text or list or map, 0, false, absent
//                  optional, JSON null);
// E<Base>()        the fields of a base record at the top level of the object;
// EO(key?, member) an optional embedded record (std::optional<B>): its fields at the top
//                  level when present, nothing when absent; decoding creates it when any
//                  of its keys is present.
// Fields absent from the table are not serialised.
//
// Decoding follows the lenient rules of the peers: a missing key or null leaves the
// field at its default; a value of the wrong type is an error naming the key path.
// Decode/Parse never throw; to_json/from_json (used by nlohmann for nested records) do
// throw nlohmann exceptions, which Decode/Parse turn into errors.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::jsonrec {

template <class T, class M>
struct Field {
  const char* key;
  M T::*ptr;
  bool omit;
};

template <class B>
struct Embed {};

template <class T, class B>
struct EmbedOpt {
  std::optional<B> T::*ptr;
};

template <class T, class M>
constexpr Field<T, M> F(const char* key, M T::*ptr) {
  return {key, ptr, false};
}
template <class T, class M>
constexpr Field<T, M> O(const char* key, M T::*ptr) {
  return {key, ptr, true};
}
template <class B>
constexpr Embed<B> E() {
  return {};
}
template <class T, class B>
constexpr EmbedOpt<T, B> EO(std::optional<B> T::*ptr) {
  return {ptr};
}

// A record is a type with a field table.
template <class T>
concept Record = requires { T::JsonFields(); };

// Raised while decoding; carries the key path. Caught by Decode/Parse.
struct DecodeError : std::runtime_error {
  DecodeError(std::string p, std::string r) : std::runtime_error(p.empty() ? r : p + ": " + r), path(std::move(p)), reason(std::move(r)) {}
  std::string path;    // dotted key path, e.g. "ugn.username"; empty at the top
  std::string reason;  // what was wrong
};

namespace detail {

template <class>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return v.is_null() || ((v.is_array() || v.is_object() || v.is_string()) && v.empty());
  } else if constexpr (kIsOptional<M>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <class M>
void Put(nlohmann::json& j, const char* key, const M& v) {
  if constexpr (kIsOptional<M>) {
    if (v.has_value()) {
      j[key] = *v;
    } else {
      j[key] = nullptr;
    }
  } else {
    j[key] = v;
  }
}

template <class M>
void Get(const nlohmann::json& src, const char* key, M& out) {
  try {
    if constexpr (kIsOptional<M>) {
      out.emplace();
      src.get_to(*out);
    } else if constexpr (std::is_same_v<M, nlohmann::json>) {
      out = src;
    } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::string>) {
      src.get_to(out);
    } else if constexpr (std::is_integral_v<M>) {
      // Numbers only; a fraction or a negative value for an unsigned field is refused.
      if (!src.is_number()) throw DecodeError("", std::string("type must be number, but is ") + src.type_name());
      if (src.is_number_float()) {
        double d = src.get<double>();
        if (d != static_cast<double>(static_cast<long long>(d))) throw DecodeError("", "number is not an integer");
      }
      if constexpr (std::is_unsigned_v<M>) {
        if (src.is_number_integer() && !src.is_number_unsigned() && src.get<int64_t>() < 0)
          throw DecodeError("", "negative value for an unsigned field");
      }
      if (src.is_number_unsigned()) {
        if (src.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<M>::max()))
          throw DecodeError("", "number out of range");
      } else if (src.is_number_integer()) {
        int64_t x = src.get<int64_t>();
        if (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<M>::max()))
          throw DecodeError("", "number out of range");
        if constexpr (std::is_signed_v<M>) {
          if (x < static_cast<int64_t>(std::numeric_limits<M>::min())) throw DecodeError("", "number out of range");
        }
      }
      src.get_to(out);
    } else {
      if (!src.is_null()) src.get_to(out);
    }
  } catch (const DecodeError& e) {
    throw DecodeError(e.path.empty() ? std::string(key) : std::string(key) + "." + e.path, e.reason);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.type_error.302] "; keep only the sentence.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    throw DecodeError(key, what);
  }
}

template <class T>
void WriteAll(nlohmann::json& j, const T& v);
template <class T>
void ReadAll(const nlohmann::json& j, T& v);
template <class T>
std::vector<const char*> AllKeys();

template <class T, class FT, class M>
void WriteItem(nlohmann::json& j, const T& v, const Field<FT, M>& f) {
  const M& m = v.*(f.ptr);
  if (f.omit && IsEmpty(m)) return;
  Put(j, f.key, m);
}
template <class T, class B>
void WriteItem(nlohmann::json& j, const T& v, const Embed<B>&) {
  WriteAll(j, static_cast<const B&>(v));
}
template <class T, class FT, class B>
void WriteItem(nlohmann::json& j, const T& v, const EmbedOpt<FT, B>& e) {
  const auto& m = v.*(e.ptr);
  if (m.has_value()) WriteAll(j, *m);
}

template <class T, class FT, class M>
void ReadItem(const nlohmann::json& j, T& v, const Field<FT, M>& f) {
  auto it = j.find(f.key);
  if (it == j.end() || it->is_null()) return;
  Get(*it, f.key, v.*(f.ptr));
}
template <class T, class B>
void ReadItem(const nlohmann::json& j, T& v, const Embed<B>&) {
  ReadAll(j, static_cast<B&>(v));
}
template <class T, class FT, class B>
void ReadItem(const nlohmann::json& j, T& v, const EmbedOpt<FT, B>& e) {
  for (const char* k : AllKeys<B>()) {
    if (j.contains(k)) {
      B b{};
      ReadAll(j, b);
      (v.*(e.ptr)) = std::move(b);
      return;
    }
  }
}

template <class FT, class M>
void KeysOf(std::vector<const char*>& keys, const Field<FT, M>& f) {
  keys.push_back(f.key);
}
template <class B>
void KeysOf(std::vector<const char*>& keys, const Embed<B>&) {
  for (auto* k : AllKeys<B>()) keys.push_back(k);
}
template <class FT, class B>
void KeysOf(std::vector<const char*>& keys, const EmbedOpt<FT, B>&) {
  for (auto* k : AllKeys<B>()) keys.push_back(k);
}

template <class T>
void WriteAll(nlohmann::json& j, const T& v) {
  std::apply([&](const auto&... item) { (WriteItem(j, v, item), ...); }, T::JsonFields());
}
template <class T>
void ReadAll(const nlohmann::json& j, T& v) {
  std::apply([&](const auto&... item) { (ReadItem(j, v, item), ...); }, T::JsonFields());
}
template <class T>
std::vector<const char*> AllKeys() {
  std::vector<const char*> keys;
  std::apply([&](const auto&... item) { (KeysOf(keys, item), ...); }, T::JsonFields());
  return keys;
}

}  // namespace detail

// nlohmann's hooks for every record; brought into a record's namespace with
// `using tvl::jsonrec::to_json; using tvl::jsonrec::from_json;` so that ADL finds them.
template <Record T>
void to_json(nlohmann::json& j, const T& v) {
  j = nlohmann::json::object();
  detail::WriteAll(j, v);
}

template <Record T>
void from_json(const nlohmann::json& j, T& v) {
  if (j.is_null()) return;
  if (!j.is_object()) throw DecodeError("", std::string("type must be object, but is ") + j.type_name());
  detail::ReadAll(j, v);
}

// Decode a JSON value into a fresh record (or any convertible type). Never throws.
template <class T>
tvl::Result<T> Decode(const nlohmann::json& j) {
  try {
    T v{};
    if constexpr (Record<T>) {
      from_json(j, v);
    } else {
      j.get_to(v);
    }
    return v;
  } catch (const DecodeError& e) {
    return tvl::Err(std::string("invalid JSON: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    return tvl::Err(std::string("invalid JSON: ") + e.what());
  }
}

// Parse and decode JSON text. Never throws; empty or malformed text is an error.
template <class T>
tvl::Result<T> Parse(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return tvl::Err(text.empty() ? "invalid JSON: empty input" : "invalid JSON: malformed text");
  return Decode<T>(j);
}

// The JSON object of a record.
template <Record T>
nlohmann::json ToJson(const T& v) {
  nlohmann::json j;
  to_json(j, v);
  return j;
}

// The JSON text of a record.
template <Record T>
std::string Dump(const T& v) {
  return ToJson(v).dump();
}

}  // namespace tvl::jsonrec
