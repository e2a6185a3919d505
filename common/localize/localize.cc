/*
 * Turns message keys into text for one of several loaded languages and works out which language a
 * request wants. YAML files are flattened into dotted keys inside a fresh copy of the catalogues,
 * which then replaces the old set in one step, so a published set is not edited in place. Readers
 * reach that set and the default language through a copy kept per thread and refreshed when a
 * generation counter moves. Request parameters, host labels, path segments and header tags all go
 * through the same tag matcher. A lookup resolves plural words first and then fills in the
 * arguments.
 */
#include "common/localize/localize.h"

#include <fnmatch.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/concurrent/plain_log.h"
#include "common/concurrent/safe_go.h"
#include "common/product/board_config.h"
#include "common/sutils/file_watch.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::localize {
namespace {

// Brings tags to one spelling for comparison: "en_US" and "EN-us" both become "en-us". The cast to
// unsigned char is needed because std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Expects a tag already passed through Lower, since only '-' separates the parts: "en-us" gives
// "en". Without a '-', find returns npos and the whole tag is the base.
std::string BaseLang(std::string_view lower_tag) { return std::string(lower_tag.substr(0, lower_tag.find('-'))); }

// Chinese in traditional script is a different language for the matcher.
bool IsTraditionalChinese(std::string_view lower_tag) {
  return lower_tag == "zh-tw" || lower_tag == "zh-hk" || lower_tag == "zh-mo" || lower_tag.starts_with("zh-hant");
}

// Walks the mappings recursively and joins the keys with dots. Sequences and null values add
// nothing, and a key already in `out` is overwritten, so the file loaded last wins.
void Flatten(const YAML::Node& n, const std::string& prefix, std::map<std::string, std::string, std::less<>>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      std::string k = kv.first.as<std::string>();
      Flatten(kv.second, prefix.empty() ? k : prefix + "." + k, out);
    }
  } else if (n.IsScalar()) {
    out[prefix] = n.as<std::string>();
  }
}

// Accept-Language entries ordered by their q value (stable for equal values).
std::vector<std::string> AcceptList(std::string_view header) {
  std::vector<std::pair<double, std::string>> items;
  size_t i = 0;
  // The bound is `<=` because i is set to one past the comma, or to size + 1 after the last entry,
  // which ends the loop. An empty header makes one pass and yields nothing.
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view part = sutils::TrimSpace(header.substr(i, j - i));
    i = j + 1;
    if (part.empty()) continue;
    double q = 1.0;
    size_t semi = part.find(';');
    std::string_view tag = sutils::TrimSpace(part.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view param = sutils::TrimSpace(part.substr(semi + 1));
      if (param.starts_with("q=")) {
        try {
          q = std::stod(std::string(param.substr(2)));
        } catch (const std::exception&) {
          // A weight that does not parse counts as 0, so the entry is dropped below just like an
          // explicit "q=0".
          q = 0;
        }
      }
    }
    if (q > 0 && !tag.empty() && tag != "*") items.emplace_back(q, std::string(tag));
  }
  // "de;q=0.5, en-US, ja;q=0.8" comes out as en-US (default weight 1), ja, de.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [q, t] : items) out.push_back(std::move(t));
  return out;
}

// "${Word}" becomes the catalogue's "plural.Word.one" when the argument of the verb
// before it is 1, else "plural.Word.other"; a word the catalogue lacks stays as written.
template <class Map>
std::string ExpandPluralWords(std::string_view f, const std::vector<std::string>& args, const Map& entries) {
  if (f.find("${") == std::string_view::npos) return std::string(f);
  std::string out;
  size_t next = 0;      // the argument the next plain verb takes
  long last_arg = -1;   // the argument of the last verb seen
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%' && i + 1 < f.size()) {
      size_t j = i + 1;
      if (f[j] == '%') {
        // The escape stays doubled because Sprintf runs on this result afterwards and reduces it
        // to a single '%'.
        out += "%%";
        i = j;
        continue;
      }
      while (j < f.size() && std::strchr("+-# 0123456789.", f[j]) != nullptr) ++j;
      if (j < f.size() && f[j] == '[') {
        size_t close = f.find(']', j);
        if (close != std::string_view::npos) {
          try {
            // Indexes in the text count from 1, `next` from 0: "%[2]s" sets next to 1, so last_arg
            // becomes 1 and a following plain verb takes argument 2. Numbers that do not parse
            // leave `next` as it was.
            next = std::stoul(std::string(f.substr(j + 1, close - j - 1))) - 1;
          } catch (const std::exception&) {
          }
          j = close + 1;
        }
      }
      last_arg = static_cast<long>(next++);
      out.append(f.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (f[i] == '$' && i + 1 < f.size() && f[i + 1] == '{') {
      size_t close = f.find('}', i);
      if (close != std::string_view::npos) {
        std::string word(f.substr(i + 2, close - i - 2));
        // The comparison is on text, so only the exact argument "1" selects the singular. With no
        // verb before the word, or no argument for that verb, the plural form is used.
        bool one = last_arg >= 0 && static_cast<size_t>(last_arg) < args.size() && args[last_arg] == "1";
        auto e = entries.find("plural." + word + (one ? ".one" : ".other"));
        if (e != entries.end()) {
          out += e->second;
          i = close;
          continue;
        }
      }
    }
    out += f[i];
  }
  return out;
}

}  // namespace

// Arguments are already text, so flags and widths are skipped without effect: "%5d" with "7"
// prints "7". Problems in the format show up as markers in the output instead of failing the call.
std::string Sprintf(std::string_view f, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    while (j < f.size() && std::strchr("+-# 0123456789.", f[j]) != nullptr) ++j;
    // "%[n]d": the n-th argument (from 1); the following verbs go on from there.
    if (j < f.size() && f[j] == '[') {
      size_t close = f.find(']', j);
      size_t n = 0;
      bool ok = close != std::string_view::npos && close > j + 1;
      for (size_t k = j + 1; ok && k < close; ++k) {
        if (f[k] < '0' || f[k] > '9') ok = false;
        else n = n * 10 + static_cast<size_t>(f[k] - '0');
      }
      // Index 0 is refused along with non-digits and "[]", because n - 1 would wrap round to a
      // huge value.
      if (!ok || n == 0) {
        out += "%!(BADINDEX)";
        // Skip the bad index and its verb.
        i = close == std::string_view::npos ? f.size() : std::min(close + 1, f.size() - 1);
        continue;
      }
      // With arguments {"a", "b"}, "%[2]s %s" prints "b %!s(MISSING)": the first verb takes
      // args[1] and leaves next at 2, which is past the end.
      next = n - 1;
      j = close + 1;
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const std::string& a = args[next++];
    out += verb == 'q' ? "\"" + a + "\"" : a;
  }
  return out;
}

Result<FileTree> DirTree(const std::string& dir) {
  namespace fs = std::filesystem;
  FileTree tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return Err(fmt::format("{}: {}", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Err(fmt::format("{}: {}", dir, ec.message()));
    if (!it->is_regular_file()) continue;
    auto text = sutils::ReadFile(it->path().string());
    if (!text) return std::unexpected(text.error());
    // The generic form uses forward slashes, which is what the path pattern given to LoadFS is
    // matched against.
    tree[fs::relative(it->path(), dir).generic_string()] = std::move(*text);
  }
  return tree;
}

namespace {
// Starts at 1 because id 0 marks a thread's copy that has not been filled yet.
std::atomic<uint64_t> g_next_instance{1};
}  // namespace

// Both pointers are set here so that Current never hands out a null catalogue set or language,
// even before anything is loaded.
ControllerInstance::ControllerInstance() : id_(g_next_instance.fetch_add(1)) {
  StoreCatalogues(std::make_shared<const Catalogues>());
  SetDefaultLang(std::string(kFallbackLang));
}

// Works on a copy of the current set, so languages and keys loaded earlier remain unless a new
// file overwrites them. Returning early on an error discards the copy and readers keep the old
// set.
Status ControllerInstance::LoadFS(const FileTree& tree, std::string_view pattern,
                                  const std::vector<std::string>& langs) {
  auto next = std::make_shared<Catalogues>(*Snapshot());
  std::string pat(pattern);
  int matched = 0;
  for (const auto& [path, text] : tree) {
    if (fnmatch(pat.c_str(), path.c_str(), FNM_PATHNAME) != 0) continue;
    std::string lang;
    for (const auto& part : std::filesystem::path(path)) {
      for (const auto& l : langs) {
        // A folder or a file name without its extension can name the language:
        // "locales/en_US/os.yaml" and "locales/en-US.yaml" both give "en-US", if the pattern lets
        // them through. The spelling from `langs` becomes the catalogue's key, and the last
        // matching part wins.
        if (Lower(part.string()) == Lower(l) || Lower(part.stem().string()) == Lower(l)) lang = l;
      }
    }
    // A file that fits the pattern but names none of `langs` is passed over and does not count as
    // matched.
    if (lang.empty()) continue;
    try {
      YAML::Node root = YAML::Load(text);
      Flatten(root, "", next->by_lang[lang]);
    } catch (const YAML::Exception& e) {
      return Err(fmt::format("{}: {}", path, e.what()));
    }
    ++matched;
  }
  if (matched == 0) return Err(fmt::format("no catalogue matches {}", pattern));
  StoreCatalogues(std::move(next));
  return Ok();
}

// Each call copies the whole catalogue set before publishing it, so pass many entries at once
// rather than one by one.
void ControllerInstance::AddEntries(const std::string& lang, const std::map<std::string, std::string>& entries) {
  auto next = std::make_shared<Catalogues>(*Snapshot());
  for (const auto& [k, v] : entries) next->by_lang[lang][k] = v;
  StoreCatalogues(std::move(next));
}

std::vector<std::string> ControllerInstance::Keys(std::string_view lang) const {
  std::vector<std::string> out;
  auto cat = Snapshot();
  auto l = cat->by_lang.find(lang);
  if (l == cat->by_lang.end()) return out;
  for (const auto& [k, _] : l->second) out.push_back(k);
  return out;
}

// `lang` must be spelled as the catalogue was loaded; unlike Tr, this does no tag matching. An
// entry with an empty text counts as present, although Tr returns the key for it.
bool ControllerInstance::HasKey(std::string_view lang, std::string_view key) const {
  auto cat = Snapshot();
  auto l = cat->by_lang.find(lang);
  return l != cat->by_lang.end() && l->second.find(key) != l->second.end();
}

bool ControllerInstance::HasCatalogues() const { return !Snapshot()->by_lang.empty(); }

// Tries an exact match over all languages before comparing base languages, so a regional catalogue
// is not hidden by a sibling that sorts earlier. With only "en-US" loaded, "en" and "en-GB" both
// find it; among several candidates the first in map order is taken.
std::string ControllerInstance::MatchLanguage(std::string_view tag) const {
  std::string want = Lower(sutils::TrimSpace(tag));
  if (want.empty()) return "";
  auto cat = Snapshot();
  for (const auto& [lang, _] : cat->by_lang) {
    if (Lower(lang) == want) return lang;
  }
  // Traditional Chinese is served only by an exact match: "zh-TW" does not fall back to "zh-CN".
  // The loop below excludes the reverse case, so "zh" never lands on a traditional catalogue.
  if (BaseLang(want) == "zh" && IsTraditionalChinese(want)) return "";
  for (const auto& [lang, _] : cat->by_lang) {
    std::string l = Lower(lang);
    if (BaseLang(l) == BaseLang(want) && !IsTraditionalChinese(l)) return lang;
  }
  return "";
}

// The first source that names a loaded language wins, and a source naming an unknown one is passed
// over. The final default is returned as set, without checking that it is loaded.
std::string ControllerInstance::RequestLanguage(const LangSources& src) const {
  if (std::string m = MatchLanguage(src.query_lang); !m.empty()) return m;
  std::string_view host = src.host.substr(0, src.host.find(':'));
  if (std::string m = MatchLanguage(host.substr(0, host.find('.'))); !m.empty()) return m;
  if (auto p = StripLanguagePrefix(*this, src.path)) return p->first;
  for (const auto& tag : AcceptList(src.accept_language)) {
    if (std::string m = MatchLanguage(tag); !m.empty()) return m;
  }
  return GetDefaultLang();
}

std::string ControllerInstance::Tr(std::string_view lang, std::string_view key,
                                   const std::vector<std::string>& args) const {
  auto cat = Snapshot();
  // Before any catalogue is loaded the key comes back without the warning line.
  if (cat->by_lang.empty()) return std::string(key);
  std::string matched = MatchLanguage(lang);
  if (matched.empty()) matched = GetDefaultLang();
  auto l = cat->by_lang.find(matched);
  if (l != cat->by_lang.end()) {
    auto e = l->second.find(key);
    if (e != l->second.end()) {
      // Plural words must be resolved while the verbs are still in the text, since the choice
      // depends on which argument the preceding verb takes.
      std::string text = Sprintf(ExpandPluralWords(e->second, args, l->second), args);
      if (!text.empty()) return text;
    }
  }
  concurrent::PlainPrintf("[WARN] I18n key not exist: langInput={} langMatched={} key={}\n", lang, matched, key);
  return std::string(key);
}

std::string ControllerInstance::TrError(std::string_view lang, const Error& e) const {
  if (!e.IsI18n()) return e.msg;
  return Tr(lang, e.i18n_key, e.args);
}

std::string ControllerInstance::TrDefault(std::string_view key, const std::vector<std::string>& args) const {
  return Tr(GetDefaultLang(), key, args);
}

// Each thread has one slot shared by all controllers, hence the id check; a thread that alternates
// between two controllers reloads on every switch. The setters store the value first and raise the
// generation afterwards, so a reader that sees the new generation also sees the new value.
const ControllerInstance::View& ControllerInstance::Current() const {
  static thread_local struct {
    uint64_t id = 0, generation = 0;
    View view;
  } mine;
  uint64_t g = generation_.load(std::memory_order_acquire);
  if (mine.id != id_ || mine.generation != g) {
    // Read after the generation: a change in between is seen again next time.
    mine.view = View{catalogues_.load(), default_lang_.load()};
    mine.id = id_;
    mine.generation = g;
  }
  return mine.view;
}

// Returns a copy because the view may be replaced by this thread's next call.
std::string ControllerInstance::GetDefaultLang() const { return *Current().lang; }

// A readable file decides: its trimmed content is the language, or kFallbackLang if it is blank.
// Only when the file cannot be read is the board's default language asked for, and the result is
// written out so that later reads find it. The result of that write is ignored, so the default is
// set either way.
void ControllerInstance::ReadLocaleFile() {
  std::string lang(kFallbackLang);
  const std::string path = sutils::RootPath(kLocaleFile);
  if (auto text = sutils::ReadFile(path)) {
    std::string_view t = sutils::TrimSpace(*text);
    if (!t.empty()) lang = std::string(t);
    SetDefaultLang(std::move(lang));
    return;
  }
  if (auto board = product::LoadConfig(); board && !(*board)->DefaultLanguage.empty()) {
    lang = (*board)->DefaultLanguage;
  }
  (void)sutils::WriteFile(path, lang, 0664);
  SetDefaultLang(std::move(lang));
}

void ControllerInstance::StartLocaleFileWatcher(std::stop_token stop) {
  auto watcher = sutils::FileWatcher::Create();
  if (!watcher) {
    concurrent::PlainPrintf("[ERROR] StartLocaleFileWatcher err: {}", watcher.error().Text());
    return;
  }
  if (auto s = (*watcher)->Add(sutils::RootPath(kLocaleFile)); !s) {
    concurrent::PlainPrintf("[ERROR] StartLocaleFileWatcher err: {}", s.error().Text());
    return;
  }
  std::shared_ptr<sutils::FileWatcher> w = std::move(*watcher);
  // The task captures `this`, so the controller must outlive it; the captured shared pointer keeps
  // the watcher alive after this function returns.
  concurrent::SafeGo(stop, [this, w](std::stop_token st) {
    w->Run(st, [this](const sutils::FileEvent& ev) {
      // A successful re-read returns before the write in ReadLocaleFile, so it does not trigger
      // another write event.
      if (ev.IsWriteOrAttrib()) ReadLocaleFile();
    }, [](const Error& err) { concurrent::PlainPrintln("StartLocaleFileWatcher watch err:", err.Text()); });
  });
}

// Loads no catalogues; until the caller does so, Tr gives back keys. The object is never deleted
// here.
ControllerInstance* NewInstance() {
  auto* c = new ControllerInstance();
  Controller = c;
  c->ReadLocaleFile();
  return c;
}

std::optional<std::pair<std::string, std::string>> StripLanguagePrefix(const ControllerInstance& c,
                                                                       std::string_view path) {
  std::string_view p = path;
  if (!p.starts_with('/')) return std::nullopt;
  p.remove_prefix(1);
  size_t slash = p.find('/');
  std::string_view seg = p.substr(0, slash);
  if (seg.empty()) return std::nullopt;
  std::string m = c.MatchLanguage(seg);
  if (m.empty()) return std::nullopt;
  // The remainder keeps its leading slash, and a bare "/en-US" leaves "/", so the result is always
  // an absolute path.
  std::string rest = slash == std::string_view::npos ? "/" : std::string(p.substr(slash));
  return std::make_pair(m, rest);
}

std::optional<std::pair<std::string, std::string>> StripLanguageHostLabel(const ControllerInstance& c,
                                                                          std::string_view host) {
  size_t end = host.find_first_of(".:");
  std::string_view label = host.substr(0, end);
  if (label.empty()) return std::nullopt;
  std::string m = c.MatchLanguage(label);
  if (m.empty()) return std::nullopt;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : host.substr(end);
  // Only a dot is removed; a port keeps its colon. "en-us:40100" leaves ":40100", and a bare
  // "en-us" leaves an empty host.
  if (rest.starts_with('.')) rest.remove_prefix(1);
  return std::make_pair(m, std::string(rest));
}

}  // namespace tvl::localize
