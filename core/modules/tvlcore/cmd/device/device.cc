/*
 * Answers the HTTP routes that report or set facts about the appliance, turning each request into
 * file reads, OS service calls or registry calls and the result into a reply. Calls that can be
 * replaced come from one shared set behind a mutex; handlers work on a filled copy from Current(),
 * so no lock is held while those calls run. Parameters are checked before anything is written,
 * decrypted or forwarded. The registry's log routes all go the same way: check, collect the query
 * with the caller's identity, forward, and pass the answer on.
 */
#include "core/modules/tvlcore/cmd/device/device.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kuputils/kuputils.h"
#include "common/localize/localize.h"
#include "common/natsasync/base64.h"
#include "common/osentity/account.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/network.h"
#include "common/osentity/version.h"
#include "common/product/board_config.h"
#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/osentity/registry.h"
#include "common/sutils/root.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/gateway/device.h"
#include "core/internal/gateway/files.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/gateway/network.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/registry.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/tvlcore/cmd/assets/assets.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"

namespace tvl::core::device {
namespace {

std::mutex env_mu;
Env env_set;

// Copies the set under the lock and fills the empty members after releasing it. The defaults go
// into the copy alone, so env_set keeps its gaps; a later SetEnv shows in the next copy, not in
// one already taken.
Env Current() {
  Env e;
  {
    std::lock_guard lk(env_mu);
    e = env_set;
  }
  if (!e.mode) e.mode = osentity::CurrentSystemMode;
  if (!e.admin_user) e.admin_user = [] { return verifier::Default().GetAdminUser(); };
  if (!e.restart_service) e.restart_service = [] { return kuputils::Handler()->RestartTarvelle(); };
  // The listener is looked up at each call, so a copy held for long, such as the power-save
  // watcher's, still finds one that was set later.
  if (!e.set_mode) {
    e.set_mode = [](osconst::Mode m) {
      return osentity::ModeListener ? osentity::ModeListener->SetSystemMode(m) : osentity::SetSystemMode(m);
    };
  }
  if (!e.rollback_mode) {
    e.rollback_mode = [] {
      return osentity::ModeListener ? osentity::ModeListener->RollbackSystemMode() : osentity::RollbackSystemMode();
    };
  }
  if (!e.kup) e.kup = kuputils::Handler();
  if (!e.check_pwd) e.check_pwd = gateway::CheckPwd;
  if (!e.list_usernames) e.list_usernames = [] { return gateway::ListUsername(); };
  if (!e.reset_system) e.reset_system = gateway::ResetSystem;
  if (!e.publish_to_all) e.publish_to_all = gateway::PublishToAll;
  if (!e.notify) {
    e.notify = [](std::string_view title, std::string_view content) {
      return gateway::SystemNotify(osentity::kNoticeTypeNormal, title, content, "", "");
    };
  }
  if (!e.now) e.now = [] { return std::chrono::system_clock::now(); };
  if (!e.sleep) e.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!e.wait) {
    // The predicate is constantly false, so spurious wake-ups go back to waiting and wait_for
    // returns false both at the time limit and on a stop. The second test tells them apart: true
    // after the full time, false on a stop. Mutex and condition variable are local because only
    // the stop token has to wake this thread.
    e.wait = [](std::stop_token stop, std::chrono::seconds d) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
    };
  }
  return e;
}

// Failures also travel with HTTP 200, so clients must look at "code". This only writes the reply;
// the handler still has to return.
void Fail(web::Context& ctx, std::string_view msg) {
  ctx.JSON(200, nlohmann::json{{"code", std::string(codes::kFail)}, {"data", nullptr}, {"msg", std::string(msg)}});
}
// "A00500" with "error.common.param_err" in the request's language.
void ParamFail(web::Context& ctx) { Fail(ctx, i18n::Tr(ctx.Language(), keys::kParamErr)); }

// A small appliance file, trimmed; "" when it cannot be read.
std::string ReadTrimmed(std::string_view path) {
  auto text = sutils::ReadFile(sutils::RootPath(path));
  return text ? std::string(sutils::TrimSpace(*text)) : std::string();
}

std::string Serial() { return ReadTrimmed(osentity::kSerialNumberFile); }

// Returns the 32 raw digest bytes, not text: GetCertHash uses them directly as a key,
// CertFingerprint turns them into 64 hex digits.
std::string Sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The SHA-256 of the DER encoding of the first certificate of a PEM file, as hex.
Result<std::string> CertFingerprint(const std::string& pem_path) {
  auto text = sutils::ReadFile(pem_path);
  if (!text) return std::unexpected(text.error());
  // The BIO reads from text's memory without copying it, so text must outlive the BIO; being
  // declared first, it is destroyed last.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), int(text->size())), BIO_free);
  if (!bio) return Err("cannot read the certificate");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // Takes the first PEM block whatever its label; a block that is not a certificate is turned down
  // by d2i_X509 below.
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) return Err(std::string(kMsgNoPEMBlock));
  // d2i_X509 advances the pointer it is given, so it gets a copy and der keeps the address that
  // OPENSSL_free needs.
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (cert == nullptr) return Err("x509: malformed certificate");
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer and returns its length. The hash covers this
  // encoding, so bytes after the certificate in the same block do not count.
  const int n = i2d_X509(cert, &out);
  X509_free(cert);
  if (n <= 0) return Err("x509: malformed certificate");
  std::string digest = Sha256(std::string_view(reinterpret_cast<const char*>(out), size_t(n)));
  OPENSSL_free(out);
  return sutils::HexEncode(digest);
}

// ---- languages ----

struct Language {
  std::string_view code, name, key;
};
// Both the list sent to clients, in this order, and the set of codes SetDefaultLanguage accepts: a
// new row takes effect in both.
constexpr std::array<Language, 4> kLanguages{{
    {"zh-CN", "简体中文", "message.lang.zh_cn"},
    {"en-US", "English", "message.lang.en_us"},
    {"de-DE", "Deutsch", "message.lang.de_de"},
    {"ja-JP", "日本語", "message.lang.ja_jp"},
}};

nlohmann::json LanguageInfo(std::string_view code, std::string_view name, std::string_view translated) {
  return nlohmann::json{{"code", std::string(code)}, {"name", std::string(name)},
                        {"translatedName", std::string(translated)}};
}

nlohmann::json LanguageInfoOf(web::Context& ctx, const Language& l) {
  return LanguageInfo(l.code, l.name, i18n::Tr(ctx.Language(), l.key));
}

// Writes the default-language file with mode 0664 (set on the open file, so that the
// process umask stays as it is).
Status WriteLocaleFile(std::string_view code) {
  const std::string path = sutils::RootPath(localize::kLocaleFile);
  if (auto st = sutils::MkdirAll(path.substr(0, path.rfind('/')), 0755); !st) return st;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return Err(path + ": " + std::strerror(errno));
  Status st = Ok();
  // The mode given to open applies only to a new file and is cut by the umask: 022 would leave
  // 0644. Setting it here gives 0664 to new and existing files alike.
  if (::fchmod(fd, 0664) != 0) st = Err(path + ": " + std::strerror(errno));
  size_t off = 0;
  // write may take fewer bytes than asked: if 2 of the 5 bytes of "en-US" go out, off becomes 2
  // and the next round sends the other 3. After an interrupting signal the same bytes are tried
  // again.
  while (st && off < code.size()) {
    const ssize_t n = ::write(fd, code.data() + off, code.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Err(path + ": " + std::strerror(errno));
      break;
    }
    off += size_t(n);
  }
  // Runs after a failure too, so the descriptor is released; a close error is kept only when
  // nothing failed earlier, so the first cause is reported.
  if (::close(fd) != 0 && st) st = Err(path + ": " + std::strerror(errno));
  return st;
}

// ---- pictures ----

// The board configuration, or the failure answered.
std::shared_ptr<const product::MainBoard> BoardOrFail(web::Context& ctx) {
  auto board = product::LoadConfig();
  // A failed load and a load without a board both end here. Null tells the caller that the reply
  // is already written and that it must return without another.
  if (!board || !*board) {
    Fail(ctx, kMsgPictureFailed);
    return nullptr;
  }
  return *board;
}

// The board's own flag is tested first, so a board without the picture gets its specific message
// and no file is looked for.
void ServeBoardPicture(web::Context& ctx, bool present, std::string_view missing_msg, std::string_view path) {
  if (!present) return Fail(ctx, missing_msg);
  if (!assets::ServePicture(ctx, path)) Fail(ctx, kMsgPictureOpenFailed);
}

// ---- the registry's log routes ----

void AnswerRegistry(web::Context& ctx, const tarvehttp::Response& r) {
  ctx.JSON(200, nlohmann::json{{"code", r.code}, {"data", r.data}, {"msg", r.msg}});
}

// Copies the named request parameters, then adds the caller's identity. That comes last and not
// from the query string, so a request parameter cannot replace it.
tarvehttp::Query CallerQuery(web::Context& ctx, std::vector<std::string_view> keys) {
  tarvehttp::Query q;
  for (auto k : keys) q[std::string(k)] = {ctx.Query(k)};
  const std::string user = ctx.Username();
  const std::string admin = Current().admin_user();
  q["username"] = {user};
  // Without the test for an empty administrator, an empty user name would count as the
  // administrator while none exists.
  q["isAdmin"] = {!admin.empty() && admin == user ? "true" : "false"};
  return q;
}

tarvehttp::Response CallRegistry(web::Context& ctx, std::string_view path, std::string_view method,
                                 tarvehttp::Query query, std::optional<nlohmann::json> body = std::nullopt) {
  tarvehttp::RegistryArgs a;
  a.language = ctx.Language();
  a.path = std::string(path);
  a.method = std::string(method);
  a.query = std::move(query);
  a.body = std::move(body);
  return tarvehttp::RegistryForward(a);
}

}  // namespace

// Replaces the whole set: members left empty in env return to the program's own and do not keep an
// earlier replacement.
void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  env_set = std::move(env);
}

Env CurrentEnv() { return Current(); }

// "box" has no colon and comes back whole; "box:40100" splits at the last colon and gives "box".
// "[::1]" gives "" because no port follows the bracket, and so does a bare "::1", which has a
// second colon before the last one.
std::string HostOfHeader(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  // A host:port pair: "[v6]:port" or "name:port"; anything else does not split.
  std::string_view h;
  std::string_view rest;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    h = host.substr(1, close - 1);
    rest = host.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return "";
  } else {
    const size_t colon = host.rfind(':');
    h = host.substr(0, colon);
    rest = host.substr(colon);
    if (h.find(':') != std::string_view::npos) return "";  // too many colons
  }
  // Refuses brackets and colons in the port part, as in "[::1]:40:100". The port need not be a
  // number or even present: "box:" gives "box".
  if (rest.substr(1).find_first_of("[]:") != std::string_view::npos) return "";
  return std::string(h);
}

void GetDeviceCurrentRunningMode(web::Context& ctx) { reply::OkData(ctx, int(Current().mode())); }

// The mode decides first; outside the initial mode the administrator is not looked up. Within it,
// an existing administrator means that set-up has begun but not ended.
void GetInitStatus(web::Context& ctx) {
  const Env env = Current();
  osentity::InitStatus s;
  if (env.mode() != osconst::kModeInitial) {
    s.Status = 3;
    s.Msg = "initialized";
  } else if (!env.admin_user().empty()) {
    s.Status = 2;
    s.Msg = "initializing";
  } else {
    s.Status = 1;
    s.Msg = "not initialized";
  }
  reply::OkData(ctx, jsonrec::ToJson(s));
}

void GetDeviceInfoAll(web::Context& ctx) {
  // ordered_json keeps keys in the order they are added, where plain json sorts them; the envelope
  // is dumped to text below so that this order reaches the client.
  nlohmann::ordered_json info;
  info["arch"] = "amd64";
  info["versionInfo"] = nlohmann::json(osentity::GetTarvelleVersion());
  auto host = gateway::GetHostname();
  info["hostname"] = host ? *host : "";
  auto name = gateway::GetDeviceName();
  info["deviceName"] = name ? *name : "";
  if (auto net = gateway::GetNetworkInfo(); net) {
    // The interface the client came through first, the others after it, each group in
    // the OS service's order.
    const std::string via = HostOfHeader(ctx.HeaderView("host"));
    std::vector<osentity::EthernetDeviceInfo> list = std::move(*net);
    // An empty host must not be compared, or interfaces without an address would match and move to
    // the front.
    if (!via.empty()) {
      // For interfaces A, B, C and a client that came through B the result is B, A, C. If the
      // header holds a name, no address matches and the order stays.
      std::stable_partition(list.begin(), list.end(), [&](const auto& i) { return i.IPv4 == via; });
    }
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& i : list) arr.push_back(jsonrec::ToJson(i));
    info["netInfo"] = std::move(arr);
  } else {
    info["netInfo"] = nullptr;
  }
  auto uuid = gateway::GetUUID();
  info["deviceUUID"] = uuid ? *uuid : "";
  info["port"] = kDevicePort;
  auto board = product::LoadConfig();
  if (board && *board) {
    info["mainBoard"] = nlohmann::json(**board);
  } else {
    info["mainBoard"] = nullptr;
  }
  info["regionInfo"] = nlohmann::json(osentity::GetRegistry());
  nlohmann::ordered_json env{{"code", std::string(codes::kSuccess)}, {"data", std::move(info)},
                             {"msg", std::string(codes::kMsgOK)}};
  ctx.Data(200, "application/json; charset=utf-8", env.dump());
}

void GetMainBoardPic(web::Context& ctx) {
  const std::string type = ctx.Query("type");
  if (type == "pv") return GetMainBoardPV(ctx);
  if (type == "logo") return GetMainBoardLogo(ctx);
  // The board is loaded even for an unknown type, so a missing board is reported before a wrong
  // type.
  auto board = BoardOrFail(ctx);
  if (!board) return;
  Fail(ctx, kMsgWrongType);
}

void GetMainBoardLogo(web::Context& ctx) {
  auto board = BoardOrFail(ctx);
  if (!board) return;
  ServeBoardPicture(ctx, board->Manufacturer.Logo, kMsgNoLogo, product::kLogoPath);
}

void GetMainBoardPV(web::Context& ctx) {
  auto board = BoardOrFail(ctx);
  if (!board) return;
  ServeBoardPicture(ctx, board->PrimaryVisual, kMsgNoProductPicture, product::kPrimaryVisualPath);
}

// The caller shows that it knows the serial by sending it encrypted under a key made from that
// serial. The certificate is read only after the decrypted text has matched, and the reply is
// sealed under the same key, so the caller can open it with what it already has.
void GetCertHash(web::Context& ctx) {
  const std::string sn = ctx.Query("sn");
  if (sn.empty()) return reply::ParamErr(ctx);
  auto sealed = natsasync::Base64Decode(sn);
  if (!sealed) return reply::ParamErr(ctx);
  const std::string serial = Serial();
  const std::string key = Sha256(serial);
  auto plain = sutils::AESDecrypt(*sealed, key);
  if (!plain) return Fail(ctx, plain.error().Text());
  if (!sutils::ConstantTimeEqual(*plain, serial)) return Fail(ctx, kMsgDecryptError);
  auto hex = CertFingerprint(sutils::RootPath(kDeviceCertFile));
  if (!hex) return Fail(ctx, hex.error().Text());
  auto out = sutils::AESEncrypt(*hex, key);
  if (!out) return Fail(ctx, out.error().Text());
  reply::OkData(ctx, natsasync::Base64Encode(*out));
}

void GetSNByAdmin(web::Context& ctx) { reply::OkData(ctx, Serial()); }

void ListLanguage(web::Context& ctx) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& l : kLanguages) list.push_back(LanguageInfoOf(ctx, l));
  reply::OkData(ctx, std::move(list));
}

void GetDefaultLanguage(web::Context& ctx) {
  auto text = sutils::ReadFile(sutils::RootPath(localize::kLocaleFile));
  // Only an unreadable file gives the fallback; a blank one gives an empty code and so the
  // nameless answer at the end.
  const std::string code = text ? std::string(sutils::TrimSpace(*text)) : std::string(localize::kFallbackLang);
  for (const auto& l : kLanguages) {
    if (l.code == code) return reply::OkData(ctx, LanguageInfoOf(ctx, l));
  }
  reply::OkData(ctx, LanguageInfo(code, "", ""));
}

void SetDefaultLanguage(web::Context& ctx) {
  const std::string code = ctx.Query("code");
  if (code.empty()) return reply::ParamErr(ctx);
  // The match is exact, so "en-us" is refused, and it comes before the write, so only codes of the
  // table reach the file.
  if (std::none_of(kLanguages.begin(), kLanguages.end(), [&](const auto& l) { return l.code == code; })) {
    return reply::ParamErr(ctx);
  }
  if (auto st = WriteLocaleFile(code); !st) log::Errorf("SetDefaultLanguage: {}", st.error().Text());
  // Every program reads the default language at its start: the whole service restarts.
  if (auto st = Current().restart_service(); !st) log::Errorf("SetDefaultLanguage restart: {}", st.error().Text());
  reply::OkData(ctx);
}

void LogHistory(web::Context& ctx) {
  AnswerRegistry(ctx, CallRegistry(ctx, "/log/list", "GET", CallerQuery(ctx, {"page", "pageSize"})));
}

// The log routes refuse bad input through ParamFail, whose code differs from the one
// reply::ParamErr gives on the language and certificate routes.
void GetLogComments(web::Context& ctx) {
  if (ctx.Query("logId").empty()) return ParamFail(ctx);
  AnswerRegistry(ctx, CallRegistry(ctx, "/log/comments", "GET", CallerQuery(ctx, {"logId", "page", "pageSize"})));
}

void PutLogComment(web::Context& ctx) {
  auto body = ctx.ReadJSON();
  if (!body || !body->is_object()) return ParamFail(ctx);
  int64_t log_id = 0;
  std::string comment;
  try {
    // A missing or null field keeps its default, while a wrong type makes get throw: {"logId":"7"}
    // ends in the catch, and a null comment is sent on as an empty one.
    if (auto it = body->find("logId"); it != body->end() && !it->is_null()) log_id = it->get<int64_t>();
    if (auto it = body->find("comment"); it != body->end() && !it->is_null()) comment = it->get<std::string>();
  } catch (const std::exception&) {
    return ParamFail(ctx);
  }
  if (log_id == 0) return ParamFail(ctx);
  // The forwarded body is built anew from these two fields, so other members of the request's body
  // are dropped.
  nlohmann::json entity{{"logId", log_id}, {"comment", comment}};
  AnswerRegistry(ctx, CallRegistry(ctx, "/log/comment", "POST", CallerQuery(ctx, {"page", "pageSize"}), entity));
}

}  // namespace tvl::core::device
