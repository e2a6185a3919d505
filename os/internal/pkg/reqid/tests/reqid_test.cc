/*
 * Checks which identity headers are accepted, by building a request context from a table row and
 * passing it to RequestUGN or RequestPool. Rejected rows include path pieces, unknown namespaces
 * and overlong names.
 */
#include "os/internal/pkg/reqid/reqid.h"

#include <gtest/gtest.h>

namespace tvl::reqid {
namespace {

// A null argument leaves its header out altogether, which is how the tables express a missing
// header.
web::Headers Identity(const char* user, const char* group, const char* ns, const char* pool) {
  web::Headers h;
  if (user) h.Set("x-username", user);
  if (group) h.Set("x-group-name", group);
  if (ns) h.Set("x-namespace", ns);
  if (pool) h.Set("x-pool-name", pool);
  return h;
}

TEST(RequestIdentityTest, OnlyNamesOfTheSystemPass) {
  struct Case {
    const char* user;
    const char* group;
    const char* ns;
    bool ok;
  } cases[] = {
      {"alice", nullptr, "main", true},
      {"alice", "family", "common", true},
      {" alice ", nullptr, "private", true},  // trimmed
      {nullptr, nullptr, "main", false},
      {"alice", nullptr, nullptr, false},
      {"../etc", nullptr, "main", false},
      {"a..b", nullptr, "main", false},
      {"alice", nullptr, "main; DROP", false},
      {"alice", "bad/group", "main", false},
      {"alice", nullptr, "space_zzz", false},
      {"-lead", nullptr, "main", false},
      {"abcdefghijabcdefghijabcdefghijx", nullptr, "main", false},  // 31 characters
  };
  for (const auto& c : cases) {
    web::Context ctx;
    // The pool header is left out, so each verdict depends on the triple alone.
    ctx.InitRequest("GET", "/os/x", Identity(c.user, c.group, c.ns, nullptr), "127.0.0.1:1", false);
    auto r = RequestUGN(ctx);
    EXPECT_EQ(r.has_value(), c.ok) << (c.user ? c.user : "-") << "/" << (c.group ? c.group : "-") << "/"
                                   << (c.ns ? c.ns : "-");
    if (!r) {
      // Each refusal must carry the parameter error code, whichever name caused it.
      EXPECT_EQ(r.error().code, "A00400");
    }
  }
}

// "pool-a1b" passes while "pool-xyz1" and the plain name "tank" do not, so a harmless-looking name
// is not enough.
TEST(RequestIdentityTest, PoolIsEmptyOrAPoolOfTheSystem) {
  struct Case {
    const char* pool;
    bool ok;
    const char* want;
  } cases[] = {{nullptr, true, ""}, {"syspool", true, "syspool"}, {"pool-a1b", true, "pool-a1b"},
               {"pool-xyz1", false, ""}, {"../syspool", false, ""}, {"tank", false, ""}};
  for (const auto& c : cases) {
    web::Context ctx;
    // The triple is fixed and valid; only the pool varies.
    ctx.InitRequest("GET", "/os/x", Identity("alice", nullptr, "main", c.pool), "127.0.0.1:1", false);
    auto r = RequestPool(ctx);
    ASSERT_EQ(r.has_value(), c.ok) << (c.pool ? c.pool : "(none)");
    if (r) { EXPECT_EQ(*r, c.want); }
  }
}

}  // namespace
}  // namespace tvl::reqid
