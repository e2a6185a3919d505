// The registry's records about a module update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonrec/jsonrec.h"

namespace tvl::kup::tarvelle {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// Module names with a role of their own.
inline constexpr std::string_view kModuleTarvelle = "tarvelle";  // the main system
inline constexpr std::string_view kModuleRootfs = "rootfs";      // the root file system
inline constexpr std::string_view kModuleKup = "kup";            // the update tool itself

// A dependency of a module build.
struct SubRequire {
  int64_t ID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ModuleVersionID = 0;
  int64_t RequireModuleID = 0;
  std::string RequireModuleVersion;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SubRequire;
    return std::make_tuple(F("id", &T::ID), F("createdAt", &T::CreatedAt), F("updatedAt", &T::UpdatedAt),
                           F("moduleVersionId", &T::ModuleVersionID), F("requireModuleId", &T::RequireModuleID),
                           F("requireModuleVersion", &T::RequireModuleVersion));
  }
};

// One module build of an update; Hash is the MD5 (hex) of the module's archive.
struct ModuleVersionBuild {
  int64_t ID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ModuleID = 0;
  std::string Name;
  std::string Description;
  int RestartLevel = 0;
  std::string UpdateInfo;
  std::string Extends;
  std::string Hash;
  int64_t Size = 0;
  std::string Version;
  std::string LatestVersionBuild;
  std::vector<SubRequire> Requires;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ModuleVersionBuild;
    return std::make_tuple(F("id", &T::ID), F("createdAt", &T::CreatedAt), F("updatedAt", &T::UpdatedAt),
                           F("moduleId", &T::ModuleID), F("name", &T::Name), F("description", &T::Description),
                           F("restartLevel", &T::RestartLevel), F("updateInfo", &T::UpdateInfo),
                           F("extends", &T::Extends), F("hash", &T::Hash), F("size", &T::Size),
                           F("version", &T::Version), F("latestVersionBuild", &T::LatestVersionBuild),
                           F("requires", &T::Requires));
  }
};

// The registry's answer about one module for one source version. HashMD5 is set by
// the tool after each successful query: the MD5 (hex) of the Hash text.
struct DiffCheck {
  std::string ModuleLatestBuild;
  std::string ModuleLatestVersion;
  bool NeedUpdate = false;
  std::string UpdateInfo;
  int64_t Size = 0;
  std::string Hash;
  std::string HashMD5;
  std::vector<ModuleVersionBuild> Requires;
  std::vector<ModuleVersionBuild> RemovedRequires;
  bool Ready = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DiffCheck;
    return std::make_tuple(F("moduleLatestBuild", &T::ModuleLatestBuild),
                           F("moduleLatestVersion", &T::ModuleLatestVersion), F("needUpdate", &T::NeedUpdate),
                           F("updateInfo", &T::UpdateInfo), F("size", &T::Size), F("hash", &T::Hash),
                           F("hashMD5", &T::HashMD5), F("requires", &T::Requires),
                           F("removedRequires", &T::RemovedRequires), F("ready", &T::Ready));
  }
};

}  // namespace tvl::kup::tarvelle
