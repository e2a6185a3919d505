// The device, disk, media and system calls of the typed OS client (by "/os" path),
// and the four calls to the makers' cloud registry. Success is exactly the code
// "A00200"; failures carry the reply's msg and code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/account.h"
#include "common/osentity/disk.h"
#include "common/osentity/notify.h"
#include "common/tvlerrors/error.h"
#include "common/web/cancel.h"
#include "common/web/context.h"
#include "common/web/headers.h"
#include "core/internal/tarvehttp/request.h"

namespace tvl::core::gateway {

Result<std::string> GetUUID();
Result<std::vector<osentity::DiskInfoRes>> GetDiskInfo();
// Passes every header of the caller's request on (the OS service checks the account
// password of the owner they name).
Status CreateStoragePool(const web::Headers& incoming, const osentity::CreateStoragePoolParam& p);
Status UmountBlockDevice(std::string_view device);
// The transcoded file of the caller's query ("ufi", "videoStream", "videoLevel" and any
// other key, unchanged), with the caller's headers; a success without data is an error.
Result<std::string> GetTranscodingFile(const web::Headers& incoming, const tarvehttp::Query& query);
// The two calls above for the caller's incoming request: its headers (and, for the
// transcoded file, its whole query) go along, and the call ends as soon as the
// request's client goes away.
Status CreateStoragePool(web::Context& incoming, const osentity::CreateStoragePoolParam& p);
Result<std::string> GetTranscodingFile(web::Context& incoming);
Status RestartWeston();
// Logged on failure.
Status ResetSystem();

// ---- The cloud registry ----
// The app catalogue; a success without data is the error "data is empty".
Result<std::vector<osentity::AppInfo>> GetRegistryAllAppInfo(bool preset);
Status SendEmail(std::string_view lang, const osentity::EmailRequest& e);
Status SendSms(const osentity::SmsRequest& s);
// To the registry of `region` (the region the authorisation request came from).
Status SendAuthorization(std::string_view region, const osentity::SendAuthorizationToRegistry& a);

}  // namespace tvl::core::gateway
