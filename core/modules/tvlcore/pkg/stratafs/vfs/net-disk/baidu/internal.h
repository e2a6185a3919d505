// What the package's files share and nobody else uses: the open-API client's calls as
// this backend makes them (openapi.cc), each answer reduced to the keys it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::stratafs::baidu::api {

struct RefreshAnswer {
  std::optional<std::string> RefreshToken, AccessToken, SessionSecret, SessionKey, Scope;
};
// A token refresh with the installation's app key and secret key.
Result<RefreshAnswer> RefreshToken(const std::string& refresh_token);

struct UserAnswer {
  std::optional<std::string> BaiduName, NetdiskName, AvatarUrl;
  std::optional<int64_t> VipType;
};
Result<UserAnswer> UserInfo(const std::string& token);

struct QuotaAnswer {
  std::optional<int64_t> Total, Used, Free;
};
Result<QuotaAnswer> Quota(const std::string& token);

// A delete or move of the JSON `filelist`: succeeds only on status 200 with errno 0.
Status Manage(bool move, const std::string& token, const std::string& filelist, const std::string& ondup);

struct PrecreateAnswer {
  std::optional<int64_t> Errno;
  std::string UploadID;
};
// The answer as far as it decodes, also when the call reported an error; an error only
// when nothing came back.
Result<PrecreateAnswer> Precreate(const std::string& token, const std::string& path, int64_t size,
                                  const std::string& block_list);

// One block from the file `block_file` to the upload server `server`.
Status Superfile2(const std::string& server, const std::string& token, int64_t partseq, const std::string& path,
                  const std::string& upload_id, const std::string& block_file);

// The errno of a create answer; an error when the call failed without one.
Result<std::optional<int64_t>> Create(const std::string& token, const std::string& path, int64_t size,
                                      const std::string& upload_id, const std::string& block_list);

}  // namespace tvl::stratafs::baidu::api
