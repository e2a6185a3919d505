/*
 * Reads and writes short version texts in files below the current root. Reads strip surrounding
 * whitespace; writes create the folder, store the file with mode 0600 and then call SyncFile.
 * Module names pass through ModulePath before a path is built from them. LoadLinuxDistro differs
 * in that it also keeps its result in the global LinuxDistro.
 */
#include "common/osentity/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"

namespace tvl::osentity {
namespace {

// The fallback covers a failed read only; a file that is empty or blank gives "".
std::string ReadOr(std::string_view path, std::string_view fallback) {
  auto r = sutils::ReadFile(sutils::RootPath(path));
  if (!r) return std::string(fallback);
  return std::string(sutils::TrimSpace(*r));
}

// "/oem/x" gives "/oem", "/x" gives "/", and a bare name gives ".".
std::string ParentDir(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

void SyncFile() {
  ::sync();
  (void)sutils::RunCmd(sutils::Cmd("sync"));
}

// Accepts a single path component only, since a slash or ".." could lead out of the module folder.
Result<std::string> ModulePath(std::string_view module) {
  if (module.empty() || module == "." || module == ".." || module.find('/') != std::string_view::npos) {
    return Err(fmt::format("invalid module name \"{}\"", module));
  }
  return sutils::RootPath(sutils::JoinPath({kModuleVersionDir, module}));
}

}  // namespace

TarvelleVersion GetTarvelleVersion() {
  TarvelleVersion v;
  v.MainDeviceModel = ReadOr(kMainDeviceModelFile, "");
  v.SubDeviceModel = ReadOr(kSubDeviceModelFile, "");
  v.MajorVersion = ReadOr(kRootfsVersionFile, "0.0.0");
  v.Device = v.MajorVersion;
  v.Tarvelle = ReadOr(kVersionFile, "0.0.0");
  v.MinorVersion = v.Tarvelle;
  v.MinorVersionBuild = ReadOr(kVersionBuildFile, "0001");
  // ReadOr returns blank text unchanged, so a file holding only whitespace needs the default
  // applied here.
  if (v.MinorVersionBuild.empty()) v.MinorVersionBuild = "0001";
  return v;
}

// Creates the parent folder even when the file is absent. A failure to do so is ignored, because
// the read that follows reports its own error.
Result<std::string> ReadVersionByPath(std::string_view path) {
  std::string p = sutils::RootPath(path);
  (void)sutils::MkdirAll(ParentDir(p), 0755);
  auto r = sutils::ReadFile(p);
  if (!r) return std::unexpected(r.error());
  return std::string(sutils::TrimSpace(*r));
}

// A failed read and an empty file both give "", so callers cannot tell them apart.
std::string GetTarvelleSN() { return ReadVersionByPath(kSerialNumberFile).value_or(""); }

Status WriteVersionByPath(std::string_view path, std::string_view text) {
  std::string p = sutils::RootPath(path);
  if (auto s = sutils::MkdirAll(ParentDir(p), 0755); !s) return s;
  if (auto s = sutils::WriteFile(p, text, 0600); !s) return s;
  SyncFile();
  return Ok();
}

Status WriteVersion(std::string_view module, std::string_view text) {
  auto p = ModulePath(module);
  if (!p) return std::unexpected(p.error());
  struct stat st{};
  // A plain file under the module's name would block the folder. lstat does not follow links, so a
  // symbolic link is itself removed and its target left alone.
  if (::lstat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(p->c_str());
  if (auto s = sutils::MkdirAll(*p, 0755); !s) return s;
  if (auto s = sutils::WriteFile(*p + "/version", text, 0600); !s) return s;
  SyncFile();
  return Ok();
}

Result<std::string> ReadVersion(std::string_view module) {
  auto p = ModulePath(module);
  if (!p) return std::unexpected(p.error());
  struct stat st{};
  // When nothing exists under the name, the path with /version is chosen and the read below
  // returns the error.
  std::string file = (::stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? *p : *p + "/version";
  auto r = sutils::ReadFile(file);
  if (!r) return std::unexpected(r.error());
  return std::string(sutils::TrimSpace(*r));
}

int LoadLinuxDistro() {
  // Clears the result of an earlier call, so each early return yields 0.
  LinuxDistro = 0;
  std::ifstream in(sutils::RootPath(kOsReleaseFile));
  if (!in) return LinuxDistro;
  std::string line;
  while (std::getline(in, line)) {
    // An overlong line ends the scan, even if a PRETTY_NAME line would follow.
    if (line.size() > 64 * 1024) return LinuxDistro;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string_view v = std::string_view(line).substr(12);
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    if (v.find("Debian GNU/Linux 11") != std::string_view::npos) {
      LinuxDistro = 1;
    } else if (v.find("Debian GNU/Linux 12") != std::string_view::npos) {
      LinuxDistro = 2;
    }
    // The first PRETTY_NAME line decides, even when it names neither release.
    return LinuxDistro;
  }
  return LinuxDistro;
}

void to_json(nlohmann::json& j, const TarvelleVersion& v) {
  j = {{"mainDeviceModel", v.MainDeviceModel}, {"subDeviceModel", v.SubDeviceModel}, {"majorVersion", v.MajorVersion},
       {"device", v.Device},                   {"minorVersion", v.MinorVersion},     {"minorVersionBuild", v.MinorVersionBuild},
       {"tarvelle", v.Tarvelle}};
}

// A missing key gives "", not the 0.0.0 or 0001 that GetTarvelleVersion uses; a value that is no
// string makes the library throw.
void from_json(const nlohmann::json& j, TarvelleVersion& v) {
  v.MainDeviceModel = j.value("mainDeviceModel", "");
  v.SubDeviceModel = j.value("subDeviceModel", "");
  v.MajorVersion = j.value("majorVersion", "");
  v.Device = j.value("device", "");
  v.MinorVersion = j.value("minorVersion", "");
  v.MinorVersionBuild = j.value("minorVersionBuild", "");
  v.Tarvelle = j.value("tarvelle", "");
}

}  // namespace tvl::osentity
