// Translation of i18n keys and the language of a request.
//
// Each program makes one controller at start (NewInstance), loads its catalogues
// (LoadFS) and keeps it in `Controller`. Catalogues are YAML files, one folder per
// language ("locales/<lang>/*.yaml"); nested mappings give dotted keys
// ("error: {common: {param_err: ...}}" is "error.common.param_err"). A text is
// printf-style: "%s", "%d", "%v" take the arguments in order.
//
// A key that the chosen language lacks (or whose text is empty) translates to the key
// itself, with one "[WARN] I18n key not exist: ..." line on the plain logger; there is
// no fall-back to another language.
//
// Thread-safety: every method may be called from any thread. Loading replaces the
// catalogues as a whole and the default language is one atomic value, so a reader sees
// either the old or the new state, never a mix.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::localize {

inline constexpr std::string_view kLocaleFile = "/userdata/tarvelle/tarvelle-locale";
inline constexpr std::string_view kFallbackLang = "zh-CN";
inline constexpr std::string_view kLangQueryParam = "lang";
// The languages of the system's catalogues and the pattern they are loaded with.
inline const std::vector<std::string> kSystemLangs = {"zh-CN", "en-US", "de-DE", "ja-JP"};
inline constexpr std::string_view kCataloguePattern = "locales/*/*.yaml";

// A read-only tree of files: relative path ("locales/en-US/os.yaml") -> content.
using FileTree = std::map<std::string, std::string>;

// The catalogue files built into the program (this folder's locales/).
const FileTree& EmbeddedCatalogues();

// Every regular file under `dir`, keyed by its path relative to `dir`.
Result<FileTree> DirTree(const std::string& dir);

// Where a request says its language, as the web layer sees it.
struct LangSources {
  std::string_view query_lang;       // URL parameter "lang"
  std::string_view host;             // Host header ("en-us.nas.local:40100")
  std::string_view path;             // request path
  std::string_view accept_language;  // "Accept-Language" header
};

class ControllerInstance {
 public:
  ControllerInstance();

  // Loads every file of `tree` whose path matches `pattern` (fnmatch, "*" stays within
  // a path part) into the catalogue of the language that one of its path parts names
  // (one of `langs`). On success the engine's default becomes GetDefaultLang().
  // Errors: unparsable YAML (nothing is loaded then), no file matched.
  Status LoadFS(const FileTree& tree, std::string_view pattern, const std::vector<std::string>& langs);

  // Adds or replaces entries of one language (tests and programs with built-in texts).
  void AddEntries(const std::string& lang, const std::map<std::string, std::string>& entries);

  // The loaded language named by `tag` ("en", "EN-us", "en_US" find "en-US"), or ""
  // when none matches with more than low confidence.
  std::string MatchLanguage(std::string_view tag) const;

  // The language of a request: "lang" parameter, then the first label of the host or
  // the first path segment, then "Accept-Language" (an exact or same-language match
  // only), else the default language.
  std::string RequestLanguage(const LangSources& src) const;

  // `key` in `lang` (a loaded language; anything else is matched first, and falls back
  // to the default language) with `args`. Missing key: the key itself, logged.
  std::string Tr(std::string_view lang, std::string_view key, const std::vector<std::string>& args = {}) const;
  // Translates an i18n error; a plain error gives its own text.
  std::string TrError(std::string_view lang, const Error& e) const;
  // `key` in the default language.
  std::string TrDefault(std::string_view key, const std::vector<std::string>& args = {}) const;

  std::string GetDefaultLang() const;
  // Sets the default language (a program that takes it from elsewhere than the
  // locale file).
  void SetDefaultLang(std::string lang) {
    default_lang_.store(std::make_shared<const std::string>(std::move(lang)));
    generation_.fetch_add(1, std::memory_order_release);
  }
  // The keys of one loaded language, sorted.
  std::vector<std::string> Keys(std::string_view lang) const;
  // True when `key` has a text in `lang` (nothing is copied).
  bool HasKey(std::string_view lang, std::string_view key) const;
  // True when at least one catalogue is loaded.
  bool HasCatalogues() const;

  // Sets the default language from the locale file (see the .cc for the rules).
  void ReadLocaleFile();

  // Watches the locale file and re-reads it when it is written or its attributes
  // change, until `stop` is requested. Errors are written to the plain logger as
  // "[ERROR] StartLocaleFileWatcher err: ..." and nothing is watched.
  void StartLocaleFileWatcher(std::stop_token stop = {});

 private:
  struct Catalogues {
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> by_lang;
  };
  // What a reader sees: the catalogues and the default language together.
  struct View {
    std::shared_ptr<const Catalogues> cat;
    std::shared_ptr<const std::string> lang;
  };
  // The calling thread's copy of the current view, read again only after a change
  // (a request looks texts up several times; a load of an atomic shared pointer
  // takes a lock inside the library each time). Valid until this thread's next call.
  const View& Current() const;
  std::shared_ptr<const Catalogues> Snapshot() const { return Current().cat; }
  void StoreCatalogues(std::shared_ptr<const Catalogues> c) {
    catalogues_.store(std::move(c));
    generation_.fetch_add(1, std::memory_order_release);
  }

  std::atomic<std::shared_ptr<const Catalogues>> catalogues_;
  std::atomic<std::shared_ptr<const std::string>> default_lang_;
  std::atomic<uint64_t> generation_{1};
  const uint64_t id_;  // tells instances apart in the threads' copies
};

// The controller of this process; set by NewInstance.
inline ControllerInstance* Controller = nullptr;

// Makes the process's controller, stores it in Controller, reads the locale file.
// Call once on the main thread before serving; the controller lives until exit.
ControllerInstance* NewInstance();

// A request of any type with Query, Header and Path (the web layer's Context).
template <class Ctx>
concept LangRequest = requires(const Ctx& c) {
  c.Query(std::string_view());
  c.Header(std::string_view());
  c.Path();
};

// The language of a request through controller `ctl`.
template <LangRequest Ctx>
std::string RequestLanguageWith(const ControllerInstance& ctl, const Ctx& c) {
  std::string q = c.Query(kLangQueryParam), host = c.Header("host"), path = c.Path(),
              accept = c.Header("accept-language");
  return ctl.RequestLanguage(LangSources{q, host, path, accept});
}

// The language of a request through the process's controller; "zh-CN" before
// NewInstance.
template <LangRequest Ctx>
std::string RequestLanguageOf(const Ctx& c) {
  if (Controller == nullptr) return std::string(kFallbackLang);
  return RequestLanguageWith(*Controller, c);
}

// Splits a leading language segment off a path: "/en-US/os/x" -> {"en-US", "/os/x"}
// when the segment names a loaded language of `c`; otherwise nullopt.
std::optional<std::pair<std::string, std::string>> StripLanguagePrefix(const ControllerInstance& c,
                                                                       std::string_view path);

// Splits a leading language label off a host: "en-us.nas.local:40100" ->
// {"en-US", "nas.local:40100"} when the label names a loaded language of `c`.
std::optional<std::pair<std::string, std::string>> StripLanguageHostLabel(const ControllerInstance& c,
                                                                          std::string_view host);

// printf-style formatting with text arguments: %s %v %d %q %f %x and %%, flags and
// widths accepted; "%[n]d" takes the n-th argument (from 1) and the verbs after it go
// on from there. A missing argument prints "%!v(MISSING)". Tr also replaces "${Word}"
// by the language's "plural.Word.one" when the verb before it printed "1", else by
// "plural.Word.other" ("%[1]d ${Minutes}" -> "1 minute", "2 minutes").
std::string Sprintf(std::string_view format, const std::vector<std::string>& args);

}  // namespace tvl::localize
