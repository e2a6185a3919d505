#include "sdk/dto/dto.h"

namespace tvl::sdk::dto {
namespace {

template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    it->get_to(out);
  } else {
    out = T{};
  }
}

void RequireObject(const nlohmann::json& j, const char* what) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, std::string(what) + " is not an object", &j);
}

}  // namespace

void to_json(nlohmann::json& j, const UserGroupNamespace& u) {
  j = {{"username", u.Username}, {"groupname", u.GroupName}, {"namespace", u.Namespace}};
}

void from_json(const nlohmann::json& j, UserGroupNamespace& u) {
  RequireObject(j, "ugn");
  Take(j, "username", u.Username);
  Take(j, "groupname", u.GroupName);
  Take(j, "namespace", u.Namespace);
}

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
