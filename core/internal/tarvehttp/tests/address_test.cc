/*
 * Checks how a request's caller address is found and judged local. Peers and forwarding fields
 * from tables go through GetIPFrom, GetIP and CallerIsLocal, which have to agree, since the
 * address found is also the one judged. The first test takes its expected local answer from
 * ParseIP and IsLocalIP; those two have tests of their own, ParseIP against the system's inet_pton
 * and IsLocalIP at the edges of its ranges. The last test reads the answer back from a value
 * stored on the context.
 */
#include "core/internal/tarvehttp/address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "common/web/context.h"

namespace tvl::core::tarvehttp {
namespace {

web::Headers H(std::initializer_list<std::pair<std::string, std::string>> fields) {
  web::Headers h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

TEST(GetIP, HonoursForwardingHeadersOnlyFromLoopbackPeers) {
  struct Case {
    std::string name, remote;
    web::Headers headers;
    std::string want;  // "" = error
    // Looked at only when want is empty; a part of the error text is enough to match.
    std::string err = "";
  } cases[] = {
      {"plain peer", "192.168.1.5:4000", {}, "192.168.1.5"},
      {"v6 peer", "[fe80::1]:4000", {}, "fe80::1"},
      {"lan peer naming a public address", "192.168.1.5:4000", H({{"X-Real-IP", "8.8.8.8"}}), "192.168.1.5"},
      {"public peer naming a lan address", "8.8.8.8:1", H({{"X-Forward-For", "192.168.1.9"}}), "8.8.8.8"},
      {"loopback peer, real ip", "127.0.0.1:9", H({{"X-Real-IP", "8.8.8.8"}}), "8.8.8.8"},
      {"loopback v6 peer, real ip", "[::1]:9", H({{"x-real-ip", "2001:db8::2"}}), "2001:db8::2"},
      {"real ip wins over forward", "127.0.0.1:9", H({{"X-Real-IP", "1.2.3.4"}, {"X-Forward-For", "5.6.7.8"}}),
       "1.2.3.4"},
      {"bad real ip falls to forward", "127.0.0.1:9", H({{"X-Real-IP", "nope"}, {"X-Forward-For", "5.6.7.8"}}),
       "5.6.7.8"},
      {"first parsing piece", "127.0.0.1:9", H({{"X-Forward-For", "x,9.9.9.9,1.1.1.1"}}), "9.9.9.9"},
      {"pieces are not trimmed", "127.0.0.1:9", H({{"X-Forward-For", "junk, 9.9.9.9"}}), "127.0.0.1"},
      {"only the first header value", "127.0.0.1:9", H({{"X-Real-IP", "bad"}, {"X-Real-IP", "4.4.4.4"}}),
       "127.0.0.1"},
      {"zone is not an address", "127.0.0.1:9", H({{"X-Real-IP", "fe80::1%eth0"}}), "127.0.0.1"},
      {"leading zeros are not an address", "127.0.0.1:9", H({{"X-Real-IP", "010.0.0.1"}}), "127.0.0.1"},
      {"127/8 is loopback", "127.3.2.1:9", H({{"X-Real-IP", "7.7.7.7"}}), "7.7.7.7"},
      {"no port", "192.168.1.5", {}, "", "missing port in address"},
      {"v6 without brackets", "fe80::1:80", {}, "", "too many colons in address"},
      {"host that is a name", "localhost:80", H({{"X-Real-IP", "7.7.7.7"}}), "", "no valid ip found"},
      {"empty real ip falls to forward", "127.0.0.1:9", H({{"X-Real-IP", ""}, {"X-Forward-For", "5.6.7.8"}}),
       "5.6.7.8"},
      {"empty forward pieces", "127.0.0.1:9", H({{"X-Forward-For", ",,6.6.6.6,"}}), "6.6.6.6"},
      {"empty forward", "127.0.0.1:9", H({{"X-Forward-For", ""}}), "127.0.0.1"},
      {"longest v6 text", "127.0.0.1:9", H({{"X-Real-IP", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"}}),
       "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
  };
  for (const auto& c : cases) {
    // From a header list, and from a request as the server hands it over (its
    // fields as views of the parsed head).
    web::Context ctx;
    ctx.BeginRequest("GET", "/", c.remote, false);
    // The strings behind these views belong to the table, so they stay alive while ctx is in use.
    for (const auto& [k, v] : c.headers.Fields()) ctx.AddRequestHeaderView(k, v);
    for (auto got : {GetIPFrom(c.remote, c.headers), GetIP(ctx)}) {
      if (c.want.empty()) {
        // An ASSERT, because the next line reads error(), which is there only when there is no
        // value.
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << c.name << ": " << got.error().Text();
      } else {
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
        EXPECT_EQ(*got, c.want) << c.name;
      }
    }
    // The same address decides whether the caller is local.
    auto local = CallerIsLocal(ctx);
    if (c.want.empty()) {
      ASSERT_FALSE(local.has_value()) << c.name;
      EXPECT_NE(local.error().Text().find(c.err), std::string::npos) << c.name << ": " << local.error().Text();
    } else {
      ASSERT_TRUE(local.has_value()) << c.name << ": " << local.error().Text();
      auto bytes = ParseIP(c.want);
      ASSERT_TRUE(bytes.has_value()) << c.name;
      EXPECT_EQ(*local, IsLocalIP(*bytes)) << c.name;
    }
  }
}

// One thread answers requests from many peers in turn: each answer is the one its own
// peer and fields give, whatever peer came before (hosts of one length with different
// answers follow each other, forward and back).
TEST(CallerIsLocal, EachRequestAnsweredForItsOwnPeerWhateverCameBefore) {
  struct Case {
    std::string remote;
    web::Headers headers;
    int local;  // 1 local, 0 not, -1 an error
  } cases[] = {
      {"10.1.1.1:5", {}, 1},
      {"11.1.1.1:5", {}, 0},
      {"10.1.1.1:6", {}, 1},
      // The host just read, with more after it than a port: each read as sent.
      {"10.1.1.1:5:6", {}, -1},
      {"10.1.1.1:6", {}, 1},
      {"10.1.1.1", {}, -1},
      {"10.1.1.1:", {}, 1},
      {"[10.1.1.1]:5", {}, 1},
      {"10.1.1.10:5", {}, 1},
      {"[::1]:5", {}, 1},
      {"::1:5", {}, -1},
      {"127.0.0.1:5", H({{"X-Real-IP", "8.8.8.8"}}), 0},
      {"127.0.0.1:5", {}, 1},
      {"127.0.0.2:5", H({{"x-forward-for", "nope,192.168.0.4"}}), 1},
      {"127.0.0.2:5", H({{"X-Forward-For", "8.8.4.4"}}), 0},
      {"[::ffff:10.1.1.1]:5", {}, 1},
      {"[::ffff:11.1.1.1]:5", {}, 0},
      {"[::ffff:127.0.0.1]:5", H({{"X-Real-IP", "8.8.8.8"}}), 0},
      {"[::ffff:127.0.0.1]:5", {}, 1},
      {"[::1]:5", H({{"X-Real-IP", "::ffff:8.8.8.8"}}), 0},
      {"[::1]:5", H({{"X-Real-IP", "fe80::2"}, {"X-Forward-For", "10.0.0.1"}}), 0},
      {"[::2]:5", H({{"X-Real-IP", "10.0.0.1"}}), 0},
      {"[fe80::1]:5", {}, 0},
      {"localhost:5", H({{"X-Real-IP", "10.0.0.1"}}), -1},
      {"[" + std::string(70, 'a') + "]:5", {}, -1},
      {"192.168.1.1:5", {}, 1},
      {"192.168.1.1", {}, -1},
      {"192.169.1.1:5", {}, 0},
  };
  // One context serves all the rows, unlike the fresh one per case in the first test, so state
  // left from an earlier request can come to light.
  web::Context ctx;
  auto ask = [&](const Case& c) {
    ctx.Reset();
    ctx.BeginRequest("GET", "/", c.remote, false);
    for (const auto& [k, v] : c.headers.Fields()) ctx.AddRequestHeaderView(k, v);
    auto local = CallerIsLocal(ctx);
    EXPECT_EQ(local ? int(*local) : -1, c.local) << c.remote;
  };
  for (const auto& c : cases) ask(c);
  // The test compares i before lowering it, so the body sees the last index down to 0 without an
  // unsigned wrap. Going back gives each row a different predecessor.
  for (size_t i = std::size(cases); i-- > 0;) ask(cases[i]);
}

// Dotted-decimal texts read as the system's inet_pton reads them: every text of up
// to eight bytes from digits and dots, and a table of longer ones.
TEST(ParseIP, FourByteFormsAsTheSystemReadsThem) {
  // inet_pton returns 1 only for a text it accepts; otherwise b is unset and must not be read.
  auto system = [](const std::string& t) -> std::optional<std::vector<uint8_t>> {
    uint8_t b[4];
    if (::inet_pton(AF_INET, t.c_str(), b) != 1) return std::nullopt;
    return std::vector<uint8_t>(b, b + 4);
  };
  std::vector<std::string> texts = {"0.0.0.0",      "255.255.255.255", "256.0.0.1",   "1.2.3.04",   "01.2.3.4",
                                    "1.2.3.4.",     ".1.2.3.4",        "1..2.3",      "1.2.3",      "1.2.3.4.5",
                                    "127.0.0.1",    "192.168.100.200", "1.2.3.255",   "1.2.3.256",  "1.2.3.2555",
                                    "10.0.0.1 ",    " 10.0.0.1",       "10.0.0.1\n", "1.2.3.-4",   "1.2.3.+4",
                                    "999.999.999.999", "1.2.3.4a",     "0x1.2.3.4",   "00.0.0.0",   "1.2.3.00"};
  const std::string alphabet = "0125.9";
  std::vector<std::string> level = {""};
  for (int len = 1; len <= 8; ++len) {
    std::vector<std::string> next;
    for (const auto& t : level)
      for (char c : alphabet) next.push_back(t + c);
    // Copied into texts before level takes the strings over, as the next round extends them by one
    // character.
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  int differ = 0;
  for (const auto& t : texts) {
    // Two refusals compare equal. The count rises on every mismatch, but only the first five are
    // printed, so a broad failure does not flood the log.
    if (ParseIP(t) != system(t) && differ++ < 5) ADD_FAILURE() << "\"" << t << "\"";
  }
  EXPECT_EQ(differ, 0);
}

TEST(IsLocalIP, BoundariesOfTheLocalRanges) {
  struct Case {
    std::string ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},      {"127.0.0.2", true},       {"127.255.255.255", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.0", true},      {"10.255.255.255", true},  {"9.255.255.255", false},
      {"11.0.0.0", false},      {"172.15.255.255", false}, {"172.16.0.0", true},      {"172.31.255.255", true},
      {"172.32.0.0", false},    {"192.168.0.0", true},     {"192.168.255.255", true}, {"192.167.255.255", false},
      {"192.169.0.0", false},   {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false}, {"169.254.1.1", false},
      {"8.8.8.8", false},       {"fd00::1", false},        {"fe80::1", false},        {"::", false},
      {"::2", false},           {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(IsLocalIP(*ip), c.local) << c.ip;
  }
  EXPECT_FALSE(IsLocalIP({}));
  const uint8_t five[] = {10, 0, 0, 1, 0};
  // Starts with 10 like a local address, but five bytes are no address length, so the answer is
  // false.
  EXPECT_FALSE(IsLocalIP(five));
}

TEST(IsCtxLocal, MissingValueIsLocalAndAMarkedRequestNeverIs) {
  web::Context c;
  c.InitRequest("GET", "/x", {}, "127.0.0.1:5", false);
  EXPECT_TRUE(IsCtxLocal(c));
  c.Set(std::string(kCtxIsLocal), false);
  EXPECT_FALSE(IsCtxLocal(c));
  c.Set(std::string(kCtxIsLocal), true);
  EXPECT_TRUE(IsCtxLocal(c));
  // The stored value is still true here, so the false that follows comes from the mark alone.
  c.MarkTunnelled();
  EXPECT_FALSE(IsCtxLocal(c));
}

}  // namespace
}  // namespace tvl::core::tarvehttp
