/*
 * Checks version data read from files below a temporary root: the combined record and its
 * defaults, versions per module, access by path, and the Debian release taken from the os-release
 * file. Each test starts with an empty root and adds files with Put, so a missing file is the
 * normal starting point.
 */
#include "common/osentity/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::osentity {
namespace {

namespace fs = std::filesystem;

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/versionXXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
  }
  // The scoped root ends before its folder is deleted.
  void TearDown() override {
    scoped_root_.reset();
    fs::remove_all(root_);
  }
  void Put(std::string_view appliance, std::string_view text) {
    std::string p = sutils::RootPath(appliance);
    fs::create_directories(fs::path(p).parent_path());
    ASSERT_TRUE(sutils::WriteFile(p, text, 0644).has_value());
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

// Missing and empty files differ: without a version file the text is 0.0.0, with an empty one it
// is "". Only the build number treats blank text like a missing file and gives 0001.
TEST_F(VersionTest, MissingFilesGiveDefaultsAndEmptyFilesTheirEmptyText) {
  TarvelleVersion none = GetTarvelleVersion();
  EXPECT_EQ(nlohmann::json(none).dump(),
            R"({"device":"0.0.0","mainDeviceModel":"","majorVersion":"0.0.0","minorVersion":"0.0.0","minorVersionBuild":"0001","subDeviceModel":"","tarvelle":"0.0.0"})");
  Put(kVersionFile, "");
  Put(kVersionBuildFile, "  \n");
  Put(kRootfsVersionFile, " 2.1.0\n");
  Put(kMainDeviceModelFile, "T4\n");
  TarvelleVersion v = GetTarvelleVersion();
  EXPECT_EQ(v.Tarvelle, "");
  EXPECT_EQ(v.MinorVersion, "");
  EXPECT_EQ(v.MinorVersionBuild, "0001");
  EXPECT_EQ(v.MajorVersion, "2.1.0");
  EXPECT_EQ(v.Device, "2.1.0");
  EXPECT_EQ(v.MainDeviceModel, "T4");
}

// A module's version may lie in a plain file named after it or in a version file inside a folder
// of that name. Reading copes with both; the first write replaces the file with the folder.
TEST_F(VersionTest, ModuleVersionsMoveFromPlainFileToFolder) {
  Put(std::string(kModuleVersionDir) + "/core", "1.0.0\n");
  EXPECT_EQ(ReadVersion("core").value_or("?"), "1.0.0");
  ASSERT_TRUE(WriteVersion("core", "1.1.0").has_value());
  std::string dir = sutils::RootPath(std::string(kModuleVersionDir) + "/core");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(sutils::ReadFile(dir + "/version").value_or("?"), "1.1.0");
  struct stat st{};
  ASSERT_EQ(stat((dir + "/version").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadVersion("core").value_or("?"), "1.1.0");
  EXPECT_FALSE(ReadVersion("absent").has_value());
  // Each of these is no single folder name, so both directions must refuse it.
  for (const char* bad : {"", "..", "../../etc", "a/b"}) {
    EXPECT_FALSE(WriteVersion(bad, "x").has_value()) << bad;
    EXPECT_FALSE(ReadVersion(bad).has_value()) << bad;
  }
}

TEST_F(VersionTest, ReadAndWriteByPath) {
  EXPECT_EQ(GetTarvelleSN(), "");
  EXPECT_TRUE(fs::is_directory(sutils::RootPath("/oem")));  // the folder is made on read
  ASSERT_TRUE(WriteVersionByPath("/oem/tarvelle-sn", "SN123").has_value());
  EXPECT_EQ(GetTarvelleSN(), "SN123");
  EXPECT_FALSE(ReadVersionByPath("/x/none").has_value());
}

TEST_F(VersionTest, LinuxDistroFromPrettyName) {
  struct Case {
    std::optional<std::string> text;
    int want;
  };
  // The last row opens with a line of 70000 characters, above the limit of 65536, so the scan ends
  // before the Debian 12 line and gives 0 instead of 2.
  const Case cases[] = {
      {std::string("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"), 2},
      {std::string("PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\n"), 1},
      {std::string("PRETTY_NAME=\"Ubuntu 22.04\"\n"), 0},
      {std::string("NAME=Debian\n"), 0},
      {std::nullopt, 0},
      {std::string(70000, 'x') + "\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n", 0},
  };
  for (const auto& c : cases) {
    fs::remove(sutils::RootPath(kOsReleaseFile));
    if (c.text) Put(kOsReleaseFile, *c.text);
    EXPECT_EQ(LoadLinuxDistro(), c.want);
    // The global must follow each call, including back to 0 after a row that set 1.
    EXPECT_EQ(LinuxDistro, c.want);
  }
}

}  // namespace
}  // namespace tvl::osentity
