/*
 * Checks the counter against a fake kernel whose links and counter texts the tests set and change
 * between ticks, with a clock they control. One table covers which links count, a sequence of
 * three ticks covers the speeds, and another table covers the password event's payloads.
 */
#include "os/internal/application/counter/net_counter.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <map>

namespace tvl::application {
namespace {

using netkernel::Link;

// Links and their byte counters as the kernel would give them.
class FakeKernel : public netkernel::NetKernel {
 public:
  struct L {
    std::string name;
    bool loopback = false;
    std::optional<std::string> tx, rx;  // nullopt: no statistics
  };
  std::vector<L> links;
  Result<std::vector<Link>> Links() override {
    std::vector<Link> out;
    int i = 1;
    for (auto& l : links) {
      Link k;
      k.index = i++;
      k.name = l.name;
      // All links are up, so in these tests only the name, the loopback flag and the statistics
      // decide whether a link counts.
      k.flags = IFF_UP | (l.loopback ? IFF_LOOPBACK : 0);
      out.push_back(k);
    }
    return out;
  }
  Result<std::vector<netkernel::Addr>> Addrs(int, int) override { return std::vector<netkernel::Addr>{}; }
  Result<std::vector<netkernel::Route>> Routes4(int) override {
    return std::vector<netkernel::Route>{};
  }
  // An unknown link or attribute gives nullopt, the same answer as a link without statistics.
  std::optional<std::string> SysAttr(const std::string& name, const std::string& attr) override {
    for (auto& l : links) {
      if (l.name != name) continue;
      if (attr == "statistics/tx_bytes") return l.tx;
      if (attr == "statistics/rx_bytes") return l.rx;
    }
    return std::nullopt;
  }
};

TEST(NetCounter, CountsTheWiredLinks) {
  struct Case {
    std::string name;
    FakeKernel::L link;
    bool counted;
  };
  const Case cases[] = {
      {"eth", {"eth0", false, "100", "1000"}, true},
      {"en", {"enp3s0", false, "100", "1000"}, true},
      {"thunderbolt", {"thunderbolt0", false, "100", "1000"}, true},
      {"wireless", {"wlan0", false, "100", "1000"}, false},
      {"bridge", {"br0", false, "100", "1000"}, false},
      {"bond", {"bond0", false, "100", "1000"}, false},
      {"loopback named like a wired link", {"eth9", true, "100", "1000"}, false},
      {"no statistics", {"eth1", false, std::nullopt, std::nullopt}, false},
      {"unreadable statistics", {"eth2", false, "12x", "1000"}, false},
  };
  for (const auto& c : cases) {
    auto k = std::make_shared<FakeKernel>();
    // "eth5" is a fixed baseline: a counted link gives 7 + 100 = 107 and 9 + 1000 = 1009, a
    // skipped one leaves 7 and 9. It also shows that a bad link does not spoil the others.
    k->links = {{"eth5", false, "7", "9"}, c.link};
    NetCounter counter(k, [] { return int64_t{42}; });
    auto s = counter.Tick();
    EXPECT_EQ(s.TxTotal, c.counted ? 107u : 7u) << c.name;
    // For "eth2" the received counter is readable but the sent one is not; expecting 9 here means
    // that the link is dropped as a whole.
    EXPECT_EQ(s.RxTotal, c.counted ? 1009u : 9u) << c.name;
    EXPECT_EQ(s.CurrentTime, 42) << c.name;
  }
}

TEST(NetCounter, SpeedsAreTheGrowthBetweenTicks) {
  auto k = std::make_shared<FakeKernel>();
  // 5000000000 does not fit in 32 bits, so a narrower counter or sum would fail here.
  k->links = {{"eth0", false, "5000000000", "300"}, {"enp3s0", false, "1", "2"}};
  int64_t now = 1000;
  NetCounter counter(k, [&] { return now; });
  auto first = counter.Tick();
  EXPECT_EQ(first.TxTotal, 5000000001u);
  EXPECT_EQ(first.TxSpeed, 0u) << "the totals since boot are not one second's traffic";
  EXPECT_EQ(first.RxSpeed, 0u);

  // Only "eth0" grows, by 500 sent and 1300 - 300 = 1000 received; "enp3s0" stays the same and
  // adds nothing to the speeds.
  k->links[0].tx = "5000000500";
  k->links[0].rx = "1300";
  now = 2000;
  auto second = counter.Tick();
  EXPECT_EQ(second.TxSpeed, 500u);
  EXPECT_EQ(second.RxSpeed, 1000u);
  EXPECT_EQ(second.CurrentTime, 2000);

  // A link gone: the total goes down, and the speed is not a wrapped-around number.
  k->links.erase(k->links.begin());
  // Only "enp3s0" is left, so the sent total falls from 5000000501 to 1.
  auto third = counter.Tick();
  EXPECT_EQ(third.TxTotal, 1u);
  EXPECT_EQ(third.TxSpeed, 0u);
  EXPECT_EQ(third.RxSpeed, 0u);

  nlohmann::json j;
  to_json(j, second);
  // The JSON library sorts an object's keys, so the text is alphabetical and not in the order used
  // by to_json.
  EXPECT_EQ(j.dump(), R"({"currentTime":2000,"rxSpeed":1000,"rxTotal":1302,"txSpeed":500,"txTotal":5000000501})");
}

TEST(StoragePoolPwdEvent, PayloadsAndTheirAnswers) {
  struct Case {
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {R"("")", true},
      {R"("a password sent by an old sender")", true},
      {R"({"password":"x"})", false},
      {"not json", false},
      {"", false},
  };
  // A JSON text is accepted whether empty or not; an object, plain text and an empty payload are
  // errors.
  for (const auto& c : cases) EXPECT_EQ(HandleUpdateStoragePoolPwd(c.payload).has_value(), c.ok) << c.payload;
}

}  // namespace
}  // namespace tvl::application
