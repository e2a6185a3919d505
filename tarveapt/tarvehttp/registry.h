// The generic call to the makers' registry: "<registry base>/tvl<path>?<query>" on the
// API client, with the device's identity headers, answered by the reply envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::kup::tarvehttp {

inline constexpr std::string_view kCodeSuccess = codes::kSuccess;
inline constexpr std::string_view kCodeInvokeRegistry = codes::kUnreachable;
inline constexpr std::string_view kMsgInvokeRegistry = "InvokeRegistryError";
inline constexpr std::string_view kHeaderSN = "x-sn";
inline constexpr std::string_view kHeaderUUID = "x-uuid";

struct RegistryArgs {
  std::string path;    // after "/tvl", e.g. "/tarvelle/module/diff/latest"
  std::string method = "GET";
  std::string query;   // without "?"; every value already URL-encoded by the caller
  std::optional<std::string> body;
};

template <class T>
struct RegistryReply {
  std::string code;
  std::optional<T> data;  // absent when the envelope's "data" is null or missing
  std::string msg;
};

// The envelope with its data as JSON. A transport failure (no answer) is logged as
// "invoke registry err:<error>" and gives "A00600", no data, "InvokeRegistryError".
// An answer outside 2xx, without a JSON content type, or not an envelope gives an
// empty code and message. Blocks for at most the API client's limits.
RegistryReply<nlohmann::json> RegistryForwardJSON(const RegistryArgs& args);

// The same with the data decoded into T; data that does not decode into T counts as an
// answer that is not an envelope (empty code and message).
template <class T>
RegistryReply<T> RegistryForward(const RegistryArgs& args) {
  auto raw = RegistryForwardJSON(args);
  RegistryReply<T> out{raw.code, std::nullopt, raw.msg};
  if (raw.data) {
    try {
      out.data = raw.data->template get<T>();
    } catch (const std::exception&) {
      return RegistryReply<T>{};
    }
  }
  return out;
}

// The registry's identity headers: the MD5 (hex) of the trimmed serial of
// "/oem/tarvelle-sn" ("" when unreadable) and the device UUID.
std::string SerialDigest();

}  // namespace tvl::kup::tarvehttp
