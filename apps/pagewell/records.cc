/*
 * Converts contacts between a nested DTO and a flat row whose structured columns hold JSON text,
 * and merges a synced contact into its stored row. ParseToStruct encodes and ConvertToDTO decodes;
 * Combine decodes both rows, compares them as values and encodes the merged columns. An absent
 * list is written as "null" and an empty one as "[]", and the two stay distinct on the way back.
 * Nothing here reads or writes the database.
 */
#include "apps/pagewell/records.h"

#include <algorithm>
#include <map>

namespace tvl::pagewell {
namespace {

// The JSON text of a value; empty text when it cannot be encoded (invalid UTF-8).
template <class T>
std::string Encode(const T& v) {
  try {
    return nlohmann::json(v).dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}
// An absent list encodes as null.
template <class T>
std::string Encode(const List<T>& v) {
  // Overload resolution prefers this version for a List. The inner call passes the plain vector
  // and so reaches the version above.
  return v ? Encode(*v) : std::string("null");
}

// The value of a JSON column; the default (an empty name, an absent list) when the
// text does not decode.
template <class T>
T DecodeColumn(const std::string& text) {
  auto v = jsonrec::Parse<T>(text);
  return v ? std::move(*v) : T{};
}
template <class T>
List<T> DecodeList(const std::string& text) {
  // Parses to generic JSON first, so that "null", an object or broken text gives an absent list.
  // If the elements do not decode, the whole list is absent, not shortened.
  auto v = jsonrec::Parse<nlohmann::json>(text);
  if (!v || !v->is_array()) return std::nullopt;
  auto list = jsonrec::Decode<std::vector<T>>(*v);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace

std::string StructName::Marshal() const { return Encode(*this); }

// Compares the four fields by value. A changed Name under the same RawID therefore makes two
// account lists differ and starts a merge.
bool Account::operator==(const Account& o) const {
  return RawID == o.RawID && Type == o.Type && Name == o.Name && ListEquals(MimeTypes, o.MimeTypes);
}

bool Accounts::Equals(const Accounts& other) const { return ListEquals(Items, other.Items); }

std::string Accounts::combineAndParseString(const Accounts& incoming) const {
  // Equal lists keep their stored order; the sorting by RawID below applies to a real merge.
  if (Equals(incoming)) return Encode(Items);
  // The keys are strings, so "10" comes before "9".
  std::map<std::string, Account> by_raw_id;  // byte order of rawId
  // Stored accounts go in first and incoming ones second, so the incoming account wins on a shared
  // RawID. Stored 1:a, 2:b with incoming 2:c, 3:d gives 1:a, 2:c, 3:d. An account missing from the
  // incoming list is kept.
  for (const auto* list : {&Items, &incoming.Items}) {
    if (!*list) continue;
    for (const auto& a : **list) by_raw_id[a.RawID] = a;
  }
  std::vector<Account> out;
  out.reserve(by_raw_id.size());
  for (auto& [_, a] : by_raw_id) out.push_back(std::move(a));
  return Encode(out);
}

// Appends to the stored elements the incoming ones not found among them: [A, B] with [B, C] gives
// [A, B, C]. Nothing is removed, and an element with any difference that its equality sees is
// added beside the old one.
template <class T>
std::string combineSliceAndParseString(const List<T>& stored, const List<T>& incoming) {
  List<T> out = stored;
  if (incoming) {
    for (const auto& e : *incoming) {
      // Searches the stored list and not the growing result, so a new element that comes twice in
      // the incoming list is appended twice.
      bool known = stored && std::find(stored->begin(), stored->end(), e) != stored->end();
      if (known) continue;
      // An absent stored list becomes present when there is something to add. Absent merged with
      // an empty incoming list stays "null".
      if (!out) out.emplace();
      out->push_back(e);
    }
  }
  return Encode(out);
}

// The template body is in this source file, so other files can link just the instantiations named
// here. An element type they use needs its own line.
template std::string combineSliceAndParseString(const List<Phone>&, const List<Phone>&);
template std::string combineSliceAndParseString(const List<Email>&, const List<Email>&);
template std::string combineSliceAndParseString(const List<Address>&, const List<Address>&);
template std::string combineSliceAndParseString(const List<Organization>&, const List<Organization>&);
template std::string combineSliceAndParseString(const List<Website>&, const List<Website>&);
template std::string combineSliceAndParseString(const List<SocialMedia>&, const List<SocialMedia>&);
template std::string combineSliceAndParseString(const List<Event>&, const List<Event>&);
template std::string combineSliceAndParseString(const List<Note>&, const List<Note>&);
template std::string combineSliceAndParseString(const List<Group>&, const List<Group>&);

// The table is built on the first call and returned by reference from then on. The numbers given
// to InUnique set the key order type, device_id, contact_id, which differs from the order of the
// columns below.
const db::Table<PagewellStruct>& PagewellStruct::Def() {
  using namespace tvl::db;
  using P = PagewellStruct;
  // The identity of a synced contact, (type, device_id, contact_id), is unique, so that
  // two syncs of one device at the same time cannot both insert a contact.
  static const Table<P> t =
      Table<P>(std::string(kTableName))
          .WithModel()
          .Col("contact_id", &P::ContactID, Text().InUnique("identity", 3).Json("contactId"))
          .Col("is_starred", &P::IsStarred, Bool().Json("isStarred"))
          .Col("photo", &P::Photo, Text().Json("photo"))
          .Col("type", &P::Type, Varchar(32).NotNull().Default("''").Index().InUnique("identity", 1).Json("type"))
          .Col("device_id", &P::DeviceID,
               Varchar(255).NotNull().Default("''").Index().InUnique("identity", 2).Json("deviceId"))
          .Col("device_name", &P::DeviceName, Varchar(255).NotNull().Default("''").Json("deviceName"))
          .Col("display_name", &P::DisplayName, Varchar(255).NotNull().Default("''").Json("displayName"))
          .Col("structure_name", &P::StructureName, Text().Json("structureName"))
          .Col("accounts", &P::Accounts_, Text().Json("accounts"))
          .Col("phones", &P::Phones, Text().Json("phones"))
          .Col("emails", &P::Emails, Text().Json("emails"))
          .Col("addresses", &P::Addresses, Text().Json("addresses"))
          .Col("organizations", &P::Organizations, Text().Json("organizations"))
          .Col("websites", &P::Websites, Text().Json("websites"))
          .Col("social_medias", &P::SocialMedias, Text().Json("socialMedias"))
          .Col("events", &P::Events, Text().Json("events"))
          .Col("notes", &P::Notes, Text().Json("notes"))
          .Col("groups", &P::Groups, Text().Json("groups"));
  return t;
}

nlohmann::json RowJson(const PagewellStruct& row) { return PagewellStruct::Def().ToJson(row); }

// nlohmann::json finds this function by argument-dependent lookup when a SyncRes is converted.
void to_json(nlohmann::json& j, const SyncRes& r) {
  auto list = [](const std::optional<PageWellEntities>& rows) {
    if (!rows) return nlohmann::json();
    // A default json value is null, so the explicit array is what makes an empty result "[]"
    // instead.
    nlohmann::json a = nlohmann::json::array();
    for (const auto& row : *rows) a.push_back(RowJson(row));
    return a;
  };
  j = nlohmann::json{{"adds", list(r.Adds)}, {"updates", list(r.Updates)}};
}

// Does not set Type, DeviceID or DeviceName, so the row does not yet carry its full identity.
PagewellStruct ParseToStruct(const PageWellDTO& d) {
  PagewellStruct s;
  s.ID = d.ID;
  s.CreatedAt = d.CreatedAt;
  s.UpdatedAt = d.UpdatedAt;
  s.ContactID = d.ContactID;
  s.IsStarred = d.IsStarred;
  s.Photo = d.Photo;
  s.DisplayName = d.DisplayName;
  s.StructureName = d.StructureName.Marshal();
  s.Accounts_ = Encode(d.Accounts_);
  s.Phones = Encode(d.Phones);
  s.Emails = Encode(d.Emails);
  s.Addresses = Encode(d.Addresses);
  s.Organizations = Encode(d.Organizations);
  s.Websites = Encode(d.Websites);
  s.SocialMedias = Encode(d.SocialMedias);
  s.Events = Encode(d.Events);
  s.Notes = Encode(d.Notes);
  s.Groups = Encode(d.Groups);
  return s;
}

PageWellEntities ParseToStruct(const PageWell& dtos) {
  PageWellEntities out;
  out.reserve(dtos.size());
  for (const auto& d : dtos) out.push_back(ParseToStruct(d));
  return out;
}

// Undoes the encoding of ParseToStruct. Type, DeviceID and DeviceName are not carried into the
// DTO, so a row rebuilt from it would lose them.
PageWellDTO ConvertToDTO(const PagewellStruct& s) {
  PageWellDTO d;
  d.ID = s.ID;
  d.CreatedAt = s.CreatedAt;
  d.UpdatedAt = s.UpdatedAt;
  d.ContactID = s.ContactID;
  d.IsStarred = s.IsStarred;
  d.Photo = s.Photo;
  d.DisplayName = s.DisplayName;
  // Text that does not decode gives an empty name here and an absent list in the columns below, so
  // one bad column does not fail the whole contact.
  d.StructureName = DecodeColumn<StructName>(s.StructureName);
  d.Accounts_ = DecodeList<Account>(s.Accounts_);
  d.Phones = DecodeList<Phone>(s.Phones);
  d.Emails = DecodeList<Email>(s.Emails);
  d.Addresses = DecodeList<Address>(s.Addresses);
  d.Organizations = DecodeList<Organization>(s.Organizations);
  d.Websites = DecodeList<Website>(s.Websites);
  d.SocialMedias = DecodeList<SocialMedia>(s.SocialMedias);
  d.Events = DecodeList<Event>(s.Events);
  d.Notes = DecodeList<Note>(s.Notes);
  d.Groups = DecodeList<Group>(s.Groups);
  return d;
}

PageWell ConvertToDTO(const PageWellEntities& rows) {
  PageWell out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ConvertToDTO(r));
  return out;
}

// The limit counts bytes, not characters. Two 3-byte characters cut at 4 give 3 bytes: name[4] is
// a continuation byte, so the end steps back to 3, the start of the second character, which is
// dropped whole.
std::string CutUTF8(std::string_view name, size_t max_bytes) {
  // Past this check max_bytes is a valid index, which the loop below needs when it reads
  // name[end].
  if (name.size() <= max_bytes) return std::string(name);
  size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// Merges a synced contact into the stored one and returns the row to write, or nullopt when there
// is nothing to write.
std::optional<PagewellStruct> Combine(const PagewellStruct& incoming_row, const PagewellStruct& stored_row) {
  // Both rows are compared in decoded form, so a difference in JSON spacing or key order does not
  // count as a change.
  const PageWellDTO in = ConvertToDTO(incoming_row), st = ConvertToDTO(stored_row);
  const Accounts in_accounts{in.Accounts_}, st_accounts{st.Accounts_};
  // IsStarred and DisplayName take no part in this test; their new values are carried over
  // together with a change in one of the compared fields.
  bool unchanged = in.StructureName.Marshal() == st.StructureName.Marshal() && in.Photo == st.Photo &&
                   st_accounts.Equals(in_accounts) && ListEquals(in.Phones, st.Phones) &&
                   ListEquals(in.Emails, st.Emails) && ListEquals(in.Addresses, st.Addresses) &&
                   ListEquals(in.Organizations, st.Organizations) && ListEquals(in.Websites, st.Websites) &&
                   ListEquals(in.SocialMedias, st.SocialMedias) && ListEquals(in.Events, st.Events) &&
                   ListEquals(in.Notes, st.Notes) && ListEquals(in.Groups, st.Groups);
  if (unchanged) return std::nullopt;
  // Starting from the stored row keeps its id, times, contact id, type and device; the lines below
  // replace the synced content.
  PagewellStruct m = stored_row;
  m.IsStarred = in.IsStarred;
  m.Photo = in.Photo;
  // Cuts by bytes at a character boundary, so a long name does not end in a broken character.
  m.DisplayName = CutUTF8(in.DisplayName, kDisplayNameBytes);
  m.StructureName = in.StructureName.Marshal();
  // The stored accounts must be the receiver, because the argument wins on an equal RawID.
  m.Accounts_ = st_accounts.combineAndParseString(in_accounts);
  // The stored list goes first in these calls, which keeps its elements in their place and puts
  // new ones at the end.
  m.Phones = combineSliceAndParseString(st.Phones, in.Phones);
  m.Emails = combineSliceAndParseString(st.Emails, in.Emails);
  m.Addresses = combineSliceAndParseString(st.Addresses, in.Addresses);
  m.Organizations = combineSliceAndParseString(st.Organizations, in.Organizations);
  m.Websites = combineSliceAndParseString(st.Websites, in.Websites);
  m.SocialMedias = combineSliceAndParseString(st.SocialMedias, in.SocialMedias);
  m.Events = combineSliceAndParseString(st.Events, in.Events);
  m.Notes = combineSliceAndParseString(st.Notes, in.Notes);
  m.Groups = combineSliceAndParseString(st.Groups, in.Groups);
  return m;
}

}  // namespace tvl::pagewell
