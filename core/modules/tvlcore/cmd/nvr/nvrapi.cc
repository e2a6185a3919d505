/*
 * Turns HTTP camera requests into calls on the camera service and writes one reply for each
 * request. A handler reads the name from the query, the record from the body and the space from
 * the request context, and stops at the first part that fails. The helpers that read the name and
 * the record send the error reply themselves, so a handler must return without replying again when
 * they come back empty. Service errors go out with their own text.
 */
#include "core/modules/tvlcore/cmd/nvr/nvrapi.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/internal/application/nvr/nvr.h"
#include "core/modules/tvlcore/internal/application/nvr/nvrconfig/config.h"

namespace tvl::core::nvrapi {
namespace {

using reply::OkData;
using reply::ParamErr;

void Fail(web::Context& ctx, const Error& e) { reply::Send(ctx, restjson::ErrorResJsonWithMsg(e.msg)); }
void Answer(web::Context& ctx, const Status& s) {
  if (s) return OkData(ctx);
  Fail(ctx, s.error());
}

osentity::UserGroupNamespace Space(const web::Context& ctx) { return osentity::NewUserGroupNamespaceFromContext(ctx); }

// The request's record, or nullopt when the body is too large or does not decode
// (answered).
std::optional<nvrconfig::CameraConfig> Record(web::Context& ctx) {
  auto body = ctx.BodyView(kMaxRecordBody);
  if (!body) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto rec = nvrconfig::ParseCameraConfig(*body);
  if (!rec) {
    ParamErr(ctx);
    return std::nullopt;
  }
  // Set after parsing, so the space comes from the request context whatever the body held.
  rec->UGN = Space(ctx);
  return std::move(*rec);
}

// The required "cameraName", or "" when it is missing (answered).
std::string RequiredName(web::Context& ctx) {
  std::string name = ctx.Query("cameraName");
  if (name.empty()) ParamErr(ctx);
  return name;
}

// Ignores case: "TRUE" and "1" give true, while "yes" or a missing parameter gives false. The
// unsigned char cast matters because std::tolower is undefined for negative char values.
bool IsTrue(std::string v) {
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1";
}

}  // namespace

void AddCameraConf(web::Context& ctx) {
  auto rec = Record(ctx);
  if (!rec) return;
  // The record is built in place before the start, so a refused record never reaches StartCamera.
  if (auto s = nvrconfig::BuildCameraConfig(*rec, false); !s) return Fail(ctx, s.error());
  Answer(ctx, nvr::StartCamera(*rec));
}

void DelCameraConf(web::Context& ctx) {
  const std::string name = RequiredName(ctx);
  if (name.empty()) return;
  const auto ugn = Space(ctx);
  Answer(ctx, nvr::DelCamera(ugn.Username, ugn.GroupName, ugn.Namespace, name, IsTrue(ctx.Query("cleanStorage"))));
}

void UpdateCamera(web::Context& ctx) {
  const std::string name = RequiredName(ctx);
  if (name.empty()) return;
  // Read only once the name is known; the other order could send two replies for one request.
  auto rec = Record(ctx);
  if (!rec) return;
  // The query's name wins: a body naming "other" sent with cameraName=door updates "door".
  rec->CameraName = name;
  const auto& ugn = rec->UGN;
  Answer(ctx, nvr::DiffUpdateCameraStream(ugn.Username, ugn.GroupName, ugn.Namespace, name, *rec));
}

void StartCameraStream(web::Context& ctx) {
  const std::string name = ctx.Query("cameraName");
  // Unlike the other routes, a missing name is answered here as a camera that is not stored, not
  // as a parameter error.
  if (name.empty()) return Fail(ctx, Error(std::string(nvrconfig::kErrNotStored)));
  const auto ugn = Space(ctx);
  auto rec = nvrconfig::GetCameraConfig(ugn.Username, ugn.GroupName, ugn.Namespace, name);
  if (!rec) return Fail(ctx, rec.error());
  rec->UGN = ugn;
  if (auto s = nvrconfig::BuildCameraConfig(*rec, true); !s) return Fail(ctx, s.error());
  Answer(ctx, nvr::StartCamera(*rec));
}

void StopCameraStream(web::Context& ctx) {
  const std::string name = RequiredName(ctx);
  if (name.empty()) return;
  const auto ugn = Space(ctx);
  Answer(ctx, nvr::StopCamera(ugn.Username, ugn.GroupName, ugn.Namespace, name));
}

void GetCameraConf(web::Context& ctx) {
  const std::string name = RequiredName(ctx);
  if (name.empty()) return;
  const auto ugn = Space(ctx);
  auto rec = nvrconfig::GetCameraConfig(ugn.Username, ugn.GroupName, ugn.Namespace, name);
  if (!rec) return Fail(ctx, rec.error());
  OkData(ctx, nlohmann::json(*rec));
}

void GetAllCameraConf(web::Context& ctx) {
  const auto ugn = Space(ctx);
  auto [records, status] = nvrconfig::GetAllCameraConfig(ugn.Username, ugn.GroupName, ugn.Namespace);
  (void)status;  // a space without cameras lists none
  OkData(ctx, nlohmann::json(records));
}

}  // namespace tvl::core::nvrapi
