/*
 * Turns text into the fixed-length row of ids a CLIP text model takes, and offers that as a
 * compiled model with one string input and one i64 output. A text runs through Encode and
 * EncodeChunks: it is cleaned, split into chunks, mapped byte by byte onto a printable alphabet,
 * merged by rank and looked up in the vocabulary. Load must succeed first, since it reads both
 * tables and checks that the framing tokens exist. Requests share one const tokenizer, whose merge
 * cache is the state that changes after construction and is guarded by a mutex.
 */
#include "ai/runtime/clip_tokenizer.h"

#include <clocale>
#include <cwctype>
#include <fstream>
#include <limits>
#include <locale.h>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tvl::ai {
namespace {

// Both strings must match vocabulary keys exactly, and Split holds their lengths (15 and 13) as
// plain numbers, so a change here must be made there too.
constexpr const char* kSot = "<|startoftext|>";
constexpr const char* kEot = "<|endoftext|>";

// Unicode classes through glibc's C.UTF-8 tables.
locale_t Utf8Locale() {
  // Built once on first use and kept for the life of the process. It does not depend on the locale
  // the program has set. If C.UTF-8 cannot be had, the C locale stands in, and characters beyond
  // ASCII are then not seen as letters.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}
bool IsSpace(char32_t c) { return iswspace_l(static_cast<wint_t>(c), Utf8Locale()); }
bool IsNumber(char32_t c) { return iswdigit_l(static_cast<wint_t>(c), Utf8Locale()); }
bool IsLetter(char32_t c) { return !IsNumber(c) && iswalpha_l(static_cast<wint_t>(c), Utf8Locale()); }
char32_t Lower(char32_t c) { return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale())); }

// Malformed input does not fail: a byte that cannot start or complete a sequence becomes U+FFFD
// and decoding resumes at the next byte. The bytes C3 28 give U+FFFD and then "(".
std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the sequence length; a stray continuation byte such as
    // 0x80 matches no pattern and gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For C3 A9 that leaves 3, and (3 << 6) | 0x29 is 0xE9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ToUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) Append(out, c);
  return out;
}

// CLIP's map of the 256 byte values onto printable code points.
const std::vector<std::string>& ByteAlphabet() {
  // Printable bytes stand for themselves and the other 68 take code points from 256 up in byte
  // order, so a space (0x20) becomes 288. No entry holds a real space, which lets Bpe use one as
  // the separator in its result.
  static const std::vector<std::string> table = [] {
    std::vector<int> cp(256, -1);
    auto keep = [&](int lo, int hi) {
      for (int b = lo; b <= hi; ++b) cp[b] = b;
    };
    keep('!', '~');
    keep(0xA1, 0xAC);
    keep(0xAE, 0xFF);
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      if (cp[b] < 0) cp[b] = 256 + n++;
    }
    std::vector<std::string> t(256);
    for (int b = 0; b < 256; ++b) Append(t[b], static_cast<char32_t>(cp[b]));
    return t;
  }();
  return table;
}

// One HTML entity at s[i] ('&'); returns its length and the decoded text, or 0.
std::size_t Entity(const std::string& s, std::size_t i, std::string& out) {
  static const std::pair<const char*, const char*> named[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\xC2\xA0"}};
  for (const auto& [name, text] : named) {
    std::size_t len = std::char_traits<char>::length(name);
    if (s.compare(i, len, name) == 0) {
      out = text;
      return len;
    }
  }
  if (i + 2 < s.size() && s[i + 1] == '#') {
    std::size_t j = i + 2;
    int base = 10;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
      base = 16;
      ++j;
    }
    std::size_t start = j;
    unsigned long v = 0;
    // At most 8 digits are read, so the value cannot overflow. "&#x41;" reads 41 in base 16,
    // giving 65, and returns length 6.
    while (j < s.size() && j - start < 8 && std::isxdigit(static_cast<unsigned char>(s[j])) &&
           (base == 16 || std::isdigit(static_cast<unsigned char>(s[j])))) {
      v = v * base + std::stoul(std::string(1, s[j]), nullptr, 16);
      ++j;
    }
    // Zero, surrogates and values above 0x10FFFF are refused, as is a missing semicolon; the
    // caller then copies the "&" as ordinary text.
    if (j > start && j < s.size() && s[j] == ';' && v > 0 && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
      out.clear();
      Append(out, static_cast<char32_t>(v));
      return j + 1 - i;
    }
  }
  return 0;
}

// A single pass that does not look again at what it has decoded: "&amp;lt;" comes out as "&lt;".
// Clean calls it twice to reach "<".
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      std::string text;
      if (std::size_t len = Entity(s, i, text)) {
        out += text;
        i += len;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool StartsWith(const std::u32string& s, std::size_t i, const char* ascii) {
  for (std::size_t k = 0; ascii[k]; ++k) {
    if (i + k >= s.size() || s[i + k] != static_cast<char32_t>(static_cast<unsigned char>(ascii[k]))) return false;
  }
  return true;
}

}  // namespace

// Lowercases, trims and folds each run of whitespace into one space: "  A \n B " becomes "a b".
std::string ClipTokenizer::Clean(const std::string& text, std::size_t max_chars) {
  std::u32string in = Decode(Unescape(Unescape(text)));
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : in) {
    // The limit is tested before a character and its pending space are added together, so the
    // result can be one character longer than max_chars.
    if (out.size() >= max_chars) break;
    if (IsSpace(c)) {
      // A space is only remembered here and written when another character follows, which drops
      // trailing whitespace; the test for an empty result drops leading whitespace.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(Lower(c));
  }
  return ToUtf8(out);
}

std::vector<std::string> ClipTokenizer::Split(const std::string& cleaned, std::size_t max_chunks) {
  std::u32string s = Decode(cleaned);
  std::vector<std::string> chunks;
  std::size_t i = 0;
  auto emit = [&](std::size_t from, std::size_t to) { chunks.push_back(ToUtf8(s.substr(from, to - from))); };
  while (i < s.size() && chunks.size() < max_chunks) {
    char32_t c = s[i];
    // The framing tokens are tested first, or "<|" would be cut off as punctuation. One that
    // follows other punctuation directly is not recognised, because the punctuation run takes its
    // "<|".
    if (StartsWith(s, i, kSot) || StartsWith(s, i, kEot)) {
      std::size_t len = StartsWith(s, i, kSot) ? 15 : 13;
      emit(i, i + len);
      i += len;
      continue;
    }
    // Contractions count only where the apostrophe starts a chunk: "it's" gives "it" and "'s". A
    // longer word is cut as well, so "'street" gives "'s" and "treet".
    if (c == U'\'') {
      static const char* contractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
      bool matched = false;
      for (const char* ct : contractions) {
        if (StartsWith(s, i, ct)) {
          std::size_t len = std::char_traits<char>::length(ct);
          emit(i, i + len);
          i += len;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    if (IsSpace(c)) {
      ++i;
    } else if (IsLetter(c)) {
      std::size_t j = i;
      while (j < s.size() && j - i < kMaxChunkChars && IsLetter(s[j])) ++j;
      // A run longer than kMaxChunkChars goes on as a new chunk, which upholds the length bound
      // EncodeChunks relies on.
      emit(i, j);
      i = j;
    } else if (IsNumber(c)) {
      // Digits stand alone: "2024" gives four chunks.
      emit(i, i + 1);
      ++i;
    } else {
      std::size_t j = i;
      while (j < s.size() && j - i < kMaxChunkChars && !IsSpace(s[j]) && !IsLetter(s[j]) && !IsNumber(s[j])) ++j;
      emit(i, j);
      i = j;
    }
  }
  return chunks;
}

ClipTokenizer::ClipTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                             std::vector<std::pair<std::string, std::string>> merges)
    : vocab_(std::move(vocab)) {
  // The position in the list is the rank, and a lower rank merges earlier. For a repeated pair,
  // emplace keeps the first and lowest rank.
  for (std::size_t r = 0; r < merges.size(); ++r) ranks_.emplace(merges[r], r);
  sot_ = Id(kSot);
  eot_ = Id(kEot);
  // With these entries in place, Bpe returns the framing tokens whole instead of splitting them
  // into characters and adding the end-of-word mark.
  cache_[kSot] = kSot;
  cache_[kEot] = kEot;
}

std::int64_t ClipTokenizer::Id(const std::string& token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) throw std::runtime_error("token not in the tokenizer vocabulary: " + token);
  return it->second;
}

// Merges the lowest-ranked adjacent pair, round after round, until no pair has a rank. With "l o"
// at rank 0 and "lo w</w>" at rank 1, "low" goes from l, o, w</w> to lo, w</w> and then to
// low</w>. The symbols come back joined by spaces.
std::string ClipTokenizer::Bpe(const std::string& chunk) const {
  {
    // The lock covers the lookup but not the merging, so two threads may work out the same chunk
    // at once; they get equal results and the later emplace changes nothing.
    std::lock_guard lk(cache_mu_);
    auto it = cache_.find(chunk);
    if (it != cache_.end()) return it->second;
  }
  // One symbol per code point; the last one closes the word.
  std::vector<std::string> word;
  for (char32_t c : Decode(chunk)) {
    std::string sym;
    Append(sym, c);
    word.push_back(sym);
  }
  if (word.empty()) return "";
  // The mark makes a final symbol differ from the same characters inside a word, so the two can
  // have different merges and ids.
  word.back() += "</w>";
  while (word.size() > 1) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    std::pair<std::string, std::string> bigram;
    for (std::size_t k = 0; k + 1 < word.size(); ++k) {
      auto it = ranks_.find({word[k], word[k + 1]});
      if (it != ranks_.end() && it->second < best) {
        best = it->second;
        bigram = it->first;
      }
    }
    if (best == std::numeric_limits<std::size_t>::max()) break;
    std::vector<std::string> merged;
    for (std::size_t k = 0; k < word.size();) {
      // Occurrences are merged from left to right without overlap: a, a, a with the pair (a, a)
      // gives aa, a.
      if (k + 1 < word.size() && word[k] == bigram.first && word[k + 1] == bigram.second) {
        merged.push_back(bigram.first + bigram.second);
        k += 2;
      } else {
        merged.push_back(word[k]);
        ++k;
      }
    }
    word = std::move(merged);
  }
  std::string out;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (k) out.push_back(' ');
    out += word[k];
  }
  // Only short chunks are kept: the cache stays a few megabytes whatever is asked.
  std::lock_guard lk(cache_mu_);
  // Once the cache is full, new chunks are still merged on each call but no longer stored; nothing
  // is evicted.
  if (cache_.size() < 100000 && chunk.size() <= kMaxCachedChunkBytes) cache_.emplace(chunk, out);
  return out;
}

std::vector<std::int64_t> ClipTokenizer::EncodeChunks(const std::string& text, std::size_t max_ids) const {
  std::vector<std::int64_t> ids;
  const auto& alphabet = ByteAlphabet();
  // Every chunk gives at least one id and spans at most kMaxChunkChars characters
  // and a space, so max_ids ids come from that much of the cleaned text.
  const std::size_t max_chars = max_ids > SIZE_MAX / (kMaxChunkChars + 1) ? SIZE_MAX : max_ids * (kMaxChunkChars + 1);
  for (const std::string& chunk : Split(Clean(text, max_chars), max_ids)) {
    if (ids.size() >= max_ids) break;
    std::string mapped;
    if (chunk == kSot || chunk == kEot) {
      mapped = chunk;
    } else {
      // Works on UTF-8 bytes, not characters, so a two-byte letter becomes two alphabet symbols
      // before merging.
      for (unsigned char b : chunk) mapped += alphabet[b];
    }
    std::string merged = Bpe(mapped);
    std::size_t start = 0;
    while (start <= merged.size()) {
      std::size_t sp = merged.find(' ', start);
      if (sp == std::string::npos) sp = merged.size();
      // Id throws if a merged symbol is absent from the vocabulary, so a merge list and vocabulary
      // that do not belong together show up here and not in Load.
      if (sp > start) ids.push_back(Id(merged.substr(start, sp - start)));
      start = sp + 1;
    }
  }
  // The last chunk can give several ids and run past the limit that was checked before it.
  if (ids.size() > max_ids) ids.resize(max_ids);
  return ids;
}

std::vector<std::int64_t> ClipTokenizer::Encode(const std::string& text) const {
  std::vector<std::int64_t> ids;
  ids.push_back(sot_);
  // Only the ids that fit between the two framing ones are used.
  for (auto id : EncodeChunks(text, kClipContextLength - 2)) ids.push_back(id);
  ids.push_back(eot_);
  if (ids.size() > kClipContextLength) {
    ids.resize(kClipContextLength);
    ids.back() = eot_;
  }
  // Short texts are filled up with zeros after the end token, so an empty text gives the start
  // token, the end token and then zeros.
  ids.resize(kClipContextLength, 0);
  return ids;
}

// Unopenable files and bad content come back as an error naming the file or the key, and JSON
// exceptions are turned into one as well.
Result<std::unique_ptr<ClipTokenizer>> ClipTokenizer::Load(const std::string& folder) {
  std::string vocab_path = folder + "/vocab.json";
  std::string merges_path = folder + "/merges.txt";
  std::ifstream vf(vocab_path);
  if (!vf) return Err("cannot open tokenizer vocabulary " + vocab_path);
  std::unordered_map<std::string, std::int64_t> vocab;
  try {
    nlohmann::json j = nlohmann::json::parse(vf);
    if (!j.is_object()) return Err("tokenizer vocabulary is not a JSON object: " + vocab_path);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_number_integer()) return Err("tokenizer vocabulary id is not an integer: " + it.key());
      vocab.emplace(it.key(), it.value().get<std::int64_t>());
    }
  } catch (const nlohmann::json::exception& e) {
    return Err(fmt::format("cannot parse tokenizer vocabulary {}: {}", vocab_path, e.what()));
  }
  std::ifstream mf(merges_path);
  if (!mf) return Err("cannot open tokenizer merges " + merges_path);
  std::vector<std::pair<std::string, std::string>> merges;
  std::string line;
  bool first = true;
  while (std::getline(mf, line)) {
    // Files with CRLF line ends would otherwise leave "\r" on the second symbol, and its pair
    // would match nothing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first line may be a version header; further down, such a line is read as a merge
    // and would shift the ranks after it.
    if (first && line.rfind("#version", 0) == 0) {
      first = false;
      continue;
    }
    first = false;
    if (line.empty()) continue;
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0 || sp + 1 >= line.size()) {
      return Err("bad line in tokenizer merges " + merges_path + ": " + line);
    }
    merges.emplace_back(line.substr(0, sp), line.substr(sp + 1));
  }
  // Checked before construction because the constructor looks up both ids and would throw.
  if (!vocab.count(kSot) || !vocab.count(kEot)) {
    return Err("tokenizer vocabulary lacks <|startoftext|> or <|endoftext|>: " + vocab_path);
  }
  return std::make_unique<ClipTokenizer>(std::move(vocab), std::move(merges));
}

}  // namespace tvl::ai

namespace tvl::ai::infer {
namespace {

class TokenizerRequest final : public RequestImpl {
 public:
  explicit TokenizerRequest(std::shared_ptr<const ClipTokenizer> tok) : tok_(std::move(tok)) {}
  void SetInput(const Tensor& tensor) override { input_ = tensor; }
  void Infer() override {
    // The element type is checked before Infer reads the data as std::string.
    if (input_.get_element_type() != ElementType::string || input_.get_size() != 1) {
      throw std::invalid_argument("the tokenizer takes one string");
    }
    std::vector<std::int64_t> ids = tok_->Encode(*input_.data<const std::string>());
    Tensor out(ElementType::i64, {1, kClipContextLength});
    std::copy(ids.begin(), ids.end(), out.data<std::int64_t>());
    output_ = out;
  }
  std::size_t OutputCount() const override { return 1; }
  Tensor Output(std::size_t) const override {
    // Covers a call to Output before the first successful Infer. The index is ignored, as there is
    // one output.
    if (output_.empty()) throw std::runtime_error("inference has not run");
    return output_;
  }

 private:
  std::shared_ptr<const ClipTokenizer> tok_;
  Tensor input_;
  Tensor output_;
};

class TokenizerCompiled final : public CompiledModelImpl {
 public:
  explicit TokenizerCompiled(std::shared_ptr<const ClipTokenizer> tok) : tok_(std::move(tok)) {}
  // Requests made here share one tokenizer and its cache, and each holds a reference that keeps it
  // alive after the compiled model is gone.
  std::unique_ptr<RequestImpl> CreateRequest() const override { return std::make_unique<TokenizerRequest>(tok_); }

 private:
  std::shared_ptr<const ClipTokenizer> tok_;
};

}  // namespace

// Turns a load error into an exception, so a bad folder fails at compile time and not at the first
// request.
std::shared_ptr<const CompiledModelImpl> CompileClipTokenizer(const std::string& folder) {
  auto tok = ClipTokenizer::Load(folder);
  if (!tok) throw std::runtime_error(tok.error().msg);
  return std::make_shared<TokenizerCompiled>(std::shared_ptr<const ClipTokenizer>(std::move(*tok)));
}

}  // namespace tvl::ai::infer
