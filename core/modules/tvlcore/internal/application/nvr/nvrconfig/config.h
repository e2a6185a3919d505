// The camera record: its JSON form, its validation and assembly into stage plugins,
// and its rows in the system key-value store.
//
//   nvrconfig::CameraConfig cam = *nvrconfig::ParseCameraConfig(body);
//   cam.UGN = caller;                                    // never taken from JSON
//   if (auto s = nvrconfig::BuildCameraConfig(cam, false); !s) return s;  // stored
//   auto back = nvrconfig::GetCameraConfig(u, g, ns, cam.CameraName);
//
// One row per camera: app code "tarvellecore", key type "nvr-<owner>-<namespace>",
// key the camera name, value the record's JSON with the stream address sealed under
// the device key; every reader gets the address back in plain form. The functions
// keep no state of their own and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrpkg/ctx.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrplugins/plugins.h"

namespace tvl::core::nvrconfig {

inline constexpr std::string_view kAppCode = "tarvellecore";
inline constexpr std::string_view kKeyTypePrefix = "nvr-";

inline constexpr std::string_view kPluginRtspReceiver = "rtsp-receiver";
inline constexpr std::string_view kPluginViewHDMI = "view-hdmi";
inline constexpr std::string_view kPluginStorage = "tarvelle";

inline constexpr std::string_view kErrNameTaken = "摄像机名称已存在";
inline constexpr std::string_view kErrBadName = "摄像机名称格式错误";
inline constexpr std::string_view kErrType = "类型错误";
inline constexpr std::string_view kErrAssemble = "组装错误";
inline constexpr std::string_view kErrMedia = "流媒体错误";
inline constexpr std::string_view kErrNotStored = "摄像头配置不存在";

struct CameraConfig {
  nvrpkg::Ctx Ctx;                       // the camera context while it runs
  nvrpkg::CancelFunc CancelFunc;         // ends Ctx and every stage
  osentity::UserGroupNamespace UGN;      // the space; set by the caller, never from JSON
  std::string CameraName;
  nvrplugins::ReceiverConfig ReceiverConfig;
  std::vector<nvrplugins::DetectorConfig> DetectorConfig;
  std::vector<nvrplugins::RecorderConfig> RecorderConfig;
  std::vector<nvrplugins::ViewerConfig> ViewerConfig;
  std::vector<nvrplugins::StorageConfig> StorageConfig;
  std::vector<nvrplugins::NotifierConfig> NotifierConfig;
};

// The record's JSON (context fields and the owner triple are not written; empty lists
// are left out).
void to_json(nlohmann::json& j, const CameraConfig& c);
// Decoding throws nlohmann's exceptions for values of the wrong type.
void from_json(const nlohmann::json& j, CameraConfig& c);
// A record from JSON text; an error for text that does not decode.
Result<CameraConfig> ParseCameraConfig(std::string_view text);

// Whether `name` may name a camera: no "/", no double quote, not "." or "..".
bool ValidCameraName(std::string_view name);
// "nvr-" owner "-" namespace.
std::string KeyType(const osentity::UserGroupNamespace& ugn);

// Names (a fresh UUID when empty), validates and assembles `c` (its UGN set by the
// caller); stores it unless `update`. Errors: "摄像机名称已存在", "摄像机名称格式错误",
// "类型错误", "组装错误", "流媒体错误", a plugin's own, the store's.
Status BuildCameraConfig(CameraConfig& c, bool update);
// The assembly step of BuildCameraConfig: empty lists get one nameless entry that
// does nothing, named entries are assembled with their settings.
Status assembly(CameraConfig& c);

// The stored record (context fields empty, UGN unset); "摄像头配置不存在".
Result<CameraConfig> GetCameraConfig(std::string_view username, std::string_view groupname, std::string_view ns,
                                     std::string_view name);
// The stored records of a space (rows that do not decode are skipped);
// "摄像头配置不存在" with an empty list when there are none.
std::pair<std::vector<CameraConfig>, Status> GetAllCameraConfig(std::string_view username,
                                                                std::string_view groupname, std::string_view ns);
// Stores `c` (as assembled) under its space and name; the store's error.
Status SaveCameraConfig(const CameraConfig& c);
// Removes the row; "数据不存在" when there is none.
Status DeleteCameraConfig(std::string_view username, std::string_view groupname, std::string_view ns,
                          std::string_view name);

// The stored form of a record's JSON: the stream address sealed under the device key.
Result<nlohmann::json> SealRecord(nlohmann::json j);
// The plain form of a stored record's JSON (an address that is not sealed stays).
nlohmann::json OpenRecord(nlohmann::json j);

}  // namespace tvl::core::nvrconfig
