/*
 * Moves single optional model fields between C++ and JSON or XML, with one overload per field
 * type. ParseObject or LoadXML turns a body into a tree, and the FromJSON and FromXML overloads
 * each pull one key out of it. An absent key leaves the field as it was; a value of the wrong kind
 * is recorded in DecodeErrors and decoding can go on with the next field. In the other direction
 * ToJSON fills an object that Dump writes compactly, replacing invalid UTF-8 where the library
 * would throw by default.
 */
#include "openxpanapi/model.h"

#include <charconv>
#include <limits>

#include <pugixml.hpp>

#include <nlohmann/json.hpp>

namespace tvl::openapi::model {

namespace {

using nlohmann::json;

// The JSON type of a value as a decoding error names it.
std::string Kind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  // A number carries its own text, so a range error shows the value, as in "number 2147483648".
  if (v.is_number()) return "number " + v.dump();
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return v.type_name();
}

std::string Mismatch(const json& v, std::string_view key, std::string_view type) {
  return "json: cannot unmarshal " + Kind(v) + " into field \"" + std::string(key) + "\" of type " +
         std::string(type);
}

// The value of the key, or null when the object lacks it.
const json* Value(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  // An explicit null counts as absent, so it neither clears a field nor raises an error.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class I>
void Integer(const json& obj, std::string_view key, std::optional<I>& out, DecodeErrors& errs,
             std::string_view type) {
  const json* v = Value(obj, key);
  if (v == nullptr) return;
  // Set before the checks, so a value that fails them leaves the field present and zero, not
  // unset.
  out = I{};
  // The unsigned test must come first, because is_number_integer holds for unsigned values too.
  // Reading 9223372036854775808 as int64_t would wrap to a negative number; here it fails the
  // comparison and ends in the error. A fraction such as 1.0 matches neither branch and is an
  // error as well.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(u);
      return;
    }
  } else if (v->is_number_integer()) {
    const auto s = v->get<int64_t>();
    if (s >= std::numeric_limits<I>::min() && s <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(s);
      return;
    }
  }
  errs.Add(Mismatch(*v, key, type));
}

// The text of the first child element of that name, or null when there is none.
std::optional<std::string> ChildText(const pugi::xml_node& root, std::string_view key) {
  const std::string k(key);
  pugi::xml_node n = root.child(k.c_str());
  if (!n) return std::nullopt;
  // An element without text, such as <a/>, gives "" and so differs from a missing one: a string
  // field becomes set and empty, while an integer field records an error.
  return std::string(n.text().get());
}

template <class I>
void XMLInteger(const pugi::xml_node& root, std::string_view key, std::optional<I>& out, DecodeErrors& errs,
                std::string_view type) {
  auto t = ChildText(root, key);
  if (!t) return;
  out = I{};
  I v{};
  const char* end = t->data() + t->size();
  auto [p, ec] = std::from_chars(t->data(), end, v);
  // The whole text must be the number: "-5" passes, while "12a", " 12" and "+5" do not. A value
  // beyond the range of I, such as 2147483648 for int32, takes the same error path.
  if (ec == std::errc() && p == end && !t->empty()) {
    out = v;
    return;
  }
  errs.Add("strconv.ParseInt: parsing \"" + *t + "\" into field \"" + std::string(key) + "\" of type " +
           std::string(type) + ": invalid syntax");
}

}  // namespace

void FromJSON(const json& obj, std::string_view key, std::optional<int32_t>& out, DecodeErrors& errs) {
  Integer(obj, key, out, errs, "int32");
}

void FromJSON(const json& obj, std::string_view key, std::optional<int64_t>& out, DecodeErrors& errs) {
  Integer(obj, key, out, errs, "int64");
}

void FromJSON(const json& obj, std::string_view key, std::optional<bool>& out, DecodeErrors& errs) {
  const json* v = Value(obj, key);
  if (v == nullptr) return;
  out = false;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else {
    errs.Add(Mismatch(*v, key, "bool"));
  }
}

void FromJSON(const json& obj, std::string_view key, std::optional<std::string>& out, DecodeErrors& errs) {
  const json* v = Value(obj, key);
  if (v == nullptr) return;
  // Assigned first, so a mismatch leaves a present but empty string.
  out = std::string();
  if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    errs.Add(Mismatch(*v, key, "string"));
  }
}

void FromJSON(const json& obj, std::string_view key, std::optional<std::vector<std::string>>& out,
              DecodeErrors& errs) {
  const json* v = Value(obj, key);
  if (v == nullptr) return;
  // A list from an earlier decode is replaced, even when the new value turns out not to be an
  // array.
  out = std::vector<std::string>();
  if (!v->is_array()) {
    errs.Add(Mismatch(*v, key, "[]string"));
    return;
  }
  for (const auto& e : *v) {
    if (e.is_string()) {
      out->push_back(e.get<std::string>());
    } else {
      // A bad element still takes its place, so later elements keep their positions: ["a",1,null]
      // becomes "a", "", "" with one error, for the 1; null passes silently.
      out->emplace_back();
      if (!e.is_null()) errs.Add(Mismatch(e, key, "string"));
    }
  }
}

void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<int32_t>& out, DecodeErrors& errs) {
  XMLInteger(root, key, out, errs, "int32");
}

void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<int64_t>& out, DecodeErrors& errs) {
  XMLInteger(root, key, out, errs, "int64");
}

void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<bool>& out, DecodeErrors& errs) {
  auto t = ChildText(root, key);
  if (!t) return;
  out = false;
  // Letter case matters: "True" records an error and leaves the field false.
  if (*t == "true" || *t == "1") {
    out = true;
  } else if (*t != "false" && *t != "0") {
    errs.Add("strconv.ParseBool: parsing \"" + *t + "\" into field \"" + std::string(key) + "\": invalid syntax");
  }
}

// Any text is a valid string, so the error collector stays unused.
void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<std::string>& out, DecodeErrors&) {
  if (auto t = ChildText(root, key)) out = std::move(*t);
}

void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<std::vector<std::string>>& out,
             DecodeErrors&) {
  const std::string k(key);
  // A list is written as repeated sibling elements of the same name, not as a wrapper with items.
  // Without such an element the field stays as it was; a list already present is extended, whereas
  // the JSON overload starts a new one.
  for (pugi::xml_node n = root.child(k.c_str()); n; n = n.next_sibling(k.c_str())) {
    if (!out) out = std::vector<std::string>();
    out->emplace_back(n.text().get());
  }
}

// An unset field writes no key, while a set zero, false, empty string or empty list is written.
// Start with json::object(): a default json value is null and would stay null if no field were
// set.
void ToJSON(json& obj, std::string_view key, const std::optional<int32_t>& v) {
  if (v) obj[std::string(key)] = *v;
}
void ToJSON(json& obj, std::string_view key, const std::optional<int64_t>& v) {
  if (v) obj[std::string(key)] = *v;
}
void ToJSON(json& obj, std::string_view key, const std::optional<bool>& v) {
  if (v) obj[std::string(key)] = *v;
}
void ToJSON(json& obj, std::string_view key, const std::optional<std::string>& v) {
  if (v) obj[std::string(key)] = *v;
}
void ToJSON(json& obj, std::string_view key, const std::optional<std::vector<std::string>>& v) {
  if (v) obj[std::string(key)] = *v;
}

Result<json> ParseObject(std::string_view body) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value. Text
  // after the first value also counts as bad input.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Err("invalid character in JSON body");
  if (!j.is_object()) return Err("json: cannot unmarshal " + Kind(j) + " into an object");
  return j;
}

// nlohmann's object keeps its keys sorted by byte, which is the order wanted.
std::string Dump(const json& obj) { return obj.dump(-1, ' ', false, json::error_handler_t::replace); }

Status LoadXML(pugi::xml_document& doc, std::string_view body) {
  // load_buffer parses a private copy, so body may go away afterwards. The nodes belong to doc,
  // which must outlive them. The FromXML overloads search direct children only, so hand them the
  // document element rather than doc itself.
  auto r = doc.load_buffer(body.data(), body.size());
  if (!r) return Err(std::string("XML syntax error: ") + r.description());
  return {};
}

}  // namespace tvl::openapi::model
