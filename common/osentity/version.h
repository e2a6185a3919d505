// The version files that describe the installed system, and the distribution.
// All paths are appliance paths and pass through RootPath. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::osentity {

inline constexpr std::string_view kMainDeviceModelFile = "/oem/main-device-model";
inline constexpr std::string_view kSubDeviceModelFile = "/oem/sub-device-model";
inline constexpr std::string_view kRootfsVersionFile = "/tarvelle-rootfs-version";
inline constexpr std::string_view kVersionFile = "/tarvelle-version";
inline constexpr std::string_view kVersionBuildFile = "/tarvelle-version-build";
inline constexpr std::string_view kSerialNumberFile = "/oem/tarvelle-sn";
inline constexpr std::string_view kModuleVersionDir = "/tarvelle/app/kup";
inline constexpr std::string_view kOsReleaseFile = "/etc/os-release";

struct TarvelleVersion {
  std::string MainDeviceModel;
  std::string SubDeviceModel;
  std::string MajorVersion;
  std::string Device;
  std::string MinorVersion;
  std::string MinorVersionBuild;
  std::string Tarvelle;
};

// Fills the record from the version files; missing files give "" for the models,
// "0.0.0" for versions and "0001" for the build (also when that file is empty).
TarvelleVersion GetTarvelleVersion();

// Creates the file's folder (0755) when missing, then reads the file trimmed.
Result<std::string> ReadVersionByPath(std::string_view path);
// The serial number from "/oem/tarvelle-sn", "" when missing.
std::string GetTarvelleSN();
// Creates the folder (0755), writes `text` as the whole file (0600 when created),
// then syncs the file systems.
Status WriteVersionByPath(std::string_view path, std::string_view text);
// Writes "<kup dir>/<module>/version" (a plain file at the module path is replaced by
// the folder). `module` must be one path component.
Status WriteVersion(std::string_view module, std::string_view text);
// Reads "<kup dir>/<module>" when it is a plain file, else "<...>/version"; trimmed.
Result<std::string> ReadVersion(std::string_view module);

// 1 Debian 11, 2 Debian 12, 0 otherwise; set by LoadLinuxDistro.
inline int LinuxDistro = 0;
// Sets LinuxDistro from the PRETTY_NAME line of "/etc/os-release" and returns it.
int LoadLinuxDistro();

void to_json(nlohmann::json& j, const TarvelleVersion& v);
void from_json(const nlohmann::json& j, TarvelleVersion& v);

}  // namespace tvl::osentity
