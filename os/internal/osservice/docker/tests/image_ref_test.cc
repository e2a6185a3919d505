/*
 * Checks the text rules that tie what a user sees to what the container runtime stores, without
 * starting a daemon. One pair of functions turns a typed image name and tag into a full reference
 * and back; the other turns a user's space into a containerd namespace and back. The tests run
 * tables through these functions, and both ways back lose something: dropped path pieces for
 * images, the single shared group space for namespaces.
 */
#include "os/internal/osservice/docker/image_ref.h"
#include "os/internal/osservice/docker_service.h"

#include <gtest/gtest.h>

namespace tvl::osservice::docker {
namespace {

TEST(ImageRefTest, TypedNameAndTagBecomeTheFullReference) {
  struct Case {
    const char* name;
    const char* tag;
    const char* want;
  };
  // The first piece decides: with a dot, a port or "localhost" it is a registry host and stays.
  // Otherwise "docker.io/" goes in front, with "library/" added for a one-piece name. An empty tag
  // becomes "latest".
  const Case cases[] = {
      {"nginx", "", "docker.io/library/nginx:latest"},
      {"nginx", "1.25", "docker.io/library/nginx:1.25"},
      {"grafana/grafana", "10", "docker.io/grafana/grafana:10"},
      {"ghcr.io/owner/app", "v1", "ghcr.io/owner/app:v1"},
      {"docker.io/library/busybox", "", "docker.io/library/busybox:latest"},
      // a registry host as first piece is used as typed, never sent to Docker Hub
      {"quay.io/app", "1", "quay.io/app:1"},
      {"127.0.0.1:5000/app", "2", "127.0.0.1:5000/app:2"},
      {"localhost/app", "", "localhost/app:latest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generateImageRef(c.name, c.tag), c.want) << c.name << ":" << c.tag;
  }
}

TEST(ImageRefTest, StoredReferenceSplitsBackIntoNameAndTag) {
  struct Case {
    const char* ref;
    const char* name;
    const char* tag;
  };
  // "docker.io/" and "library/" are taken off again, while other hosts stay in the name.
  const Case cases[] = {
      {"", "", ""},
      {"docker.io/library/nginx:latest", "nginx", "latest"},
      {"docker.io/grafana/grafana:10", "grafana/grafana", "10"},
      {"docker.io/a/b/c:1", "a/b", "1"},  // further pieces dropped
      {"ghcr.io/owner/app:v1", "ghcr.io/owner/app", "v1"},
      {"127.0.0.1:5000/app:2", "127.0.0.1:5000/app", "2"},
      {"127.0.0.1:5000/app", "127.0.0.1:5000/app", ""},  // the ":" is the port's
  };
  for (const auto& c : cases) {
    auto [name, tag] = parseImage(c.ref);
    EXPECT_EQ(name, c.name) << c.ref;
    EXPECT_EQ(tag, c.tag) << c.ref;
  }
  // what a pull stores comes back as it was typed
  for (auto [n, t] : {std::pair{"busybox", "latest"}, {"grafana/grafana", "10"}, {"127.0.0.1:5000/x/y", "3"}}) {
    // This holds for a given tag; an empty one would come back as "latest".
    EXPECT_EQ(parseImage(generateImageRef(n, t)), std::pair(std::string(n), std::string(t)));
  }
}

TEST(ImageRefTest, SpacesMapToRuntimeNamespacesAndBack) {
  using osentity::UserGroupNamespace;
  struct Case {
    UserGroupNamespace space;
    const char* ns;
    UserGroupNamespace back;
  };
  // The way back splits at the last "-", so "mary-ann-private" gives the user "mary-ann" and the
  // space "private". The separate `back` column is needed because "default" no longer tells which
  // user or group space it came from.
  const Case cases[] = {
      {{"alice", "alice", "main"}, "alice-main", {"alice", "alice", "main"}},
      {{"alice", "alice", "private"}, "alice-private", {"alice", "alice", "private"}},
      // a user name with "-" maps back to its own space
      {{"mary-ann", "mary-ann", "private"}, "mary-ann-private", {"mary-ann", "mary-ann", "private"}},
      {{"a-b-c", "a-b-c", "main"}, "a-b-c-main", {"a-b-c", "a-b-c", "main"}},
      // the group space and every group-space namespace share "default"
      {{"alice", "group", "common"}, "default", {"group", "group", "common"}},
      {{"bob", "group", "space_0a1"}, "default", {"group", "group", "common"}},
  };
  for (const auto& c : cases) {
    auto ns = CtrNamespaceOf(c.space);
    ASSERT_TRUE(ns.has_value()) << c.ns << ": " << ns.error().Text();
    EXPECT_EQ(*ns, c.ns);
    EXPECT_EQ(getUGNByCtrNamespace(*ns), c.back) << c.ns;
  }
  EXPECT_EQ(getUGNByCtrNamespace(""), (UserGroupNamespace{"group", "group", "common"}));
  // no "-": a space that no client is in
  EXPECT_EQ(getUGNByCtrNamespace("stray"), (UserGroupNamespace{"stray", "stray", ""}));
  EXPECT_EQ(GetNamespaceContext("").ns, "default");
}

TEST(ImageRefTest, NamespacesAreOnlyMadeFromValidatedSpaces) {
  using osentity::UserGroupNamespace;
  // Each row breaks one rule: a path in the user name, a shell character in the space, an empty
  // user, a blank, and a space name that is not known.
  const UserGroupNamespace bad[] = {
      {"../etc", "../etc", "main"},
      {"alice", "alice", "main;rm"},
      {"", "", "main"},
      {"a b", "a b", "private"},
      {"alice", "alice", "other"},
  };
  for (const auto& u : bad) {
    auto ns = CtrNamespaceOf(u);
    ASSERT_FALSE(ns.has_value()) << u.Username << "/" << u.Namespace;
    EXPECT_EQ(ns.error().i18n_key, "error.common.param_err");
  }
}

}  // namespace
}  // namespace tvl::osservice::docker
