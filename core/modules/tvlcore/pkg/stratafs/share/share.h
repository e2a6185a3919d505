// The sharing store of the file service (package sfsshare): share codes, one-time
// links and the download tokens of share visitors.
//
// A share code publishes some files and folders of one owner space for a limited
// time, optionally behind a verify code. It has a system key-value record (code ->
// owner space and items) and a row of "tarve_share_code" in the owner's schema, which
// alone decides validity and carries the view count. A one-time link is a system
// key-value record (token -> one file of one space); a download token is an owner
// key-value record naming a visitor's selection. Codes, tokens and made verify codes
// come from the system's secure random source. One-time links and download tokens
// are taken (deleted and read in one statement) when they are used, so each serves one
// request.
//
//   sfsshare::ShareOptions opts{.ExpireIn = 7200000, .EnableVerifyCode = true};
//   auto row = sfsshare::GenerateShareCode(owner, {"/ufi/pool-meta/p1/docs"}, opts);
//   // opts.VerifyCode now holds the made code; row->Code the share code.
//
// Every operation is one or a few transactions of the core's pool (no lock held
// across calls); all functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/error.h"
#include "core/internal/model/model.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::stratafs::sfsshare {

using UGN = osentity::UserGroupNamespace;
namespace model = ::tvl::core::model;

inline constexpr std::string_view kAppShareCode = "sfs-shareCode";
inline constexpr std::string_view kAppShareDownloads = "sfs-shareCode-downloads";
inline constexpr std::string_view kAppOnceShare = "once-share";
inline constexpr std::string_view kAppShareRequest = "share-code-app";
inline constexpr std::string_view kTypeShareRequestToken = "share-code-request-token";
inline constexpr std::string_view kKeyShareCodeErr = "error.fs.share_code_err";
inline constexpr std::string_view kErrNotFound = "数据不存在";

// Request context keys that the visitor checks set for the handlers: the share's
// model::ShareCode row with its owner's triple, and a one-time link's UFI text and token
// (std::string each).
inline constexpr std::string_view kCtxShareCode = "shareCode";
inline constexpr std::string_view kCtxOnceUFI = "ufi";
inline constexpr std::string_view kCtxOnceToken = "onceToken";

inline constexpr int64_t kDefaultShareLifeMs = 7'200'000;
inline constexpr int64_t kDefaultOnceLifeSec = 3600;
// One-time-link records stay this long after their expiry before the daily clean.
inline constexpr int64_t kOnceKeepMs = 604'800'000;
inline constexpr int kCodeDraws = 10;
inline constexpr int kVerifyCodeLength = 4;

// Share status filter of the owner's list.
inline constexpr int kStatusAll = 1;
inline constexpr int kStatusValid = 2;
inline constexpr int kStatusExpired = 3;

// The options of one share; JSON keys are the field names.
struct ShareOptions {
  int64_t ExpireIn = 0;  // ms
  bool EnableVerifyCode = false;
  std::string VerifyCode;
};
void to_json(nlohmann::json& j, const ShareOptions& v);
void from_json(const nlohmann::json& j, ShareOptions& v);

// The system record of a share code.
struct ShareCodeKV {
  UGN ugn;
  std::vector<std::string> ufis;
  ShareOptions shareOptions;
};
void to_json(nlohmann::json& j, const ShareCodeKV& v);
void from_json(const nlohmann::json& j, ShareCodeKV& v);

// The system record of a one-time link ("UGN" in capitals).
struct OnceShareStruct {
  std::string ufi;
  UGN ugn;
  int64_t expireAt = 0;
};
void to_json(nlohmann::json& j, const OnceShareStruct& v);
void from_json(const nlohmann::json& j, OnceShareStruct& v);

// The value of a download token: the selection as the visitor sent it.
struct DownloadUFIs {
  std::vector<std::string> ufis;
};
void to_json(nlohmann::json& j, const DownloadUFIs& v);
void from_json(const nlohmann::json& j, DownloadUFIs& v);

// What the store reads from outside (tests replace it): the pool (default: the core's
// pool) and the clock in unix ms (default: the wall clock).
struct ShareEnv {
  core::rdb::PoolI* pool = nullptr;
  std::function<int64_t()> now_ms;
};
void SetShareEnv(ShareEnv env);
int64_t NowMs();

// A new random version 4 UUID in lower-case text form, from the secure random source.
std::string NewToken();
// n characters from positions 0-61 of the common alphabet, turned to lower case, from
// the secure random source.
std::string RandomVerifyCode(int n = kVerifyCodeLength);

// Makes a share of `ufis` (texts as received) for `owner`. A made verify code is written
// into opts. The row comes back with UFIDownloads filled for the items that open and
// stat. Errors: "error.fs.share_code_err" (A00500) when no free code was drawn; the
// database's error otherwise (no half-made share remains).
Result<model::ShareCode> GenerateShareCode(const UGN& owner, const std::vector<std::string>& ufis,
                                           ShareOptions& opts);
// A new life of `duration_ms` from now (0 keeps the stored duration and ends the share
// now). A code without a row in the owner's space: an empty row, no error.
Result<model::ShareCode> UpdateShareCode(const UGN& owner, std::string_view code, int64_t duration_ms);
// Deletes the owner's row and the system record. "数据不存在" when the code has no
// record or belongs to another space (then nothing of it is deleted).
Status RevokeShareCode(const UGN& owner, std::string_view code);
// The row (with UFIEntities) and owner of a code; nullopt for every failure. Neither
// expiry nor the verify code is examined.
std::optional<std::pair<model::ShareCode, UGN>> GetShareCodeAndUserNamespace(std::string_view code);
// The total matching `status` and one page of rows (newest first) with UFIDownloads.
// A failed read gives {0, {}}.
std::pair<int64_t, std::vector<model::ShareCode>> GetShareCodeList(const UGN& owner, restjson::Pagination page,
                                                                   int status);
// The stored download count of an item; 0 when none or not a number.
int ShareGetDownloadTimes(const UGN& owner, std::string_view code, std::string_view ufi);
// The daily job: removes one-time-link records more than 7 days past expiry and those
// that do not decode. Never throws. Without an instant: the store's clock.
void CleanExpiredOnceShare();
void CleanExpiredOnceShare(int64_t now_ms);
// views + 1 on the share's row, by the database; failures ignored.
void HandleShareCodeViews(const UGN& owner, std::string_view code);

// Deletes a key-value row and returns its stored value in one statement: of several
// callers at once, exactly one gets the value. nullopt when there is no row (or the
// database fails). The system family when owner is null.
std::optional<std::string> TakeKVValue(const UGN* owner, std::string_view app, std::string_view type,
                                       std::string_view key);

}  // namespace tvl::stratafs::sfsshare
