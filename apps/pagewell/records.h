// The contacts of the contacts-sync app: a contact as a phone sends it (`PageWellDTO`
// with its sub-records), the stored row (`PagewellStruct`, table "faas_pagewell" in
// every space's schema), the conversions between the two, and the merge of a contact
// that a device sends again (pure functions; the store applies them, store.h).
//
//   auto dto = tvl::jsonrec::Parse<PageWellDTO>(body);     // a key of the wrong type fails
//   PagewellStruct row = ParseToStruct(*dto);             // lists as JSON text
//   PageWellDTO back = ConvertToDTO(row);                 // undecodable columns left empty
//
// A list absent from the JSON stays absent (std::nullopt) and encodes as null; an empty
// list encodes as []. Two lists are equal when they have the same length and are equal
// position by position, so an absent list equals an empty one. Plain values; every
// function is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/table.h"
#include "common/jsonrec/jsonrec.h"

namespace tvl::pagewell {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

template <class T>
using List = std::optional<std::vector<T>>;

inline constexpr std::string_view kTableName = "faas_pagewell";
inline constexpr std::string_view kTypeDevice = "device";
inline constexpr std::string_view kTypeCombine = "combine";
// The display-name column holds at most this many bytes of a name (cut at a
// character boundary).
inline constexpr size_t kDisplayNameBytes = 255;

struct StructName {
  std::string First, Last, Middle, Prefix, Suffix, Nickname, FirstPhonetic, LastPhonetic, MiddlePhonetic;
  bool operator==(const StructName&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("first", &StructName::First), F("last", &StructName::Last),
                           F("middle", &StructName::Middle), F("prefix", &StructName::Prefix),
                           F("suffix", &StructName::Suffix), F("nickname", &StructName::Nickname),
                           F("firstPhonetic", &StructName::FirstPhonetic), F("lastPhonetic", &StructName::LastPhonetic),
                           F("middlePhonetic", &StructName::MiddlePhonetic));
  }
  // The JSON text of the name; empty text on failure.
  std::string Marshal() const;
};

struct Account {
  std::string RawID, Type, Name;
  List<std::string> MimeTypes;
  // rawId, type and name equal and mimeTypes equal as lists.
  bool operator==(const Account& o) const;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("rawId", &Account::RawID), F("type", &Account::Type), F("name", &Account::Name),
                           F("mimeTypes", &Account::MimeTypes));
  }
};

struct Phone {
  std::string Number, NormalizedNumber, Label, CustomLabel;
  bool IsPrimary = false;
  bool operator==(const Phone&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("number", &Phone::Number), F("normalizedNumber", &Phone::NormalizedNumber),
                           F("label", &Phone::Label), F("customLabel", &Phone::CustomLabel),
                           F("isPrimary", &Phone::IsPrimary));
  }
};

struct Email {
  std::string Address, Label, CustomLabel;
  std::string IsPrimary;  // text on the wire, not a boolean
  bool operator==(const Email&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("address", &Email::Address), F("label", &Email::Label),
                           F("customLabel", &Email::CustomLabel), F("isPrimary", &Email::IsPrimary));
  }
};

struct Address {
  std::string Address_, Label, CustomLabel, Street, Pobox, Neighborhood, City, State, PostalCode, Country, IsoCountry,
      SubAdminArea, SubLocality;
  bool operator==(const Address&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using A = Address;
    return std::make_tuple(F("address", &A::Address_), F("label", &A::Label), F("customLabel", &A::CustomLabel),
                           F("street", &A::Street), F("pobox", &A::Pobox), F("neighborhood", &A::Neighborhood),
                           F("city", &A::City), F("state", &A::State), F("postalCode", &A::PostalCode),
                           F("country", &A::Country), F("isoCountry", &A::IsoCountry),
                           F("subAdminArea", &A::SubAdminArea), F("subLocality", &A::SubLocality));
  }
};

struct Organization {
  std::string Company, Title, Department, JobDescription, Symbol, PhoneticName, OfficeLocation;
  bool operator==(const Organization&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using O = Organization;
    return std::make_tuple(F("company", &O::Company), F("title", &O::Title), F("department", &O::Department),
                           F("jobDescription", &O::JobDescription), F("symbol", &O::Symbol),
                           F("phoneticName", &O::PhoneticName), F("officeLocation", &O::OfficeLocation));
  }
};

struct Website {
  std::string Url, Label, CustomLabel;
  bool operator==(const Website&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("url", &Website::Url), F("label", &Website::Label),
                           F("customLabel", &Website::CustomLabel));
  }
};

struct SocialMedia {
  std::string UserName, Label, CustomLabel;
  bool operator==(const SocialMedia&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("userName", &SocialMedia::UserName), F("label", &SocialMedia::Label),
                           F("customLabel", &SocialMedia::CustomLabel));
  }
};

struct Event {
  std::string Year, Month, Day, Label, CustomLabel;
  bool operator==(const Event&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("year", &Event::Year), F("month", &Event::Month), F("day", &Event::Day),
                           F("label", &Event::Label), F("customLabel", &Event::CustomLabel));
  }
};

struct Note {
  std::string Note_;
  bool operator==(const Note&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("note", &Note::Note_));
  }
};

struct Group {
  std::string ID, Name;
  bool operator==(const Group&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("id", &Group::ID), F("name", &Group::Name));
  }
};

// The named list of accounts.
struct Accounts {
  List<Account> Items;
  // List equality (same length, equal by position).
  bool Equals(const Accounts& other) const;
  // The merge of a stored list (this) with an incoming one, as JSON text: the stored
  // text unchanged when both are equal; else one account per rawId (an incoming one
  // replacing a stored one), sorted by rawId in byte order. Empty text on failure.
  std::string combineAndParseString(const Accounts& incoming) const;
};

// The contact as a phone sends it and as the listing returns it.
struct PageWellDTO {
  uint64_t ID = 0;
  int64_t CreatedAt = 0, UpdatedAt = 0;
  std::string ContactID;
  bool IsStarred = false;
  std::string Photo, DisplayName;
  StructName StructureName;
  List<Account> Accounts_;
  List<Phone> Phones;
  List<Email> Emails;
  List<Address> Addresses;
  List<Organization> Organizations;
  List<Website> Websites;
  List<SocialMedia> SocialMedias;
  List<Event> Events;
  List<Note> Notes;
  List<Group> Groups;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using D = PageWellDTO;
    return std::make_tuple(F("id", &D::ID), F("createdAt", &D::CreatedAt), F("updatedAt", &D::UpdatedAt),
                           F("contactId", &D::ContactID), F("isStarred", &D::IsStarred), F("photo", &D::Photo),
                           F("displayName", &D::DisplayName), F("structureName", &D::StructureName),
                           F("accounts", &D::Accounts_), F("phones", &D::Phones), F("emails", &D::Emails),
                           F("addresses", &D::Addresses), F("organizations", &D::Organizations),
                           F("websites", &D::Websites), F("socialMedias", &D::SocialMedias), F("events", &D::Events),
                           F("notes", &D::Notes), F("groups", &D::Groups));
  }
};
using PageWell = std::vector<PageWellDTO>;

// One row of "faas_pagewell"; the structured columns hold JSON text.
struct PagewellStruct : db::Model {
  std::string ContactID;
  bool IsStarred = false;
  std::string Photo, Type, DeviceID, DeviceName, DisplayName;
  std::string StructureName, Accounts_, Phones, Emails, Addresses, Organizations, Websites, SocialMedias, Events,
      Notes, Groups;
  // The table's field table: columns, comments, indexes and the row's JSON keys.
  static const db::Table<PagewellStruct>& Def();
  static std::string_view TableName() { return kTableName; }
};
using PageWellEntities = std::vector<PagewellStruct>;

// One syncing device.
struct Device {
  std::string ID, Name;
  bool operator==(const Device&) const = default;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("id", &Device::ID), F("name", &Device::Name));
  }
};

// The body of a deletion.
struct Ids {
  List<uint64_t> IDs;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("ids", &Ids::IDs));
  }
};

// The answer of a sync; either list absent (null) when nothing went that way.
struct SyncRes {
  std::optional<PageWellEntities> Adds, Updates;
};
void to_json(nlohmann::json& j, const SyncRes& r);
// The row's own JSON form (structured columns as JSON strings).
nlohmann::json RowJson(const PagewellStruct& row);

PagewellStruct ParseToStruct(const PageWellDTO& dto);
PageWellEntities ParseToStruct(const PageWell& dtos);
PageWellDTO ConvertToDTO(const PagewellStruct& row);
PageWell ConvertToDTO(const PageWellEntities& rows);

// `name` cut to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string CutUTF8(std::string_view name, size_t max_bytes);

// The stored list followed by every incoming entry that equals no stored entry (incoming
// entries are not compared with each other), as JSON text; null for an absent result,
// empty text on an encoding failure.
template <class T>
std::string combineSliceAndParseString(const List<T>& stored, const List<T>& incoming);

// Whether two lists are equal (same length, equal by position).
template <class T>
bool ListEquals(const List<T>& a, const List<T>& b) {
  size_t n = a ? a->size() : 0, m = b ? b->size() : 0;
  if (n != m) return false;
  for (size_t i = 0; i < n; ++i)
    if (!((*a)[i] == (*b)[i])) return false;
  return true;
}

// The stored row with the merge's values in its contact columns (starred flag, photo,
// display name cut to its column, structure name and the ten lists), or nothing when
// the incoming contact is unchanged (structure name, photo and every list equal; the
// starred flag and the display name take no part in the test).
std::optional<PagewellStruct> Combine(const PagewellStruct& incoming, const PagewellStruct& stored);

}  // namespace tvl::pagewell
