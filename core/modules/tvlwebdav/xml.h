// Namespace-aware reading of WebDAV request bodies over pugixml (which knows no
// namespaces): element names resolved to (namespace, local name), declarations
// checked, and elements written out with the declarations they depend on.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "common/tvlerrors/error.h"
#include "core/modules/tvlwebdav/props.h"

namespace tvl::tvlwebdav {

inline constexpr std::string_view kDAV = "DAV:";

// Parses a body; an error for malformed XML or namespaces (an undeclared prefix, a
// prefix bound to the empty name).
Status ParseXML(pugi::xml_document& doc, std::string_view body);
// The namespace and local name of an element (after ParseXML, always resolvable).
PropName NameOf(pugi::xml_node el);
// True when the element is DAV:<local>.
bool IsDAV(pugi::xml_node el, std::string_view local);
// The element as XML text, with every namespace declaration in scope written on it, so
// that it stands on its own anywhere.
std::string StandAlone(pugi::xml_node el);
// The content of an element (its children) as XML text, each child standing on its own.
std::string InnerStandAlone(pugi::xml_node el);
// Text escaped for XML content and attribute values.
std::string XMLEscape(std::string_view s);
// An empty element naming a property, with its namespace declared on it.
std::string EmptyElement(const PropName& n);

}  // namespace tvl::tvlwebdav
