// Every message key a program's code can send has a text in each of the four system
// languages in the catalogues that program loads: a key without one would reach a
// client as the key itself. The keys are the "error..." literals of the program's
// sources (tests left out), the catalogues those of the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/localize/localize.h"

namespace tvl::localize {
namespace {

namespace fs = std::filesystem;

// The "error..." keys quoted in one text, each with the file that names it.
void KeysInText(const std::string& text, const std::string& file, std::map<std::string, std::string>& out) {
  static constexpr std::string_view kOpen = "\"error.";
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    size_t end = at + 1;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                 std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                 text[end] == '.')) {
      ++end;
    }
    if (end < text.size() && text[end] == '"' && text[end - 1] != '.') out.emplace(text.substr(at + 1, end - at - 1), file);
  }
}

// The keys of every .cc and .h below `dir` outside tests/ and testing/ folders.
void KeysInSources(const fs::path& dir, std::map<std::string, std::string>& out) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "tests" || name == "testing")) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    KeysInText(text.str(), fs::relative(it->path(), dir.parent_path()).string(), out);
  }
}

struct Catalogue {
  std::string dir;      // below the source tree
  std::string pattern;  // of its files, relative to dir
};

struct Program {
  std::string name;
  std::vector<std::string> sources;    // folders below the source tree
  std::vector<Catalogue> catalogues;  // in the order the program loads them
};

const Catalogue kCommon{"common/localize", std::string(kCataloguePattern)};

TEST(CatalogueCoverage, EveryKeyAProgramSendsHasATextInEveryLanguage) {
  const char* src = std::getenv("TARVELLE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path root(src);
  const std::vector<Program> programs = {
      {"tarvelleos", {"os", "common"}, {kCommon, {"os/cmd", std::string(kCataloguePattern)}}},
      {"tarvellecore", {"core", "common"}, {kCommon, {"core/internal/i18n", std::string(kCataloguePattern)}}},
      {"tarveapt", {"tarveapt"}, {{"tarveapt/i18n", "locales/*.yaml"}}},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    ControllerInstance ctl;
    for (const auto& c : p.catalogues) {
      auto tree = DirTree((root / c.dir).string());
      ASSERT_TRUE(tree.has_value()) << c.dir;
      ASSERT_TRUE(ctl.LoadFS(*tree, c.pattern, kSystemLangs)) << c.dir;
    }
    std::map<std::string, std::set<std::string>> texts;  // language -> keys with a text
    for (const auto& lang : kSystemLangs) {
      for (const auto& key : ctl.Keys(lang)) {
        if (ctl.Tr(lang, key) != key) texts[lang].insert(key);
      }
    }
    std::map<std::string, std::string> keys;
    for (const auto& dir : p.sources) KeysInSources(root / dir, keys);
    EXPECT_GT(keys.size(), 10u) << "the sources were read";
    for (const auto& [key, file] : keys) {
      for (const auto& lang : kSystemLangs) {
        EXPECT_TRUE(texts[lang].contains(key)) << key << " (" << file << ") has no " << lang << " text";
      }
    }
  }
}

}  // namespace
}  // namespace tvl::localize
