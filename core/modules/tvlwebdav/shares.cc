/*
 * Starts, stops, lists and restores shares, keeping three places in step: the server's routes, the
 * table in memory and the stored rows. A new share passes through Generate, which reserves an id,
 * then startServerWebdav, which hashes the password and adds the route, and last save, which fills
 * the table and seals the password into a row. Restoring reads the rows back through OpenSrv and
 * adds each route with the id and credentials found there. The route decides success; a failure to
 * store or delete a row afterwards is only logged.
 */
#include "core/modules/tvlwebdav/shares.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "common/bcrypt/bcrypt.h"
#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/notify.h"
#include "common/random/random.h"
#include "core/internal/gateway/files.h"
#include "core/internal/gateway/network.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/pkg/server_host.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::tvlwebdav {
namespace {

using nlohmann::json;
namespace pkg = core::pkg;

constexpr std::string_view kSealedKey = "passwordSealed";
constexpr std::string_view kTitleKey = "message.notify.webdav_start_title";
constexpr std::string_view kContentKey = "message.notify.webdav_start_content";
constexpr std::string_view kErrNoHost = "server host not ready";

std::string Base64(std::string_view raw) {
  // Four characters for every three bytes begun: a 60-byte bcrypt hash gives 4 * (62 / 3) = 80.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The module settings of a share; gen_password is left for the caller.
ServerWebdavModules SettingsOf(const WebdavSrv& s) {
  ServerWebdavModules m;
  m.Id = s.Id;
  m.GenerateUsername = s.GenerateUsername;
  m.Username = s.UGN.Username;
  m.GroupName = s.UGN.GroupName;
  m.Namespace = s.UGN.Namespace;
  m.PUFI = s.PUFI;
  return m;
}

// Replaces m.GeneratePassword with the hash before the route is built, so the plain password never
// enters the settings. The caller's WebdavSrv still holds it for the table and the sealed row.
Status startServerWebdav(ServerWebdavModules& m, const std::string& password) {
  auto hash = hashBase64Password(password);
  if (!hash) return std::unexpected(hash.error());
  m.GeneratePassword = std::move(*hash);
  auto* host = pkg::ProcessHost();
  if (host == nullptr) return Err(std::string(kErrNoHost));
  return host->AddSubRoute(decorateWebdavRoute(m));
}

Status stopServerWebdav(const ServerWebdavModules& m) {
  auto* host = pkg::ProcessHost();
  if (host == nullptr) return Err(std::string(kErrNoHost));
  return host->DelSubRoute(decorateWebdavRoute(m));
}

// Tells the owner that the share runs, in the device's language.
void Notify(const WebdavSrv& s) {
  osentity::NotifyData data;
  data.Source = std::string(osentity::kNoticeSourceSystem);
  data.Type = std::string(osentity::kNoticeTypeNormal);
  data.Title = core::i18n::TrDefault(kTitleKey);
  data.Content = core::i18n::TrDefault(kContentKey, {s.PUFI});
  data.Init();
  osentity::CommonNotify n{std::string(osentity::kEventServerNotice), jsonrec::ToJson(data), false};
  (void)core::gateway::PublishToUser(s.UGN.Username, n);
}

// Read without a lock by Holder; holder_mu only keeps two InitWebDavApp calls from each creating a
// table.
std::atomic<SrvHolderStruct*> holder{nullptr};
std::mutex holder_mu;

}  // namespace

// Writes the password in plain text, as the list needs it; SealSrv takes it out again before a row
// is stored.
void to_json(json& j, const WebdavSrv& s) {
  j = json{{"id", s.Id},
           {"username", s.GenerateUsername},
           {"password", s.GeneratePassword},
           {"ugn", s.UGN},
           {"pufi", s.PUFI},
           {"localURLs", s.LocalURLs ? json(*s.LocalURLs) : json(nullptr)}};
}

// A missing key becomes an empty value, but a text key of another type, null included, makes
// value() throw. OpenSrv turns these exceptions into errors; other callers must catch them
// themselves.
void from_json(const json& j, WebdavSrv& s) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  s.Id = j.value("id", std::string());
  s.GenerateUsername = j.value("username", std::string());
  s.GeneratePassword = j.value("password", std::string());
  s.UGN = j.contains("ugn") && !j["ugn"].is_null() ? j["ugn"].get<UGN>() : UGN{};
  s.PUFI = j.value("pufi", std::string());
  if (auto it = j.find("localURLs"); it != j.end() && !it->is_null()) {
    s.LocalURLs = it->get<std::vector<std::string>>();
  } else {
    s.LocalURLs.reset();
  }
}

Result<json> SealSrv(const WebdavSrv& s) {
  // Sealing comes first, so a failure returns before any JSON holding the plain password is made.
  auto sealed = stratafs::fs::Seal(s.GeneratePassword);
  if (!sealed) return std::unexpected(sealed.error());
  WebdavSrv stored = s;
  stored.LocalURLs.reset();
  json j = stored;
  j.erase("password");
  j[std::string(kSealedKey)] = std::move(*sealed);
  return j;
}

Result<WebdavSrv> OpenSrv(const json& stored) {
  WebdavSrv s;
  try {
    s = stored.get<WebdavSrv>();
  } catch (const std::exception& e) {
    return Err(std::string("not a share: ") + e.what());
  }
  // The sealed text takes precedence over a "password" key; a row without it keeps whatever
  // from_json read there.
  if (auto it = stored.find(kSealedKey); it != stored.end()) {
    if (!it->is_string()) return Err("sealed password is no text");
    auto plain = stratafs::fs::Unseal(it->get_ref<const std::string&>());
    if (!plain) return Err("sealed password: " + plain.error().msg);
    s.GeneratePassword = std::move(*plain);
  }
  return s;
}

// The same inputs always give the same id, so the drawn user name is what lets one space share one
// folder twice: alice.123 and alice.456 hash different texts.
std::string ShareId(const std::string& gen_username, const UGN& ugn, const std::string& pufi) {
  // The storage ids' short hash of the text as it stands (nothing joined to it).
  return stratafs::fs::StorageID({gen_username + (ugn.Owner() + "-" + ugn.Namespace) + pufi});
}

Result<std::string> hashBase64Password(std::string_view password) {
  auto h = bcrypt::HashPassword(password, bcrypt::kBcryptCost);
  if (!h) return std::unexpected(h.error());
  return Base64(*h);
}

std::vector<pkg::Route> decorateWebdavRoute(const ServerWebdavModules& m) {
  const std::string base = std::string(kURLRoot) + m.Id;
  // The plain hash text serves as the account's password entry, and the same value is repeated in
  // the module's settings below.
  json auth = {{"handler", "authentication"},
               {"providers",
                {{"http_basic",
                  {{"accounts", json::array({{{"username", m.GenerateUsername}, {"password", m.GeneratePassword}}})}}}}}};
  json dav = {{"handler", std::string(kHandlerName)},
              {"id", m.Id},
              {"gen_username", m.GenerateUsername},
              {"gen_password", m.GeneratePassword},
              {"username", m.Username},
              {"groupname", m.GroupName},
              {"namespace", m.Namespace},
              {"pufi", m.PUFI}};
  pkg::Route r;
  r.group = m.Id;
  r.match = {pkg::Matcher{{base + "/*", base}, {}}};
  // Order matters: authentication stands before the WebDAV handler, so a request must pass it
  // first.
  r.handle = {std::move(auth), std::move(dav)};
  r.terminal = true;
  return {std::move(r)};
}

void SrvHolderStruct::Generate(WebdavSrv& s) {
  std::lock_guard lk(srvsMu);
  // The id depends on the drawn user name, so a collision is resolved by drawing again. Both sets
  // are checked under one lock: srvs holds the shares already entered, starting_ those whose route
  // is still being added and which the table does not show yet.
  do {
    s.GenerateUsername = s.UGN.Username + "." + random::RandStringRange(3, 0, 9);
    s.GeneratePassword = random::RandStringRange(6, 0, 9);
    s.Id = ShareId(s.GenerateUsername, s.UGN, s.PUFI);
  } while (srvs.contains(s.Id) || starting_.contains(s.Id));
  starting_.insert(s.Id);
}

void SrvHolderStruct::Release(const std::string& id) {
  std::lock_guard lk(srvsMu);
  starting_.erase(id);
}

// With restore true, the id and credentials are used as given and nothing is saved, since
// doRestore has already filled the table from the stored row. The argument is taken by value
// because Generate writes into it.
Status SrvHolderStruct::StartSrv(WebdavSrv s, bool restore) {
  if (!restore) Generate(s);
  ServerWebdavModules m = SettingsOf(s);
  Status st = startServerWebdav(m, s.GeneratePassword);
  if (!st) {
    if (!restore) Release(s.Id);
    return st;
  }
  // The task gets its own copy of the share, as it may run after this call has returned.
  concurrent::SafeGo([s] { Notify(s); });
  if (!restore) {
    // Saved before the reservation is released, so the id is in srvs or starting_ at every moment
    // and no parallel start can draw it.
    save(s);
    Release(s.Id);
  }
  return Ok();
}

void SrvHolderStruct::save(const WebdavSrv& s) {
  {
    std::lock_guard lk(srvsMu);
    srvs[s.Id] = s;
  }
  auto stored = SealSrv(s);
  Status st = stored ? core::kv::PutKVJson(s.UGN, kAppCode, kKeyType, s.Id, *stored) : Status(std::unexpected(stored.error()));
  // The route is already live, so the share keeps running; without its row, a later restore will
  // not find it.
  if (!st) core::log::Errorf("Webdav服务开启完成但持久化失败");
}

Status SrvHolderStruct::StopSrv(const WebdavSrv& s) {
  // The route is found by its group; a removal needs no password.
  if (auto st = stopServerWebdav(SettingsOf(s)); !st) return st;
  if (auto st = remove(s.UGN, s.Id); !st) core::log::Errorf("Webdav服务关闭完成但清理持久化失败");
  return Ok();
}

// An empty id is refused before anything is touched. With keep_in_table only the stored row is
// deleted, which is how doRestore calls it.
Status SrvHolderStruct::remove(const UGN& ugn, const std::string& id, bool keep_in_table) {
  if (id.empty()) return Err(std::string(kErrEmptyId));
  if (!keep_in_table) {
    std::lock_guard lk(srvsMu);
    srvs.erase(id);
  }
  return core::kv::DeleteKV(ugn, kAppCode, kKeyType, id);
}

Result<std::vector<WebdavSrv>> SrvHolderStruct::GetCacheSrvByUGN(const UGN& ugn) {
  auto nics = core::gateway::GetNetworkInfo();
  if (!nics || nics->empty()) return Err(std::string(kErrNetwork));
  // The first interface with an IPv4 address supplies the host for all links. If none has one, the
  // shares are still listed, with null addresses; only an empty or failed interface query is an
  // error.
  std::optional<std::string> address;
  for (const auto& n : *nics) {
    if (!n.IPv4.empty()) {
      address = n.IPv4;
      break;
    }
  }
  std::vector<WebdavSrv> out;
  std::lock_guard lk(srvsMu);
  for (auto& [id, s] : srvs) {
    if (!(s.UGN == ugn)) continue;
    if (address) {
      // s refers to the table entry, so the address is kept there and the copy handed out carries
      // it too. For id 1a2b3c4d the link ends in ":40100/webdav/1a2b3c4d".
      s.LocalURLs = std::vector<std::string>{fmt::format("http://{}:{}{}{}", *address, kLocalPort, kURLRoot, id)};
    } else {
      s.LocalURLs.reset();
    }
    out.push_back(s);
  }
  return out;
}

std::optional<WebdavSrv> SrvHolderStruct::Find(const std::string& id, const UGN& ugn) {
  std::lock_guard lk(srvsMu);
  auto it = srvs.find(id);
  // A share of another space gives the same answer as an unknown id, so a caller cannot learn from
  // it that the id exists.
  if (it == srvs.end() || !(it->second.UGN == ugn)) return std::nullopt;
  return it->second;
}

std::vector<WebdavSrv> SrvHolderStruct::getRestoreSrvsByUGN(const UGN& ugn) {
  std::vector<WebdavSrv> out;
  auto rows = core::kv::GetAllKV(ugn, kAppCode, kKeyType);
  // A failed read counts as no shares for this space, and the restore goes on with the next one.
  if (!rows) return out;
  for (const auto& row : *rows) {
    // Starts as an error so that a row without a value takes the same path as one that fails to
    // parse or unseal: it is logged, deleted by its row id and skipped.
    Result<WebdavSrv> s = Err("no value");
    if (row.Value) {
      auto j = json::parse(*row.Value, nullptr, false);
      s = j.is_discarded() ? Result<WebdavSrv>(Err("value is not JSON")) : OpenSrv(j);
    }
    if (!s) {
      core::log::Debugf("[Webdav]存储解析失败:{}", s.error().msg);
      (void)core::kv::DeleteKVByID(ugn, row.ID);
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<WebdavSrv> SrvHolderStruct::getAllWebdavConfs(const std::vector<UGN>& spaces) {
  std::vector<WebdavSrv> out;
  for (const auto& ugn : spaces) {
    auto one = getRestoreSrvsByUGN(ugn);
    out.insert(out.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
  }
  return out;
}

void SrvHolderStruct::doRestore(const std::vector<WebdavSrv>& list) {
  for (const auto& s : list) {
    if (s.Id.empty()) continue;
    {
      // Entered here because StartSrv saves nothing on a restore. The lock ends with this block;
      // StartSrv hashes and changes routes without it.
      std::lock_guard lk(srvsMu);
      srvs[s.Id] = s;
    }
    if (auto st = StartSrv(s, true); !st) {
      core::log::Debugf("[Webdav]载入存储失败:{}", st.error().msg);
      (void)remove(s.UGN, s.Id, true);
      continue;
    }
    core::log::Debugf("[Webdav]载入存储:[{}]-[{}]", s.UGN.String(), s.PUFI);
  }
}

void SrvHolderStruct::Restore(const std::vector<UGN>& spaces) {
  if (spaces.empty()) return;
  auto list = getAllWebdavConfs(spaces);
  if (!list.empty()) doRestore(list);
}

SrvHolderStruct* Holder() { return holder.load(); }

void InitWebDavApp(const std::vector<UGN>& spaces) {
  SrvHolderStruct* h;
  {
    std::lock_guard lk(holder_mu);
    h = holder.load();
    if (h == nullptr) {
      h = new SrvHolderStruct();  // lives as long as the process
      // Published before the restore, which runs outside holder_mu, so Holder already returns the
      // table while shares are still being added.
      holder.store(h);
    }
  }
  h->Restore(spaces);
}

}  // namespace tvl::tvlwebdav
