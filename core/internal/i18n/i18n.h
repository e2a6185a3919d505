// The core server's message catalogue: four languages built into the program
// ("locales/<lang>/tarvellecore_<lang>.yaml"), loaded over the common library's
// catalogues into the process's translation controller.
//
// Texts are printf-style and may pick their arguments by number ("%[2]s" is the
// second argument; a plain verb after it takes the third), so a language can order
// them its own way. The en-US texts write "${Items}" for a counted word: "item" when
// the first argument is 1, "items" otherwise.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/localize/localize.h"

namespace tvl::core::i18n {

// The embedded catalogue files, keyed "locales/<lang>/tarvellecore_<lang>.yaml".
const localize::FileTree& CoreCatalogues();

// Makes the process's controller when there is none and loads the common and the
// core catalogues into it (core texts win). A load failure is logged once and keys
// then translate to themselves. Call once at start, before serving.
void Init();

// `key` in `lang` (matched like the controller does; the default language when it
// names none) with `args`. Core keys use the core texts with numbered arguments and
// plurals; other keys go to the controller. A missing key gives the key itself.
std::string Tr(std::string_view lang, std::string_view key, const std::vector<std::string>& args = {});
// `key` in the controller's default language.
std::string TrDefault(std::string_view key, const std::vector<std::string>& args = {});

// printf-style formatting of text arguments with argument numbers: "%[n]v" takes
// argument n (from 1); a verb without a number takes the one after the last taken.
// "%%" is a per cent sign; a missing argument prints "%!v(MISSING)", a bad number
// "%!v(BADINDEX)".
std::string SprintfIndexed(std::string_view format, const std::vector<std::string>& args);

// Replaces "${Name}" with the plural form of Name fitting `count` from `vars`
// (name -> {"one", "other"} forms). Unknown names stay as written.
std::string ExpandPlurals(std::string_view text, long long count,
                          const std::map<std::string, std::pair<std::string, std::string>>& vars);

}  // namespace tvl::core::i18n
