/*
 * Gives pugixml trees namespace meaning by searching the xmlns attributes of an element and its
 * ancestors on demand, with nothing cached. ParseXML loads a body and then walks the whole tree to
 * refuse bad names and prefixes, which is what lets NameOf and IsDAV resolve names without
 * reporting errors. The writers do the reverse, copying inherited declarations onto an element
 * before it leaves its tree.
 */
#include "core/modules/tvlwebdav/xml.h"

#include <optional>
#include <set>
#include <sstream>

#include "core/internal/auth/pages.h"

namespace tvl::tvlwebdav {
namespace {

constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

// The namespace bound to `prefix` ("" the default) at `el`; nullopt when undeclared.
std::optional<std::string> Lookup(pugi::xml_node el, std::string_view prefix) {
  if (prefix == "xml") return std::string(kXMLNS);
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // The nearest declaration wins; the walk ends at the document node, which is not an element.
  for (pugi::xml_node n = el; n && n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return std::string(a.value());
  }
  // No default declaration means no namespace, which is valid, so only a prefixed name can come
  // back as nullopt.
  if (prefix.empty()) return std::string();
  return std::nullopt;
}

// Cuts at the first colon: "D:prop" gives {"D", "prop"}, while "a:b:c" leaves "b:c" as the local
// name, which Check refuses.
std::pair<std::string_view, std::string_view> Split(std::string_view qname) {
  size_t colon = qname.find(':');
  if (colon == std::string_view::npos) return {"", qname};
  return {qname.substr(0, colon), qname.substr(colon + 1)};
}

Status Check(pugi::xml_node el) {
  for (auto a : el.attributes()) {
    std::string_view n = a.name();
    // Only prefixed declarations are refused when empty; a plain xmlns="" legally cancels the
    // default.
    if (n.starts_with("xmlns:") && std::string_view(a.value()).empty())
      return Err("xml: the prefix " + std::string(n.substr(6)) + " is bound to no namespace");
  }
  auto [prefix, local] = Split(el.name());
  if (local.empty() || local.find(':') != std::string_view::npos) return Err("xml: bad element name");
  if (!Lookup(el, prefix)) return Err("xml: undeclared prefix " + std::string(prefix));
  for (auto c : el.children()) {
    if (c.type() != pugi::node_element) continue;
    if (auto st = Check(c); !st) return st;
  }
  return Ok();
}

}  // namespace

Status ParseXML(pugi::xml_document& doc, std::string_view body) {
  auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) return Err(std::string("xml: ") + r.description());
  auto root = doc.document_element();
  if (!root) return Err("xml: no element");
  return Check(root);
}

PropName NameOf(pugi::xml_node el) {
  auto [prefix, local] = Split(el.name());
  return {Lookup(el, prefix).value_or(""), std::string(local)};
}

bool IsDAV(pugi::xml_node el, std::string_view local) {
  if (el.type() != pugi::node_element) return false;
  auto n = NameOf(el);
  return n.ns == kDAV && n.name == local;
}

std::string StandAlone(pugi::xml_node el) {
  pugi::xml_document doc;
  pugi::xml_node copy = doc.append_copy(el);
  std::set<std::string> have;
  for (auto a : copy.attributes()) have.insert(a.name());
  for (pugi::xml_node n = el.parent(); n && n.type() == pugi::node_element; n = n.parent()) {
    for (auto a : n.attributes()) {
      std::string_view name = a.name();
      // Walking outwards, insert succeeds only for a name not yet seen, so an inner declaration
      // keeps shadowing an outer one of the same prefix.
      if ((name == "xmlns" || name.starts_with("xmlns:")) && have.insert(std::string(name)).second)
        copy.append_attribute(a.name()).set_value(a.value());
    }
  }
  std::ostringstream out;
  // Raw format adds no indentation, which would otherwise become part of the content.
  copy.print(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

std::string InnerStandAlone(pugi::xml_node el) {
  std::string out;
  for (auto c : el.children()) {
    if (c.type() == pugi::node_element) {
      out += StandAlone(c);
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += XMLEscape(c.value());
    }
  }
  return out;
}

std::string XMLEscape(std::string_view s) { return core::auth::HTMLEscape(s); }

std::string EmptyElement(const PropName& n) {
  // The D prefix is not declared here, so the enclosing document must bind it to "DAV:".
  if (n.ns == kDAV) return "<D:" + n.name + "/>";
  // The empty xmlns keeps the element out of any default namespace around it.
  if (n.ns.empty()) return "<" + n.name + " xmlns=\"\"/>";
  return "<R:" + n.name + " xmlns:R=\"" + XMLEscape(n.ns) + "\"/>";
}

}  // namespace tvl::tvlwebdav
