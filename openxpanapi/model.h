// The machinery the response models share: optional fields with their four accessors,
// the partial decoding of a JSON object (or an XML element) and the JSON writer.
//
// A model lists its fields once, as an X-list of (type, field, JSON key):
//
//   #define TVL_OPENAPI_QUOTA_FIELDS(X) X(int32_t, Errno, "errno") X(int64_t, Total, "total")
//   struct Quotaresponse {
//     TVL_OPENAPI_QUOTA_FIELDS(TVL_OPENAPI_FIELD)
//     TVL_OPENAPI_MODEL(Quotaresponse)
//   };
//   TVL_OPENAPI_MODEL_IMPL(Quotaresponse, TVL_OPENAPI_QUOTA_FIELDS)   // in one source file
//
// A field is a std::optional member named as the field (absent until a value arrives)
// with `GetX` (the value, or the type's zero), `GetXOk` (pointer to the value and true,
// or null and false), `HasX` and `SetX`. Each of the first three also exists as a static
// taking a pointer to the model, which answers as for an absent field when the pointer is
// null (a call "without a record").
//
// Decoding (UnmarshalJSON, UnmarshalXML) fills every listed key it can and ignores the
// others; null leaves a field absent; a value of the wrong type (or beyond the field's
// width) makes the field present with its zero value and the whole decoding report the
// first such error at its end. MarshalJSON writes the present fields as one object with
// its keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/tvlerrors/error.h"

namespace pugi {
class xml_node;
class xml_document;
}  // namespace pugi

namespace tvl::openapi::model {

// The first decoding error of one object (kept while the rest is still decoded).
struct DecodeErrors {
  std::optional<Error> first{};
  void Add(std::string text) {
    if (!first) first = Error(std::move(text));
  }
  Status Done() const {
    if (first) return std::unexpected(*first);
    return {};
  }
};

// One field from the value of its key in a JSON object; the key absent or null leaves
// the field absent.
void FromJSON(const nlohmann::json& obj, std::string_view key, std::optional<int32_t>& out, DecodeErrors& errs);
void FromJSON(const nlohmann::json& obj, std::string_view key, std::optional<int64_t>& out, DecodeErrors& errs);
void FromJSON(const nlohmann::json& obj, std::string_view key, std::optional<bool>& out, DecodeErrors& errs);
void FromJSON(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out, DecodeErrors& errs);
void FromJSON(const nlohmann::json& obj, std::string_view key, std::optional<std::vector<std::string>>& out,
              DecodeErrors& errs);

// One field from the child elements of `root` named as the key (a list: every such
// child, in order); no such child leaves the field absent.
void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<int32_t>& out, DecodeErrors& errs);
void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<int64_t>& out, DecodeErrors& errs);
void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<bool>& out, DecodeErrors& errs);
void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<std::string>& out, DecodeErrors& errs);
void FromXML(const pugi::xml_node& root, std::string_view key, std::optional<std::vector<std::string>>& out,
             DecodeErrors& errs);

// A present field into the object being written.
void ToJSON(nlohmann::json& obj, std::string_view key, const std::optional<int32_t>& v);
void ToJSON(nlohmann::json& obj, std::string_view key, const std::optional<int64_t>& v);
void ToJSON(nlohmann::json& obj, std::string_view key, const std::optional<bool>& v);
void ToJSON(nlohmann::json& obj, std::string_view key, const std::optional<std::string>& v);
void ToJSON(nlohmann::json& obj, std::string_view key, const std::optional<std::vector<std::string>>& v);

// The body parsed as one JSON object; an error when it is not valid JSON or no object.
Result<nlohmann::json> ParseObject(std::string_view body);
// The object written with sorted keys.
std::string Dump(const nlohmann::json& obj);
// Loads the XML body into `doc`; an error when it does not parse.
Status LoadXML(pugi::xml_document& doc, std::string_view body);

}  // namespace tvl::openapi::model

// Declares the field and its accessors (see above).
#define TVL_OPENAPI_FIELD(T, Name, key)                                                                     \
  std::optional<T> Name{};                                                                                  \
  T Get##Name() const { return Name ? *Name : T{}; }                                                        \
  std::pair<const T*, bool> Get##Name##Ok() const {                                                         \
    return Name ? std::pair<const T*, bool>{&*Name, true} : std::pair<const T*, bool>{nullptr, false};      \
  }                                                                                                         \
  bool Has##Name() const { return Name.has_value(); }                                                       \
  void Set##Name(T v) { Name = std::move(v); }                                                              \
  template <class M>                                                                                        \
  static T Get##Name(const M* m) {                                                                          \
    return m ? m->Get##Name() : T{};                                                                        \
  }                                                                                                         \
  template <class M>                                                                                        \
  static std::pair<const T*, bool> Get##Name##Ok(const M* m) {                                              \
    return m ? m->Get##Name##Ok() : std::pair<const T*, bool>{nullptr, false};                              \
  }                                                                                                         \
  template <class M>                                                                                        \
  static bool Has##Name(const M* m) {                                                                       \
    return m && m->Has##Name();                                                                             \
  }

#define TVL_OPENAPI_FROM_JSON(T, Name, key) ::tvl::openapi::model::FromJSON(obj, key, Name, errs);
#define TVL_OPENAPI_FROM_XML(T, Name, key) ::tvl::openapi::model::FromXML(root, key, m.Name, errs);
#define TVL_OPENAPI_TO_JSON(T, Name, key) ::tvl::openapi::model::ToJSON(obj, key, Name);

// Declares the model's decoding and writing; TVL_OPENAPI_MODEL_IMPL defines them in one
// source file.
#define TVL_OPENAPI_MODEL(Model)                                                        \
  /* The record's JSON text: present fields only, keys in ascending byte order. */      \
  std::string MarshalJSON() const;                                                      \
  /* Fills the fields from a JSON object (see model.h); the first error at its end. */ \
  ::tvl::Status UnmarshalJSON(std::string_view body);                                   \
  /* The same from an XML document whose root holds one element per key. */            \
  ::tvl::Status UnmarshalXML(std::string_view body);

#define TVL_OPENAPI_MODEL_IMPL(Model, FIELDS)                                                     \
  std::string Model::MarshalJSON() const {                                                        \
    nlohmann::json obj = nlohmann::json::object();                                                \
    FIELDS(TVL_OPENAPI_TO_JSON)                                                                   \
    return ::tvl::openapi::model::Dump(obj);                                                      \
  }                                                                                               \
  ::tvl::Status Model::UnmarshalJSON(std::string_view body) {                                     \
    auto parsed = ::tvl::openapi::model::ParseObject(body);                                       \
    if (!parsed) return std::unexpected(parsed.error());                                          \
    const nlohmann::json& obj = *parsed;                                                          \
    ::tvl::openapi::model::DecodeErrors errs;                                                     \
    FIELDS(TVL_OPENAPI_FROM_JSON)                                                                 \
    return errs.Done();                                                                           \
  }                                                                                               \
  ::tvl::Status Model::UnmarshalXML(std::string_view body) {                                      \
    pugi::xml_document doc;                                                                       \
    if (auto st = ::tvl::openapi::model::LoadXML(doc, body); !st) return st;                      \
    const pugi::xml_node root = doc.document_element();                                           \
    Model& m = *this;                                                                             \
    ::tvl::openapi::model::DecodeErrors errs;                                                     \
    FIELDS(TVL_OPENAPI_FROM_XML)                                                                  \
    return errs.Done();                                                                           \
  }
