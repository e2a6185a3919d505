#include "common/sutils/redact.h"

#include <gtest/gtest.h>

namespace tvl::sutils {
namespace {

// Every secret a client sends by query leaves the line with its value; the rest of
// the target stays as it was sent.
TEST(RedactTargetTest, SecretsOfTheQueryNeverReachTheLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/tvl/user/avatar", "/tvl/user/avatar"},
      {"/tvl/user/avatar?token=t0k3n", "/tvl/user/avatar"},
      {"/tvl/user/avatar?size=2&token=t0k3n&x=1", "/tvl/user/avatar?size=2&x=1"},
      {"/tvl/user/space/pincode/validate?pinCode=1234", "/tvl/user/space/pincode/validate"},
      {"/tvl/v2/fs/share/once/object/a.pdf?token=once-1", "/tvl/v2/fs/share/once/object/a.pdf"},
      {"/tvl/v2/fs/share/object/list?shareCode=sc1&verifyCode=9999&pufi=/", "/tvl/v2/fs/share/object/list?pufi=/"},
      {"/tvl/oauth/token?grant_type=password&password=pw&client_secret=cs&refresh_token=r&code=c",
       "/tvl/oauth/token?grant_type=password"},
      {"/p?eToken=e1&eDeviceId=e2&access_token=a", "/p"},
      {"/tvl/v2/fs/helper/alipan/verify/cancel?deviceCode=d1&x=1", "/tvl/v2/fs/helper/alipan/verify/cancel?x=1"},
      // The name is compared decoded: an escaped spelling is the same parameter.
      {"/p?%74oken=t&pin%43ode=1&a=%74", "/p?a=%74"},
      {"/p?token", "/p"},
      {"/p?tokens=1&Token=2", "/p?tokens=1&Token=2"},  // other names (the server reads names exactly)
      {"/p?", "/p"},
      {"/p?a=1&&b=2", "/p?a=1&b=2"},
      // A whole URL, as the clients log it; a fragment is dropped.
      {"http://127.0.0.1:40000/os/user/space/pincode/set?pinCode=4321&lang=en",
       "http://127.0.0.1:40000/os/user/space/pincode/set?lang=en"},
      {"https://h/p?a=1#token=t", "https://h/p?a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactTarget(c.in), c.want) << c.in;
  // Another list replaces the default one.
  EXPECT_EQ(RedactTarget("/p?token=1&k=2", {"k"}), "/p?token=1");
}

}  // namespace
}  // namespace tvl::sutils
