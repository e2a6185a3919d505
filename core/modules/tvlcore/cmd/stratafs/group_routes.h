// The group-space routes of the File API that the core serves itself (the other
// four of "/tvl/v2/fs/group" pass through to the OS service): adding a group space,
// which then announces the new space to the core's own consumer, and setting the
// users' permissions on one, which then drops those users' cached permissions.
// Both are for the administrator (the route table's check). Envelope replies.
#pragma once

#include <functional>
#include <string>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::stratafs::sfsapi {

// POST "/tvl/v2/fs/group/space/add", body {"namespaceAlias","poolName","quota"}.
void AddGroupStorageSpace(web::Context& ctx);
// POST "/tvl/v2/fs/group/space/perms?namespace", body [{"username","perm"}].
void SetGroupStorageSpacePerm(web::Context& ctx);

// What the group routes use outside (tests and the program's start replace it).
struct GroupSpaceEnv {
  // Sends the event "group_space_add" with the namespace to the core's consumer
  // (default: none, logged).
  std::function<Status(const std::string& ns)> publish_space_add;
  // Drops a user's cached permission on a space (default: the verifier's cache).
  std::function<void(const osentity::UserGroupNamespace&)> clear_perm;
  // Flushes the file systems (default: the program "sync").
  std::function<void()> sync;
};
void SetGroupSpaceEnv(GroupSpaceEnv env);

}  // namespace tvl::stratafs::sfsapi
