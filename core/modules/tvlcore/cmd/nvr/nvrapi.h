// The camera routes ("/tvl/nvr/camera", behind the login check): add, update, delete,
// start and stop the cameras of the caller's space and read their stored records. The
// space is the owner triple of the identity headers; the records and the running
// cameras are the camera service's.
//
// Replies (HTTP 200, the reply envelope, "ok" on success):
//   "A00200" with the record (info), the list of records (list, empty when none), or
//            null
//   "A00400" "error.common.param_err" in the request's language: a missing
//            "cameraName" (delete, update, stop, info), a body that does not decode as
//            a camera record (add, update)
//   "A00500" the camera service's own text: "摄像机名称已存在", "类型错误",
//            "摄像头配置不存在" (also a start without "cameraName"), a storage error
#pragma once

#include <cstddef>

#include "common/web/context.h"

namespace tvl::core::nvrapi {

// The largest camera record a request may carry.
inline constexpr size_t kMaxRecordBody = 256u << 10;

void AddCameraConf(web::Context& ctx);
void DelCameraConf(web::Context& ctx);
void UpdateCamera(web::Context& ctx);
void StartCameraStream(web::Context& ctx);
void StopCameraStream(web::Context& ctx);
void GetCameraConf(web::Context& ctx);
void GetAllCameraConf(web::Context& ctx);

}  // namespace tvl::core::nvrapi
