// Records the app SDK exchanges with the system: the owner triple of a space, the
// app's registration record, and one file event.
//
// JSON: every key is written (empty values too); when decoding, a missing key leaves
// the field empty, keys the SDK does not know are ignored, and a key of the wrong type
// throws nlohmann's exception. Plain values, safe on any thread.
#pragma once

#include <cstdint>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tvl::sdk::dto {

// The owner triple of a space: "username", "groupname", "namespace" ("main" personal,
// "private" PIN-protected, a group's namespace). The owner is the group name when set,
// otherwise the user name.
struct UserGroupNamespace {
  std::string Username;
  std::string GroupName;
  std::string Namespace;

  const std::string& Owner() const { return GroupName.empty() ? Username : GroupName; }
  bool operator==(const UserGroupNamespace&) const = default;

  // The derived names. Each first fills an empty group name with the user name, in
  // this record, so the record carries the owner in GroupName from then on.
  // "tarve_" owner "_" namespace: the space's database schema.
  std::string SchemaName();
  // owner "-" namespace.
  std::string String();
  // "/home/<owner>/<namespace>/<pool>", pool "syspool" when empty: the space's folder.
  std::string GetRealPrefix(std::string_view pool);
  // FNV-1a 64 of owner "-" namespace with the two top bits cleared (non-negative).
  int64_t HashInt();
};

// The space a request names: "x-username", "x-group-name" and "x-namespace", each
// trimmed of surrounding white space; nothing else is checked. Any request type with
// Header(name) (the web layer's Context).
UserGroupNamespace TrimmedSpace(std::string username, std::string group, std::string ns);
template <class Ctx>
  requires requires(const Ctx& c) {
    { c.Header(std::string_view()) } -> std::convertible_to<std::string>;
  }
UserGroupNamespace NewUserNamespaceFromContext(const Ctx& ctx) {
  return TrimmedSpace(ctx.Header("x-username"), ctx.Header("x-group-name"), ctx.Header("x-namespace"));
}
void to_json(nlohmann::json& j, const UserGroupNamespace& u);
void from_json(const nlohmann::json& j, UserGroupNamespace& u);

// The app's record at the OS service (GET "/os/app/info"). "appDSN" (the database
// connection string, with its password) may be empty; it is a secret: never logged.
struct AppRegisterInfo {
  std::string AppCode;
  std::string AppName;
  std::string AppDSN;
  std::string AppAddr;  // the web server's listen address, "host:port"
  std::vector<UserGroupNamespace> UGNList;
  bool operator==(const AppRegisterInfo&) const = default;
};
void to_json(nlohmann::json& j, const AppRegisterInfo& a);
void from_json(const nlohmann::json& j, AppRegisterInfo& a);

// The file event types.
inline constexpr int kFileAdded = 1;
inline constexpr int kFileRemoved = 2;
inline constexpr int kFileMoved = 3;

// One file event of a space, the body of a delivery.
struct FileEvent {
  UserGroupNamespace UGN;  // "ugn"
  std::string SrcUFI;      // "srcUfi": the former UFI of a move
  std::string UFI;         // "ufi"
  uint64_t Inode = 0;
  int Action = 0;          // the file event type
  bool WithAvatar = false;
  bool operator==(const FileEvent&) const = default;
};
void to_json(nlohmann::json& j, const FileEvent& e);
void from_json(const nlohmann::json& j, FileEvent& e);

}  // namespace tvl::sdk::dto
