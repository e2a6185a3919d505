// Image references and runtime namespaces: the pure naming rules of the container
// handler.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice::docker {

// The registry that short image references default to.
inline constexpr std::string_view kDockerHub = "docker.io";

// The full reference of a typed image name and tag (an empty tag is "latest"):
//   "nginx"                      -> "docker.io/library/nginx:<tag>"
//   "user/app"                   -> "docker.io/user/app:<tag>"
//   "reg.example/ns/app", "localhost/app", "127.0.0.1:5000/app"
//                                -> the name as typed, ":" and the tag
// A first piece that holds "." or ":" or is "localhost" names a registry host; a
// name of three or more pieces is used as typed too.
std::string generateImageRef(std::string_view name, std::string_view tag);

// A stored reference back into (image name, tag): the tag is what follows the last
// ":" (none when that ":" belongs to a registry port); a Docker Hub reference loses
// its registry and the "library" piece. "" gives {"", ""}.
std::pair<std::string, std::string> parseImage(std::string_view ref);

// The space that a runtime namespace belongs to: "" and "default" give the group
// space {group, group, common}; "<user>-<namespace>" is cut at its last "-", so a
// user name holding "-" keeps it. A name without "-" gives {name, name, ""}, a space
// that no client is in.
osentity::UserGroupNamespace getUGNByCtrNamespace(std::string_view ns);

// The runtime namespace of a space, after the triple passed the one validator
// (its error otherwise, with code "A00400" and key "error.common.param_err").
Result<std::string> CtrNamespaceOf(const osentity::UserGroupNamespace& ugn);

}  // namespace tvl::osservice::docker
