/*
 * Sets up one WebDAV share from its JSON settings and routes its requests. Provision builds the
 * file system and the handler that Serve dereferences, so it has to succeed first. Serve mounts
 * the storage, answers a GET on a folder with a listing page and passes everything else to
 * DavHandler.
 */
#include "core/modules/tvlwebdav/module.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/concurrent/blocking.h"
#include "common/sutils/root.h"
#include "core/modules/tvlwebdav/page.h"

namespace tvl::tvlwebdav {
namespace {

using nlohmann::json;
using web::modserver::Outcome;

// Closes the descriptor on every way out of the scope, even if the listing throws.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status ServerWebdavModules::Provision(const json& s, web::modserver::ProvisionContext&) {
  // Maps each setting to the member it fills; a key outside this table, other than "handler",
  // makes provisioning fail.
  const std::pair<const char*, std::string*> keys[] = {
      {"id", &Id},       {"gen_username", &GenerateUsername}, {"gen_password", &GeneratePassword},
      {"username", &Username}, {"groupname", &GroupName},     {"namespace", &Namespace},
      {"pufi", &PUFI}};
  for (const auto& [k, v] : s.items()) {
    if (k == "handler") continue;
    bool known = false;
    for (const auto& [name, field] : keys) {
      if (k != name) continue;
      known = true;
      if (!v.is_string()) return Err(fmt::format("\"{}\" is not a text", k));
      *field = v.get<std::string>();
    }
    if (!known) return Err(fmt::format("unknown setting \"{}\"", k));
  }
  ugn_ = {Username, GroupName, Namespace};
  auto u = ufi::NewUFIFromSerialize(PUFI);
  if (!u) return std::unexpected(u.error());
  pufi_ = std::move(*u);
  prefix_ = std::string(kURLRoot) + Id;
  // Pool storage is a host folder: the space's folder on the pool named by the uuid.
  std::string space_root =
      ufi::IsTarvelleStorage(pufi_.StorageType) ? sutils::RootPath(ugn_.GetRealPrefix(pufi_.UUID)) : "";
  fs_ = std::make_shared<WebdavFS>(ugn_, pufi_, std::move(space_root));
  // The lock system is created here, so each provisioning starts with no locks held.
  handler_ = std::make_unique<DavHandler>(prefix_, fs_, std::make_shared<LockSystem>());
  return Ok();
}

// An absent setting leaves its member untouched in Provision, so the required ones are checked for
// emptiness here.
Status ServerWebdavModules::Validate() {
  if (Id.empty() || GenerateUsername.empty() || GeneratePassword.empty()) return Err(std::string(kErrIncomplete));
  return Ok();
}

Outcome ServerWebdavModules::Serve(web::modserver::Exchange& ex) {
  if (auto v = fs_->Mount(); !v) {
    ex.ctx.String(503, v.error().msg + "\n");
    return Outcome::kAnswered;
  }
  if (ex.ctx.Method() == "GET") {
    std::string_view rest = ex.path;
    // Indexing is in range because a longer path is certain once equality is ruled out. With
    // prefix "/webdav/a", "/webdav/a/x" becomes "/x" while "/webdav/ab" stays whole.
    if (rest == prefix_ || (rest.starts_with(prefix_) && rest[prefix_.size()] == '/')) rest.remove_prefix(prefix_.size());
    const std::string rel = CleanRooted(rest);
    int fd;
    {
      // The blocking section spans just the open and ends before the listing is written.
      concurrent::ScopedBlocking blocking;
      fd = fs_->OpenHostDir(rel);
    }
    // With no folder descriptor the GET falls through to the handler like the other methods.
    if (fd >= 0) {
      Fd dir{fd};
      (void)ListDirectory(ex.ctx, dir.fd, ex.path, rel, prefix_);
      return Outcome::kAnswered;
    }
  }
  handler_->Serve(ex.ctx, ex.path);
  return Outcome::kAnswered;
}

void Register(web::modserver::Registry& reg) {
  reg.Handler(std::string(kModuleName), web::modserver::New<ServerWebdavModules>);
}

}  // namespace tvl::tvlwebdav
