// The probe message read back element by element, and the probe's own failures.
#include "core/modules/tvlcore/internal/application/nvr/onvif-discovery/discovery.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "common/sutils/root.h"

namespace tvl::core::onvifdiscovery {
namespace {

// The prefix has to be the one used in the type "dn:NetworkVideoTransmitter".
const NamespaceTable kOnvif = {{"dn", std::string(kNsOnvifNetwork)}};

// Lists the attributes in document order, so comparing the result checks their order and that
// there are no extra ones. Children does the same for element names.
std::vector<std::pair<std::string, std::string>> Attributes(const pugi::xml_node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto a : n.attributes()) out.emplace_back(a.name(), a.value());
  return out;
}
std::vector<std::string> Children(const pugi::xml_node& n) {
  std::vector<std::string> out;
  for (auto c : n.children()) out.emplace_back(c.name());
  return out;
}

TEST(ProbeMessageTest, FollowsTheDiscoveryLayoutCompactly) {
  // The message id is a fixed text here, so the whole envelope can be compared exactly. One type
  // and no scopes are given, which lets the test check both a present and an absent element.
  const std::string msg = buildProbeMessage("0a1b-2c", {}, {"dn:NetworkVideoTransmitter"}, kOnvif);
  // The start is compared as text because the parsed tree would not show line breaks or blanks
  // between the elements.
  EXPECT_TRUE(msg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap-env:Envelope")) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << "compact: no indentation";

  pugi::xml_document doc;
  // pugixml drops the XML declaration by default. Without the extra flag the first child would be
  // the envelope and the checks below would fail.
  ASSERT_TRUE(doc.load_string(msg.c_str(), pugi::parse_default | pugi::parse_declaration)) << msg;
  auto decl = doc.first_child();
  ASSERT_EQ(decl.type(), pugi::node_declaration);
  EXPECT_EQ(Attributes(decl), (std::vector<std::pair<std::string, std::string>>{{"version", "1.0"}, {"encoding", "UTF-8"}}));

  auto env = decl.next_sibling();
  EXPECT_STREQ(env.name(), "soap-env:Envelope");
  EXPECT_EQ(Attributes(env), (std::vector<std::pair<std::string, std::string>>{
                                 {"xmlns:soap-env", "http://www.w3.org/2003/05/soap-envelope"},
                                 {"xmlns:soap-enc", "http://www.w3.org/2003/05/soap-encoding"},
                                 {"xmlns:a", "http://schemas.xmlsoap.org/ws/2004/08/addressing"}}));
  EXPECT_EQ(Children(env), (std::vector<std::string>{"soap-env:Header", "soap-env:Body"}));

  auto header = env.child("soap-env:Header");
  EXPECT_EQ(Children(header), (std::vector<std::string>{"a:Action", "a:MessageID", "a:ReplyTo", "a:To"}));
  auto action = header.child("a:Action");
  EXPECT_EQ(Attributes(action), (std::vector<std::pair<std::string, std::string>>{{"mustUnderstand", "1"}}));
  EXPECT_STREQ(action.text().get(), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
  EXPECT_STREQ(header.child("a:MessageID").text().get(), "uuid:0a1b-2c");
  EXPECT_EQ(Children(header.child("a:ReplyTo")), std::vector<std::string>{"a:Address"});
  EXPECT_STREQ(header.child("a:ReplyTo").child("a:Address").text().get(),
               "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
  auto to = header.child("a:To");
  EXPECT_EQ(Attributes(to), (std::vector<std::pair<std::string, std::string>>{{"mustUnderstand", "1"}}));
  EXPECT_STREQ(to.text().get(), "urn:schemas-xmlsoap-org:ws:2005:04:discovery");

  auto body = env.child("soap-env:Body");
  EXPECT_EQ(Children(body), std::vector<std::string>{"Probe"});
  auto probe = body.child("Probe");
  // Probe carries the discovery namespace as its default one, which is why its name has no prefix.
  EXPECT_EQ(Attributes(probe), (std::vector<std::pair<std::string, std::string>>{
                                   {"xmlns", "http://schemas.xmlsoap.org/ws/2005/04/discovery"}}));
  EXPECT_EQ(Children(probe), std::vector<std::string>{"d:Types"}) << "no scopes without scopes";
  auto types = probe.child("d:Types");
  // The prefixes of the table come first and "d" last, matching the order in which the builder
  // adds them.
  EXPECT_EQ(Attributes(types), (std::vector<std::pair<std::string, std::string>>{
                                   {"xmlns:dn", "http://www.onvif.org/ver10/network/wsdl"},
                                   {"xmlns:d", "http://schemas.xmlsoap.org/ws/2005/04/discovery"}}));
  EXPECT_STREQ(types.text().get(), "dn:NetworkVideoTransmitter");
}

TEST(ProbeMessageTest, TypesAndScopesAreJoinedBySpacesAndLeftOutWhenNone) {
  struct Case {
    std::vector<std::string> scopes, types;
    NamespaceTable ns;
    std::vector<std::string> children;
    std::string types_text, scopes_text;
    std::vector<std::string> type_attrs;
  };
  // With nothing given, Probe is still written but stays empty. The last case lists scopes before
  // types in its data, yet the message must have d:Types in front of d:Scopes, with the two table
  // prefixes declared before "d".
  const Case cases[] = {
      {{}, {}, {}, {}, "", "", {}},
      {{"onvif://www.onvif.org/name/x", "onvif://www.onvif.org/location/y"}, {}, {}, {"d:Scopes"}, "",
       "onvif://www.onvif.org/name/x onvif://www.onvif.org/location/y", {}},
      {{"s"}, {"a:T", "b:U"}, {{"a", "urn:a"}, {"b", "urn:b"}}, {"d:Types", "d:Scopes"}, "a:T b:U", "s",
       {"xmlns:a", "xmlns:b", "xmlns:d"}},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(buildProbeMessage("u", c.scopes, c.types, c.ns).c_str()));
    auto probe = doc.child("soap-env:Envelope").child("soap-env:Body").child("Probe");
    EXPECT_EQ(Children(probe), c.children);
    // pugixml gives an empty text and no attributes for a missing element, so the cases without
    // types or scopes need no branch of their own.
    EXPECT_EQ(probe.child("d:Types").text().get(), c.types_text);
    EXPECT_EQ(probe.child("d:Scopes").text().get(), c.scopes_text);
    std::vector<std::string> names;
    for (auto a : probe.child("d:Types").attributes()) names.emplace_back(a.name());
    EXPECT_EQ(names, c.type_attrs);
  }
}

TEST(ProbeMessageTest, ScopeTextIsEscaped) {
  const auto a = buildProbeMessage("1", {"a&b<c"}, {}, {});
  // Searches the raw message, since parsing it would turn the escapes back into the plain
  // characters.
  EXPECT_NE(a.find("<d:Scopes>a&amp;b&lt;c</d:Scopes>"), std::string::npos) << a;
}

TEST(SendProbeTest, AnUnknownInterfaceIsAnError) {
  // As on the appliance (no root); an ephemeral port, this machine's discovery port is
  // not the test's.
  sutils::ScopedRoot appliance("");
  // Port 0 lets the system choose a free port. The interface is looked up after the bind but
  // before the send, so the call fails at once, with no probe sent and no wait for the window.
  auto r = sendUDPMulticast(buildProbeMessage("u", {}, {}, {}), "no-such-if0", kReplyWindow, 0);
  ASSERT_FALSE(r);
  // The error has to name the interface, so that a wrong setting can be recognised from the
  // message.
  EXPECT_NE(r.error().msg.find("no-such-if0"), std::string::npos) << r.error().msg;
}

TEST(SendProbeTest, NothingIsSentFromASandboxOutsideTheAppliancesNetwork) {
  sutils::ScopedRoot sandbox("/tmp/no-such-root");
  // The loopback interface exists and the probe is a normal one, so the error can only come from
  // the network check, which runs before any socket work.
  auto r = SendProbe("lo", {}, {"dn:NetworkVideoTransmitter"}, kOnvif);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "not on the appliance's network: no probe is sent");
}

}  // namespace
}  // namespace tvl::core::onvifdiscovery
