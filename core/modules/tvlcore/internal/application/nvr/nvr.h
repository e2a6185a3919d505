// The cameras' lifecycle: start, stop, delete, update and stop-all, and the registry
// of the cameras running in this process.
//
//   nvrconfig::CameraConfig cam = …;                         // built (BuildCameraConfig)
//   if (auto s = nvr::StartCamera(cam); !s) …;               // "流媒体错误"; else starts in the background
//   nvr::StopCamera("ann", "ann", "main", cam.CameraName);   // closes its relay port, ends its stages
//
// Nothing starts a camera when the server starts. The registry is keyed by owner,
// namespace and name; a stopped camera keeps its entry with an ended context. Every
// function may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrconfig/config.h"

namespace tvl::core::nvr {

// Starts a built record on a background task and returns at once ("流媒体错误" for a
// record without a receiver plugin). A failure of the start is logged and ends
// whatever it had started; a chain of the same camera that was running is stopped
// once the new one runs.
Status StartCamera(const nvrconfig::CameraConfig& c);
// Stops the camera when it runs here (its relay port closed, its context ended);
// success also when it is stored but not running. "摄像头配置不存在".
Status StopCamera(std::string_view username, std::string_view groupname, std::string_view ns,
                  std::string_view name);
// Stops the camera, removes its recording folder when `clean_storage` (an error there
// keeps the row), then its row. "摄像头配置不存在", the folder's or the store's error.
Status DelCamera(std::string_view username, std::string_view groupname, std::string_view ns, std::string_view name,
                 bool clean_storage);
// Replaces the stored record of the camera by `next` (validated and assembled under
// the camera's space and name); a camera running here whose record changed is
// restarted with it. "摄像头配置不存在", the build's or the store's error.
Status DiffUpdateCameraStream(std::string_view username, std::string_view groupname, std::string_view ns,
                              std::string_view name, nvrconfig::CameraConfig next);
// Stops the cameras of each user's main and private space, then every camera still
// running in this process, whatever its space. An empty list does nothing.
void StopAllCamera(const std::vector<std::string>& usernames);

// Fills the cameras' hook of the account and device steps (main thread, before serving).
void InstallHooks();

// The running record of a camera (null when it does not run in this process).
std::shared_ptr<const nvrconfig::CameraConfig> RunningCamera(const osentity::UserGroupNamespace& ugn,
                                                             std::string_view name);
// How many cameras run in this process.
size_t RunningCount();

}  // namespace tvl::core::nvr
