// The signalling text form, the bounded gzip helpers, the records and the small
// parsers of the tunnel.
#include <gtest/gtest.h>

#include "common/natsasync/base64.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/codec.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/proxy.h"

namespace tvl::core::rtctunnel {
namespace {

std::string Gz(std::string_view s) {
  std::string out;
  EXPECT_TRUE(Zip(s, out).has_value());
  return out;
}

// An array nested `depth` deep.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SignalText, RoundTripsAndStartsWithTheGzipMagic) {
  SessionDescription d{"offer", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n"};
  auto text = EncodeDescription(d);
  ASSERT_TRUE(text.has_value());
  auto raw = natsasync::Base64Decode(*text);
  ASSERT_TRUE(raw.has_value());
  ASSERT_GE(raw->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[1]), 0x8b);
  // The writer flushes before it closes: an empty sync-flush block precedes the end.
  EXPECT_NE(raw->find(std::string("\x00\x00\xff\xff", 4)), std::string::npos);
  auto back = DecodeDescription(*text);
  ASSERT_TRUE(back.has_value()) << back.error().msg;
  EXPECT_EQ(back->type, "offer");
  EXPECT_EQ(back->sdp, d.sdp);
}

TEST(SignalText, RefusesWhatIsNotASessionDescription) {
  std::string bomb(kMaxSignalBytes + 1, 'a');
  struct Case {
    std::string name, text;
  } cases[] = {
      {"not base64", "%%%not-base64%%%"},
      {"base64 of plain text", natsasync::Base64Encode("{\"type\":\"offer\",\"sdp\":\"v=0\"}")},
      {"gzip of no JSON", natsasync::Base64Encode(Gz("not json"))},
      {"truncated gzip", natsasync::Base64Encode(Gz("{\"type\":\"offer\",\"sdp\":\"v=0\"}").substr(0, 12))},
      {"another type", natsasync::Base64Encode(Gz(R"({"type":"pranswer","sdp":"v=0"})"))},
      {"sdp not text", natsasync::Base64Encode(Gz(R"({"type":"offer","sdp":7})"))},
      {"empty sdp", natsasync::Base64Encode(Gz(R"({"type":"offer"})"))},
      {"a gzip bomb", natsasync::Base64Encode(Gz(bomb))},
      {"empty", ""},
      {"nested too deep", natsasync::Base64Encode(Gz(R"({"type":"offer","sdp":"v=0","x":)" + Nested(200) + "}"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeDescription(c.text).has_value());
  }
  EXPECT_TRUE(DecodeDescription(natsasync::Base64Encode(Gz(R"({"type":"offer","sdp":"v=0","x":)" + Nested(10) + "}")))
                  .has_value());
}

TEST(Unzip, BoundsTheInflatedSizeNotTheCompressedOne) {
  std::string big(4u << 20, 'z');
  auto gz = Gz(big);
  EXPECT_LT(gz.size(), 64u * 1024);
  EXPECT_FALSE(Unzip(gz, 1u << 20).has_value());
  auto ok = Unzip(gz, big.size());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, big);
}

TEST(Candidates, DecodeTheirMembers) {
  auto text = SDPEncode(nlohmann::json{{"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"},
                                       {"sdpMid", "0"},
                                       {"sdpMLineIndex", 0},
                                       {"usernameFragment", "abc"}});
  ASSERT_TRUE(text.has_value());
  auto c = DecodeCandidate(*text);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->candidate, "candidate:1 1 UDP 1 127.0.0.1 5000 typ host");
  EXPECT_EQ(c->sdpMid, "0");
  EXPECT_EQ(c->sdpMLineIndex, 0);
  EXPECT_EQ(c->usernameFragment, "abc");
  auto bare = DecodeCandidate(*SDPEncode(nlohmann::json{{"candidate", "candidate:x"}}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->sdpMLineIndex, -1);
  EXPECT_FALSE(DecodeCandidate(*SDPEncode(nlohmann::json{{"candidate", 5}})).has_value());
  EXPECT_FALSE(DecodeCandidate(*SDPEncode(nlohmann::json{{"sdpMLineIndex", -1}})).has_value());
}

TEST(Records, ReadTextMembersAndRefuseTheRest) {
  struct Case {
    std::string body;
    bool ok;
    std::string biz;
  } cases[] = {
      {R"({"bizUUID":"b1","clientOffer":"x"})", true, "b1"},
      {R"({"clientOffer":"x","other":[1,2]})", true, ""},
      {R"({"bizUUID":null})", true, ""},
      {R"({"bizUUID":7})", false, ""},
      {R"(["bizUUID"])", false, ""},
      {"", false, ""},
      {"{", false, ""},
      {R"({"bizUUID":"b1","other":)" + Nested(10) + "}", true, "b1"},
      {R"({"bizUUID":"b1","other":)" + Nested(200) + "}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ReadRecord(c.body, {"bizUUID", "clientOffer"});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*r)["bizUUID"], c.biz);
    }
  }
}

TEST(SmallParsers, FlagRelatedPortModeAndHeaderNames) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(ParseFlag(t)) << t;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False", "", "yes", "tRUE"}) EXPECT_FALSE(ParseFlag(f)) << f;
  struct Port {
    std::string line;
    int port;
  } ports[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40001 typ host", 0},
      {"candidate:2 1 UDP 1677729535 203.0.113.5 61000 typ srflx raddr 192.168.1.4 rport 50123", 50123},
      {"candidate:3 1 UDP 16777215 127.0.0.1 49170 typ relay raddr 127.0.0.1 rport 40002", 40002},
      {"candidate:4 1 UDP 1 1.2.3.4 5 typ srflx raddr 0.0.0.0 rport 0", 0},
      {"candidate:5 1 UDP 1 1.2.3.4 5 typ srflx raddr 0.0.0.0 rport 70000", 0},
      {"candidate:6 1 UDP 1 1.2.3.4 5 typ srflx raddr 0.0.0.0 rport", 0},
  };
  for (const auto& p : ports) EXPECT_EQ(RelatedPort(p.line), p.port) << p.line;
  EXPECT_EQ(ProxyModeText(0), "HTTP");
  EXPECT_EQ(ProxyModeText(1), "WS");
  EXPECT_EQ(ProxyModeText(2), "TCP");
  EXPECT_EQ(ProxyModeText(7), "Unknown");
  EXPECT_EQ(CanonicalHeaderKey("x-tvl-e"), "X-Tvl-E");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
}

}  // namespace
}  // namespace tvl::core::rtctunnel
