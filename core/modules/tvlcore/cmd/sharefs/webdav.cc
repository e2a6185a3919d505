/*
 * Answers requests to share a folder over WebDAV, to end such a share and to list the caller's
 * shares. The handlers read the owner triple from the request and hand it to the share table from
 * tvlwebdav::Holder(), which holds the shares between requests. That table may be null, so it is
 * checked before use. A failure is replied to at the point where it is found and the handler
 * returns there, which keeps it to one reply per request.
 */
#include "core/modules/tvlcore/cmd/sharefs/webdav.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/network.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlwebdav/shares.h"

namespace tvl::core::sharefs {
namespace {

using reply::FromError;
using reply::OkData;
using reply::Send;

constexpr std::string_view kKeyOpenFail = "error.fs.path_open_fail";
constexpr std::string_view kKeyFileRefused = "error.fs.cannot_handle_file";

void Fail(web::Context& ctx, std::string_view msg) { Send(ctx, restjson::ErrorResJson(codes::kFail, std::string(msg))); }
void FailKey(web::Context& ctx, std::string_view key) { Fail(ctx, i18n::Tr(ctx.Language(), key)); }

// The table, or the answer that there is none yet.
tvlwebdav::SrvHolderStruct* Table(web::Context& ctx) {
  auto* h = tvlwebdav::Holder();
  if (h == nullptr) Fail(ctx, tvlwebdav::kErrNoTable);
  return h;
}

// Closes an open handle when the handler ends.
struct Closer {
  tvl::stratafs::fs::FilePtr f;
  ~Closer() {
    if (f) (void)f->Close();
  }
};

}  // namespace

void StartWebdav(web::Context& ctx) {
  const auto ugn = osentity::NewUserGroupNamespaceFromContext(ctx);
  const std::string pufi = ctx.Query("pufi");
  // When Table returns null it has already sent the answer, so the handler must return without
  // replying again.
  auto* table = Table(ctx);
  if (table == nullptr) return;
  // The folder is opened just to prove that it exists and is a folder; the table gets the UFI
  // text, not this handle.
  auto f = tvl::stratafs::vfs::OpenFileFromUFISerialize(ugn, pufi);
  if (!f || !*f) return FailKey(ctx, kKeyOpenFail);
  Closer closer{std::move(*f)};
  auto info = closer.f->Stat();
  if (!info) return FailKey(ctx, kKeyOpenFail);
  if (!info->IsDir) return FailKey(ctx, kKeyFileRefused);
  tvlwebdav::WebdavSrv s;
  s.UGN = ugn;
  s.PUFI = pufi;
  if (auto st = table->StartSrv(std::move(s), false); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void StopWebdav(web::Context& ctx) {
  const auto ugn = osentity::NewUserGroupNamespaceFromContext(ctx);
  const std::string id = ctx.Query("id");
  auto* table = Table(ctx);
  if (table == nullptr) return;
  auto s = table->Find(id, ugn);
  if (!s) return Fail(ctx, tvlwebdav::kErrNoSrv);
  if (auto st = table->StopSrv(*s); !st) return FromError(ctx, st.error());
  OkData(ctx);
}

void GetWebdavList(web::Context& ctx) {
  const auto ugn = osentity::NewUserGroupNamespaceFromContext(ctx);
  auto* table = tvlwebdav::Holder();
  // Starts as the no-table error and is replaced below: by the table's answer, or, without a
  // table, by the network error when no interface is found.
  Result<std::vector<tvlwebdav::WebdavSrv>> list = Err(std::string(tvlwebdav::kErrNoTable));
  if (table != nullptr) {
    list = table->GetCacheSrvByUGN(ugn);
  } else if (auto nics = gateway::GetNetworkInfo(); !nics || nics->empty()) {
    list = Err(std::string(tvlwebdav::kErrNetwork));
  }
  if (!list) return FromError(ctx, list.error());
  // A caller without shares gets null, not an empty array.
  OkData(ctx, list->empty() ? nlohmann::json(nullptr) : nlohmann::json(*list));
}

}  // namespace tvl::core::sharefs
