/*
 * Looks up message texts by language and key, picks plural forms and fills in arguments. Embedded
 * YAML files are parsed once into per-language tables of dotted keys, and Tr searches those first,
 * then the localize controller, then gives back the key. Init loads the same files into the
 * controller and forces the parse, so unreadable files are logged at start rather than on the
 * first lookup.
 */
#include "core/internal/i18n/i18n.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "core/internal/log/log.h"

namespace tvl::core::i18n {
namespace {

// vars stays empty for a language whose file has no Vars list, and Tr then skips plural expansion.
struct LangTexts {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::pair<std::string, std::string>> vars;  // name -> {one, other}
};

// Joins nested keys with dots: {message: {fs: {disk_name: X}}} becomes "message.fs.disk_name" ->
// X. Lists and null values are dropped.
void Flatten(const YAML::Node& n, const std::string& prefix, std::map<std::string, std::string, std::less<>>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      std::string k = kv.first.as<std::string>();
      // Only the top-level Vars holds plural forms instead of texts; a deeper key of that name is
      // kept as a text.
      if (prefix.empty() && k == "Vars") continue;
      Flatten(kv.second, prefix.empty() ? k : prefix + "." + k, out);
    }
  } else if (n.IsScalar()) {
    out[prefix] = n.as<std::string>();
  }
}

// The core texts by language, parsed once from the embedded files.
const std::map<std::string, LangTexts, std::less<>>& CoreTexts() {
  // A function-local static is built by the first caller while other threads wait; afterwards the
  // map is only read, so lookups need no lock.
  static const auto texts = [] {
    std::map<std::string, LangTexts, std::less<>> by_lang;
    for (const auto& [path, body] : CoreCatalogues()) {
      // "locales/<lang>/<file>"
      auto a = path.find('/'), b = path.find('/', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string lang = path.substr(a + 1, b - a - 1);
      try {
        YAML::Node root = YAML::Load(body);
        // Taken after Load succeeds, so a file that does not parse adds no language. Files of one
        // language share this entry.
        LangTexts& lt = by_lang[lang];
        Flatten(root, "", lt.texts);
        if (root["Vars"] && root["Vars"].IsSequence()) {
          for (const auto& v : root["Vars"]) {
            for (const auto& kv : v) {
              lt.vars[kv.first.as<std::string>()] = {kv.second["one"].as<std::string>(""),
                                                     kv.second["other"].as<std::string>("")};
            }
          }
        }
      } catch (const YAML::Exception& e) {
        log::Errorf("core catalogue {} unreadable: {}", path, e.what());
      }
    }
    return by_lang;
  }();
  return texts;
}

// Without a controller the name is used as given, and an empty one becomes kFallbackLang.
std::string ResolveLang(std::string_view lang) {
  const auto* c = localize::Controller;
  std::string m = c ? c->MatchLanguage(lang) : std::string(lang);
  if (m.empty()) m = c ? c->GetDefaultLang() : std::string(localize::kFallbackLang);
  return m;
}

// The count is the leading integer of the first argument: "12" gives 12, while "abc" or no
// argument gives 0 and so selects the "other" form.
long long CountOf(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  long long n = 0;
  std::from_chars(args[0].data(), args[0].data() + args[0].size(), n);
  return n;
}

}  // namespace

void Init() {
  localize::ControllerInstance* c = localize::Controller ? localize::Controller : localize::NewInstance();
  localize::FileTree all = localize::EmbeddedCatalogues();
  // Core files go in last, so one with the same path replaces the common entry.
  for (const auto& [k, v] : CoreCatalogues()) all[k] = v;
  if (auto st = c->LoadFS(all, localize::kCataloguePattern, localize::kSystemLangs); !st) {
    log::Errorf("localize init LoadFS err: {}", st.error().Text());
  }
  (void)CoreTexts();
}

std::string SprintfIndexed(std::string_view f, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    // Flags, width and precision are skipped, not applied, because arguments are already text:
    // "%03d" with "5" prints "5".
    size_t j = i + 1;
    while (j < f.size() && std::strchr("+-# 0123456789.", f[j]) != nullptr) ++j;
    bool bad_index = false;
    if (j < f.size() && f[j] == '[') {
      auto close = f.find(']', j);
      int n = 0;
      auto [p, ec] = close == std::string_view::npos ? std::from_chars_result{nullptr, std::errc::invalid_argument}
                                                     : std::from_chars(f.data() + j + 1, f.data() + close, n);
      // The number must fill the brackets and name an existing argument, so "[]", "[2x]" and "[0]"
      // are all bad. A bad index leaves next where it was.
      if (close == std::string_view::npos || ec != std::errc() || p != f.data() + close || n < 1 ||
          static_cast<size_t>(n) > args.size()) {
        bad_index = true;
      } else {
        next = static_cast<size_t>(n - 1);
      }
      // An unclosed bracket swallows the rest of the format, which then ends in NOVERB.
      j = close == std::string_view::npos ? f.size() : close + 1;
      while (j < f.size() && std::strchr("+-# 0123456789.", f[j]) != nullptr) ++j;
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%' && !bad_index) {
      out += '%';
      continue;
    }
    if (bad_index) {
      out += "%!";
      out += verb;
      out += "(BADINDEX)";
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // With {"a","b","c"}, "%[2]s %s" sets next to 1, takes "b", moves to 2 and takes "c".
    const std::string& a = args[next++];
    out += verb == 'q' ? "\"" + a + "\"" : a;
  }
  return out;
}

std::string ExpandPlurals(std::string_view text, long long count,
                          const std::map<std::string, std::pair<std::string, std::string>>& vars) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto open = text.find("${", i);
    if (open == std::string_view::npos) break;
    auto close = text.find('}', open + 2);
    // An unclosed "${" ends the scan; the append after the loop copies it as written.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 2, close - open - 2));
    auto it = vars.find(name);
    if (it == vars.end()) {
      out.append(text.substr(open, close - open + 1));
    } else {
      out += count == 1 ? it->second.first : it->second.second;
    }
    // Scanning resumes after the brace in the source text, so an inserted form is never expanded
    // itself.
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string Tr(std::string_view lang, std::string_view key, const std::vector<std::string>& args) {
  std::string l = ResolveLang(lang);
  const auto& all = CoreTexts();
  if (auto lt = all.find(l); lt != all.end()) {
    if (auto t = lt->second.texts.find(key); t != lt->second.texts.end() && !t->second.empty()) {
      // Plurals are expanded before the arguments go in, so a "${...}" inside an argument, such as
      // a file name, is left alone.
      std::string text = lt->second.vars.empty() ? t->second : ExpandPlurals(t->second, CountOf(args), lt->second.vars);
      return SprintfIndexed(text, args);
    }
  }
  if (localize::Controller != nullptr) return localize::Controller->Tr(l, key, args);
  return std::string(key);
}

std::string TrDefault(std::string_view key, const std::vector<std::string>& args) {
  const auto* c = localize::Controller;
  return Tr(c ? c->GetDefaultLang() : std::string(localize::kFallbackLang), key, args);
}

}  // namespace tvl::core::i18n
