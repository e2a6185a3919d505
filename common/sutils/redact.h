// Secrets that travel in a request's query, kept out of every log line: the access
// log, the 404 line, the client's failures. A line that names a request target or a
// URL writes RedactTarget of it.
//
//   TVL_LOGD("call {}: {}", sutils::RedactTarget(url), why);
//   // "/tvl/user/avatar?token=t&size=2" -> "/tvl/user/avatar?size=2"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvl::sutils {

// Query parameters whose values are secrets: login tokens and one-time-link tokens,
// passwords, space PINs, verify and share codes, the encrypted token and device of
// signed requests, OAuth2 codes, device codes of pending logins, tokens and client
// secrets.
inline const std::vector<std::string> kRedactedQuery = {
    "token",         "verifyCode",   "eToken",   "eDeviceId",     "code",      "refresh_token",
    "access_token",  "password",     "pinCode",  "client_secret", "shareCode",
    "deviceCode",
};

// `target` (a request target, or a whole URL) without the parameters named in
// `query` (matched on the %-decoded name): each is left out with its value, the rest
// keeps its order and spelling, a fragment after the query is dropped. A target
// without a query is returned as it is.
std::string RedactTarget(std::string_view target, const std::vector<std::string>& query = kRedactedQuery);

}  // namespace tvl::sutils
