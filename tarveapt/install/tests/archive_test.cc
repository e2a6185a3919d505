// The package reader over packages made by the registry's package script.
#include "tarveapt/install/archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarveapt/testing/kup_testing.h"
#include "tarveapt/utils/log.h"

namespace tvl::kup::install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets the mode after writing, so the result does not depend on the umask of the test run.
void WriteFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// without a separate existence check.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The -1 for a
// missing path can match no expected mode.
int Mode(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// Builds two module folders that the tests pack and unpack again, and collects the log lines in
// logs_ under mu_. Each test works below dir_, which TearDown removes.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("archive");
    // A module with scripts, a private file and a private folder.
    fs::path a = fs::path(dir_) / "mod-a";
    WriteFile(a / "install.sh", "echo a\n");
    WriteFile(a / "uninstall.sh", "echo bye\n");
    WriteFile(a / "bin/app", "binary-a", fs::perms(0700));
    fs::create_directories(a / "private");
    // Narrower than the 0755 the reader gives to folders of a module, so the test can tell a fixed
    // mode from one copied out of the archive.
    fs::permissions(a / "private", fs::perms(0700));
    WriteFile(a / "private/key", "k");
    // A plain module with nested folders.
    fs::path b = fs::path(dir_) / "mod-b";
    WriteFile(b / "share/doc/deep/readme", "deep-b");
    utils::SetLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    });
  }
  void TearDown() override {
    // Taken out first, because the sink captures this fixture and writes to its members.
    utils::SetLogSinkForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Packs one release of the given modules (each gets "dir" unless it has one or
  // sets it null) and returns {zip path, checksum table from the announced hashes}.
  std::pair<std::string, Checksums> Pack(json modules, json zip_entries = json::array()) {
    // Fills in what a case leaves out: id 11 with folder "a" gets the folder "mod-a" and the name
    // "m11". An explicit null removes "dir" from the description altogether.
    for (auto& m : modules) {
      if (!m.contains("dir")) m["dir"] = dir_ + "/mod-" + m["folder"].get<std::string>();
      if (m["dir"].is_null()) m.erase("dir");
      m["name"] = "m" + std::to_string(m["id"].get<int>());
    }
    json desc = {{"releases",
                  {{{"moduleName", "tarvelle"}, {"srcModuleVersion", "1.0.0.0001"}, {"latestVersion", "1.1.0"},
                    {"package", "p.zip"}, {"modules", modules}, {"zipEntries", zip_entries}}}}};
    json index = testing::PackInto(dir_ + "/data", desc);
    Checksums sums;
    for (const auto& r : index["releases"][0]["diff"]["requires"]) {
      // A module with an empty hash gets no row here. InstallLocked differs: it keeps such a
      // module in the table with an empty checksum.
      if (!r["hash"].get<std::string>().empty()) sums[std::to_string(r["moduleId"].get<int>()) + ".tar.gz"] = r["hash"];
    }
    return {dir_ + "/data/packages/p.zip", sums};
  }

  // Matches part of a line, so a case can name just the archive and leave the wording open.
  bool Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(ArchiveTest, GoodPackageUnpacksEachModuleIntoItsOwnFolder) {
  // Besides two modules, the zip holds a loose file and a folder entry with mode 0750, to show how
  // entries that are not module archives are treated.
  auto [zip, sums] = Pack(json::array({{{"id", 11}, {"folder", "a"}}, {{"id", 12}, {"folder", "b"}}}),
                          json::array({{{"name", "readme.txt"}, {"data", "hello"}},
                                       {{"name", "docs/"}, {"dir", true}, {"mode", 0750}}}));
  // Announced checksums in upper case match as well.
  for (auto& [k, v] : sums) std::transform(v.begin(), v.end(), v.begin(), ::toupper);
  fs::path t = fs::path(dir_) / "out";
  ASSERT_TRUE(unzipTarGz(sums, zip, t.string()).has_value());

  EXPECT_EQ(ReadFile(t / "11.tar.gz-install/install.sh"), "echo a\n");
  EXPECT_EQ(ReadFile(t / "11.tar.gz-install/bin/app"), "binary-a");
  EXPECT_EQ(Mode(t / "11.tar.gz-install/bin/app"), 0700);     // the header's bits exactly
  EXPECT_EQ(Mode(t / "11.tar.gz-install/private"), 0755);     // folders always 0755
  EXPECT_EQ(Mode(t / "11.tar.gz-install"), 0755);
  EXPECT_EQ(ReadFile(t / "12.tar.gz-install/share/doc/deep/readme"), "deep-b");
  // Other entries give an empty folder; a folder entry its own bits.
  EXPECT_TRUE(fs::is_directory(t / "readme.txt-install"));
  EXPECT_TRUE(fs::is_empty(t / "readme.txt-install"));
  EXPECT_EQ(Mode(t / "docs"), 0750);
  // No staging folder is left.
  for (const auto& e : fs::directory_iterator(t)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(ArchiveTest, MissingFolderEntriesAreMade) {
  // Packs module b without folder entries. Its only file lies three folders down, so the reader
  // has to create "share", "doc" and "deep" by itself, with mode 0755.
  auto [zip, sums] = Pack(json::array({{{"id", 12}, {"folder", "b"}, {"noDirEntries", true}}}));
  fs::path t = fs::path(dir_) / "out";
  ASSERT_TRUE(unzipTarGz(sums, zip, t.string()).has_value());
  EXPECT_EQ(ReadFile(t / "12.tar.gz-install/share/doc/deep/readme"), "deep-b");
  EXPECT_EQ(Mode(t / "12.tar.gz-install/share/doc"), 0755);
}

// Every refusal: the error, which module folders exist afterwards and which do not.
TEST_F(ArchiveTest, RefusedPackages) {
  // The process id keeps the name apart from other test runs, which matters because one case aims
  // at the shared "/tmp".
  const std::string outside = "kup-escape-" + std::to_string(::getpid());
  struct Case {
    std::string name;
    json modules;
    json zip_entries;
    // Changes the checksum table after packing, which is how a case makes the table and the
    // package disagree.
    std::function<void(Checksums&)> tweak;
    bool pkg_err;                // "A00500" "error.upgrade_pkg_err"; else `text` in the error
    std::string text;
    // Paths relative to the target folder. A name beginning with "../" checks the folder above it,
    // where a climbing entry would land.
    std::vector<std::string> present, absent;
    std::string log;
  };
  // Archives unpacked before the refused one stay in the target: when the checksum of 12 differs,
  // 11 is still there. Removing them is up to the caller, which InstallLocked does by deleting its
  // work folder. Within a single archive it is all or nothing, since a refused module leaves no
  // folder of its own.
  std::vector<Case> cases = {
      {"checksum differs on the second archive",
       json::array({{{"id", 11}, {"folder", "a"}}, {{"id", 12}, {"folder", "b"}, {"hash", std::string(32, 'f')}}}),
       json::array(), nullptr, true, "", {"11.tar.gz-install/install.sh"}, {"12.tar.gz-install"},
       "升级包MD5校验失败: 12.tar.gz"},
      {"module announced without a checksum", json::array({{{"id", 11}, {"folder", "a"}, {"noHash", true}}}),
       json::array(), nullptr, true, "", {}, {"11.tar.gz-install"}, "11.tar.gz"},
      {"archive the answer does not list", json::array({{{"id", 11}, {"folder", "a"}}, {{"id", 12}, {"folder", "b"}}}),
       json::array(), [](Checksums& s) { s.erase("12.tar.gz"); }, true, "", {"11.tar.gz-install/bin/app"},
       {"12.tar.gz-install"}, "12.tar.gz"},
      {"listed archive missing from the package", json::array({{{"id", 11}, {"folder", "a"}}}), json::array(),
       [](Checksums& s) { s["13.tar.gz"] = std::string(32, '0'); }, true, "", {"11.tar.gz-install/bin/app"},
       {"13.tar.gz-install"}, "13.tar.gz"},
      {"archive stored in a folder of the zip",
       json::array({{{"id", 11}, {"folder", "a"}, {"entryName", "sub/11.tar.gz"}}}), json::array(), nullptr, true, "",
       {}, {"11.tar.gz-install", "sub/11.tar.gz-install"}, ""},
      {"absolute path in a module archive",
       json::array({{{"id", 11}, {"folder", "a"}, {"entries", {{{"name", "/tmp/" + outside}, {"data", "x"}}}}}}),
       json::array(), nullptr, false, "unsafe entry name", {}, {"11.tar.gz-install"}, ""},
      {"climbing path in a module archive",
       json::array({{{"id", 11}, {"folder", "a"}, {"entries", {{{"name", "bin/../../../" + outside}, {"data", "x"}}}}}}),
       json::array(), nullptr, false, "unsafe entry name", {}, {"11.tar.gz-install", "../" + outside, outside}, ""},
      {"symbolic link out of the folder",
       json::array({{{"id", 11}, {"folder", "a"},
                     {"entries", {{{"name", "lib"}, {"type", "symlink"}, {"target", "../../.."}},
                                  {{"name", "lib/x"}, {"data", "x"}}}}}}),
       json::array(), nullptr, false, kErrFileType, {}, {"11.tar.gz-install"}, ""},
      {"hard link", json::array({{{"id", 11}, {"folder", "a"},
                                   {"entries", {{{"name", "h"}, {"type", "hardlink"}, {"target", "install.sh"}}}}}}),
       json::array(), nullptr, false, kErrFileType, {}, {"11.tar.gz-install"}, ""},
      {"climbing name in the zip", json::array({{{"id", 11}, {"folder", "a"}}}),
       json::array({{{"name", "../" + outside + ".txt"}, {"data", "x"}}}), nullptr, false, "unsafe entry name",
       {"11.tar.gz-install/bin/app"}, {"../" + outside + ".txt-install"}, ""},
      {"altered archive that also holds a link: the checksum speaks first",
       json::array({{{"id", 11}, {"folder", "a"}, {"hash", std::string(32, 'e')},
                     {"entries", {{{"name", "l"}, {"type", "symlink"}, {"target", "/etc"}}}}}}),
       json::array(), nullptr, true, "", {}, {"11.tar.gz-install"}, "升级包MD5校验失败: 11.tar.gz"},
      {"module archive that is not gzip", json::array({{{"id", 11}, {"folder", "a"}, {"notGzip", true}}}),
       json::array(), nullptr, false, "gzip", {}, {"11.tar.gz-install"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(dir_) / "data");
    // One level deeper than needed, so that climbing entries would end up in "out", inside the
    // test's own folder. For example "bin/../../../x" in a module folder resolves to "out/x".
    fs::path t = fs::path(dir_) / "out" / "deeper";
    // Clears the parent and not just the target, so nothing that climbed out in one case can be
    // mistaken for the result of the next.
    fs::remove_all(fs::path(dir_) / "out");
    auto [zip, sums] = Pack(c.modules, c.zip_entries);
    if (c.tweak) c.tweak(sums);
    auto st = unzipTarGz(sums, zip, t.string());
    // Asserted and not just expected, because the error read below exists only when the call
    // failed.
    ASSERT_FALSE(st.has_value());
    if (c.pkg_err) {
      EXPECT_EQ(st.error().code, "A00500");
      EXPECT_EQ(st.error().i18n_key, "error.upgrade_pkg_err");
    } else {
      EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
    }
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(t / p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(t / p)) << p;
    EXPECT_FALSE(fs::exists("/tmp/" + outside));
    // A package can be refused before the target is made, and iterating over a missing folder
    // would throw.
    if (fs::exists(t)) {
      for (const auto& e : fs::directory_iterator(t)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log)) << c.log;
    }
  }
}

TEST_F(ArchiveTest, NotAZipFile) {
  // Plain text under a zip name. Only the refusal is checked, as no particular error is promised
  // for it.
  WriteFile(fs::path(dir_) / "bad.zip", "this is no zip");
  EXPECT_FALSE(unzipTarGz({}, dir_ + "/bad.zip", dir_ + "/out").has_value());
}

TEST_F(ArchiveTest, RootfsPackageThroughSystemTar) {
  fs::path img = fs::path(dir_) / "rootfs";
  // The good image is packed in every case. The refused ones add a single bad entry, so the
  // outcome depends on that entry alone.
  WriteFile(img / "update.img", "IMAGE");
  struct Case {
    std::string name;
    json entries;
    bool ok;
    std::string text;
  };
  std::vector<Case> cases = {
      {"image only", json::array(), true, ""},
      {"climbing name", json::array({{{"name", "../escape"}, {"data", "x"}}}), false, "unsafe entry name"},
      {"absolute name", json::array({{{"name", "/abs"}, {"data", "x"}}}), false, "unsafe entry name"},
      {"symbolic link", json::array({{{"name", "l"}, {"type", "symlink"}, {"target", "/etc"}}}), false, kErrFileType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(dir_) / "data");
    fs::path t = fs::path(dir_) / "userdata";
    fs::remove_all(t);
    fs::create_directories(t);
    json desc = {{"releases",
                  {{{"moduleName", "rootfs"}, {"package", "r.tar.gz"}, {"rootfs", true}, {"dir", img.string()},
                    {"entries", c.entries}, {"modules", json::array()}}}}};
    testing::PackInto(dir_ + "/data", desc);
    auto st = extractTarGz(dir_ + "/data/packages/r.tar.gz", t.string());
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (c.ok) {
      EXPECT_EQ(ReadFile(t / "update.img"), "IMAGE");
    } else {
      EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
      // The image itself is a valid entry, so its absence shows that one bad entry keeps the whole
      // package from being unpacked.
      EXPECT_FALSE(fs::exists(t / "update.img"));
      EXPECT_FALSE(fs::exists(fs::path(dir_) / "escape"));
    }
  }
}

TEST(SafeEntryName, Table) {
  // The rule works on whole path elements. An element that is exactly ".." is refused even where
  // the path would stay inside, as in "a/../b", while dots within a longer element pass, as in
  // "a..b" and "..a/b". Empty names and names starting with a slash are refused too.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"a", true},        {"a/b/c", true},   {"./a", true},  {"a/", true},  {"a..b", true},
               {"..a/b", true},    {"", false},       {"/a", false},  {"..", false}, {"../a", false},
               {"a/../b", false},  {"a/..", false},   {"a//../b", false}};
  for (const auto& c : cases) EXPECT_EQ(SafeEntryName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tvl::kup::install
