/*
 * Turns the bytes of a torrent into a BitTorrentContent in two passes. Decoder reads the input
 * into a tree of Value nodes, bounded in depth and count, and Fill then copies the known keys out
 * of the top dictionary and ignores the rest. A missing key leaves its field at its default, while
 * a known key of the wrong type fails the whole parse. ParseBTContent runs both passes after a
 * size check and logs a failure before returning it; to_json writes the result out under key names
 * of its own.
 */
#include "core/modules/tvlcore/internal/application/aria2/bencode.h"

#include <map>
#include <memory>
#include <variant>

#include "core/internal/log/log.h"

namespace tvl::core::aria2 {
namespace {

struct Value;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;

struct Value {
  // Lists and dictionaries are held by pointer because Value is still incomplete inside its own
  // definition; this also makes a Value movable but not copyable.
  std::variant<int64_t, std::string, std::unique_ptr<List>, std::unique_ptr<Dict>> v;
  // The accessors give null for another type, which the code below turns into a wrong-type error.
  const int64_t* Int() const { return std::get_if<int64_t>(&v); }
  const std::string* Str() const { return std::get_if<std::string>(&v); }
  const List* Lst() const {
    auto p = std::get_if<std::unique_ptr<List>>(&v);
    return p ? p->get() : nullptr;
  }
  const Dict* Dct() const {
    auto p = std::get_if<std::unique_ptr<Dict>>(&v);
    return p ? p->get() : nullptr;
  }
};

// A recursive descent with one cursor: each reader starts at the first byte of its value and on
// success leaves pos_ just past the last, so a Decoder serves for one Top call.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  Result<Value> Top() {
    auto v = Next(0);
    if (!v) return v;
    if (pos_ != in_.size()) return Fail("data after the end");
    return v;
  }

 private:
  Result<Value> Fail(const std::string& what) const {
    return Err("bencode: " + what + " at offset " + std::to_string(pos_));
  }

  Result<Value> Next(int depth) {
    if (++items_ > kMaxBencodeItems) return Fail("too many values");
    if (pos_ >= in_.size()) return Fail("unexpected end");
    const char c = in_[pos_];
    if (c == 'i') return Integer();
    if (c >= '0' && c <= '9') return String();
    if (c == 'l' || c == 'd') {
      // Bounds the recursion, and with it the stack: Top starts at 0, so at most kMaxBencodeDepth
      // containers nest.
      if (depth >= kMaxBencodeDepth) return Fail("nesting too deep");
      ++pos_;
      if (c == 'l') {
        auto l = std::make_unique<List>();
        while (pos_ < in_.size() && in_[pos_] != 'e') {
          auto v = Next(depth + 1);
          if (!v) return v;
          l->push_back(std::move(*v));
        }
        if (pos_ >= in_.size()) return Fail("unterminated list");
        ++pos_;
        return Value{std::move(l)};
      }
      auto d = std::make_unique<Dict>();
      while (pos_ < in_.size() && in_[pos_] != 'e') {
        // String would take a bare ':' as an empty string, so the first byte is tested here.
        if (in_[pos_] < '0' || in_[pos_] > '9') return Fail("dictionary key is not a string");
        auto k = String();
        if (!k) return k;
        // Key order is not checked, and a repeated key keeps its last value.
        auto v = Next(depth + 1);
        if (!v) return v;
        (*d)[*k->Str()] = std::move(*v);
      }
      if (pos_ >= in_.size()) return Fail("unterminated dictionary");
      ++pos_;
      return Value{std::move(d)};
    }
    return Fail(std::string("unexpected byte '") + c + "'");
  }

  Result<Value> Integer() {
    ++pos_;
    size_t start = pos_;
    bool neg = false;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    uint64_t n = 0;
    size_t digits = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      // Tested before multiplying: the largest n let through is 922337203685477579, and ten times
      // that plus 9 is still below INT64_MAX, so neither the sum nor the negation below overflows.
      if (n > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) return Fail("integer too large");
      n = n * 10 + static_cast<uint64_t>(in_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0 || pos_ >= in_.size() || in_[pos_] != 'e') return Fail("bad integer");
    // Refuses leading zeros, looking past the sign: i03e and i-03e fail, i0e passes.
    if (digits > 1 && in_[start + (neg ? 1 : 0)] == '0') return Fail("bad integer");
    ++pos_;
    return Value{neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n)};
  }

  Result<Value> String() {
    size_t n = 0;
    size_t digits = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      n = n * 10 + static_cast<size_t>(in_[pos_] - '0');
      ++pos_;
      // Ends a long run of digits before n can overflow a 64-bit size_t.
      if (++digits > 10) return Fail("string too long");
    }
    if (pos_ >= in_.size() || in_[pos_] != ':') return Fail("bad string length");
    ++pos_;
    // Compared with the bytes left rather than adding n to pos_, so no sum can wrap: 5:abc has 3
    // left and fails.
    if (n > in_.size() - pos_) return Fail("string past the end");
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return Value{std::move(s)};
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t items_ = 0;
};

Status Wrong(const std::string& key) { return Err("bencode: \"" + key + "\" has the wrong type"); }

Status GetStr(const Dict& d, const char* key, std::string& out) {
  auto it = d.find(key);
  // An absent key is no error and leaves out as it was.
  if (it == d.end()) return Ok();
  if (!it->second.Str()) return Wrong(key);
  out = *it->second.Str();
  return Ok();
}

Status GetInt(const Dict& d, const char* key, int64_t& out) {
  auto it = d.find(key);
  if (it == d.end()) return Ok();
  if (!it->second.Int()) return Wrong(key);
  out = *it->second.Int();
  return Ok();
}

Status GetStrList(const Value& v, const std::string& key, std::vector<std::string>& out) {
  const List* l = v.Lst();
  if (!l) return Wrong(key);
  for (const auto& e : *l) {
    if (!e.Str()) return Wrong(key);
    out.push_back(*e.Str());
  }
  return Ok();
}

Status Fill(const Dict& top, BitTorrentContent& bt) {
  if (auto s = GetStr(top, "announce", bt.Announce); !s) return s;
  if (auto it = top.find("announce-list"); it != top.end()) {
    const List* tiers = it->second.Lst();
    if (!tiers) return Wrong("announce-list");
    for (const auto& t : *tiers) {
      std::vector<std::string> tier;
      if (auto s = GetStrList(t, "announce-list", tier); !s) return s;
      bt.AnnounceList.push_back(std::move(tier));
    }
  }
  if (auto s = GetStr(top, "created by", bt.CreatedBy); !s) return s;
  if (auto s = GetInt(top, "creation date", bt.CreationDate); !s) return s;
  if (auto s = GetStr(top, "comment", bt.Comment); !s) return s;
  auto it = top.find("info");
  // Without info the parse still succeeds, with bt.Info left at its defaults.
  if (it == top.end()) return Ok();
  const Dict* info = it->second.Dct();
  if (!info) return Wrong("info");
  if (auto s = GetStr(*info, "name", bt.Info.Name); !s) return s;
  if (auto s = GetInt(*info, "length", bt.Info.Length); !s) return s;
  // length and files are read independently and neither is required: a single-file torrent has
  // length alone.
  if (auto f = info->find("files"); f != info->end()) {
    const List* files = f->second.Lst();
    if (!files) return Wrong("files");
    for (const auto& e : *files) {
      const Dict* fd = e.Dct();
      if (!fd) return Wrong("files");
      BitTorrentFile file;
      if (auto s = GetInt(*fd, "length", file.Length); !s) return s;
      if (auto p = fd->find("path"); p != fd->end()) {
        if (auto s = GetStrList(p->second, "path", file.Path); !s) return s;
      }
      bt.Info.Files.push_back(std::move(file));
    }
  }
  return Ok();
}

}  // namespace

void to_json(nlohmann::json& j, const BitTorrentContent& v) {
  // Starts as an array so that a torrent without a file list gives [] and not null.
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : v.Info.Files) files.push_back({{"path", f.Path}, {"length", f.Length}});
  j = {{"announce", v.Announce},
       {"announceList", v.AnnounceList},
       {"createdBy", v.CreatedBy},
       {"creationDate", v.CreationDate},
       {"comment", v.Comment},
       {"info", {{"name", v.Info.Name}, {"length", v.Info.Length}, {"files", files}}}};
}

Result<BitTorrentContent> ParseBTContent(std::string_view data) {
  auto fail = [](const Error& e) -> Result<BitTorrentContent> {
    log::Errorf("ParseBTContent error: {}", e.msg);
    return std::unexpected(e);
  };
  // Tested before decoding, which copies the strings of the input into the tree.
  if (data.size() > kMaxTorrentBytes) return fail(Error("bencode: torrent larger than " + std::to_string(kMaxTorrentBytes) + " bytes"));
  auto v = Decoder(data).Top();
  if (!v) return fail(v.error());
  // Points into v, which must outlive Fill; bt gets copies and does not depend on it.
  const Dict* top = v->Dct();
  if (!top) return fail(Error("bencode: metainfo is not a dictionary"));
  BitTorrentContent bt;
  if (auto s = Fill(*top, bt); !s) return fail(s.error());
  return bt;
}

}  // namespace tvl::core::aria2
