/*
 * Converts the SDK's records to and from JSON and derives a space's names and hash from its owner
 * triple. Decoding checks that the value is an object, then passes each key through Take, which
 * settles missing and null keys alike; nested records and lists come back through the same
 * from_json functions.
 */
#include "sdk/dto/dto.h"

#include <filesystem>

namespace tvl::sdk::dto {
namespace {

// Assigns T{} for a missing or null key instead of leaving the old value, so decoding into a
// reused record carries nothing over.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    it->get_to(out);
  } else {
    out = T{};
  }
}

// Needed because find on a non-object just reports no match: without this check an array or a
// string would decode as an empty record.
void RequireObject(const nlohmann::json& j, const char* what) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, std::string(what) + " is not an object", &j);
}

// Inner white space stays: for " a b " b is 1 and e is 3, giving the three characters "a b". Text
// of white space alone becomes empty.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// For user "alice" with no group and namespace "main" this gives "tarve_alice_main" and leaves
// GroupName as "alice", so the record no longer equals an unfilled copy.
std::string UserGroupNamespace::SchemaName() {
  if (GroupName.empty()) GroupName = Username;
  return "tarve_" + GroupName + "_" + Namespace;
}

std::string UserGroupNamespace::String() {
  if (GroupName.empty()) GroupName = Username;
  return GroupName + "-" + Namespace;
}

std::string UserGroupNamespace::GetRealPrefix(std::string_view pool) {
  if (GroupName.empty()) GroupName = Username;
  return (std::filesystem::path("/home") / GroupName / Namespace / (pool.empty() ? std::string_view("syspool") : pool))
      .lexically_normal()
      .string();
}

int64_t UserGroupNamespace::HashInt() {
  const std::string key = String();
  uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned bytes keep values above 127 from being sign-extended into the hash; the
  // multiplication wraps modulo 2^64.
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // The mask keeps 62 bits, so the largest result is 2^62 - 1 and the cast cannot go negative.
  return static_cast<int64_t>(h & 0x3fffffffffffffffULL);
}

UserGroupNamespace TrimmedSpace(std::string username, std::string group, std::string ns) {
  return UserGroupNamespace{Trim(std::move(username)), Trim(std::move(group)), Trim(std::move(ns))};
}

void to_json(nlohmann::json& j, const UserGroupNamespace& u) {
  j = {{"username", u.Username}, {"groupname", u.GroupName}, {"namespace", u.Namespace}};
}

void from_json(const nlohmann::json& j, UserGroupNamespace& u) {
  RequireObject(j, "ugn");
  Take(j, "username", u.Username);
  Take(j, "groupname", u.GroupName);
  Take(j, "namespace", u.Namespace);
}

// The output includes appDSN, so the encoded text is as secret as the record.
void to_json(nlohmann::json& j, const AppRegisterInfo& a) {
  j = {{"appCode", a.AppCode}, {"appName", a.AppName}, {"appDSN", a.AppDSN}, {"appAddr", a.AppAddr},
       {"ugnList", a.UGNList}};
}

void from_json(const nlohmann::json& j, AppRegisterInfo& a) {
  RequireObject(j, "app info");
  Take(j, "appCode", a.AppCode);
  Take(j, "appName", a.AppName);
  Take(j, "appDSN", a.AppDSN);
  Take(j, "appAddr", a.AppAddr);
  Take(j, "ugnList", a.UGNList);
}

void to_json(nlohmann::json& j, const FileEvent& e) {
  j = {{"ugn", e.UGN}, {"srcUfi", e.SrcUFI}, {"ufi", e.UFI}, {"inode", e.Inode}, {"action", e.Action},
       {"withAvatar", e.WithAvatar}};
}

void from_json(const nlohmann::json& j, FileEvent& e) {
  RequireObject(j, "file event");
  Take(j, "ugn", e.UGN);
  Take(j, "srcUfi", e.SrcUFI);
  Take(j, "ufi", e.UFI);
  Take(j, "inode", e.Inode);
  Take(j, "action", e.Action);
  Take(j, "withAvatar", e.WithAvatar);
}

}  // namespace tvl::sdk::dto
