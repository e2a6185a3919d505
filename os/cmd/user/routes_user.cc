/*
 * Turns the account requests of the OS API into calls on the user service and wraps the outcome in
 * a JSON envelope. A request reaches a Routes method through the handlers bound in
 * RegisterUserRoutesWith; the method checks the input it takes from body, query or headers, gets
 * the user service through WithUsers, and answers with one of the small reply helpers. The
 * handlers share one Routes object, whose Deps supply the services and the optional follow-up
 * steps. Slow work such as backups, pool re-keying and notices is passed to Background, so its
 * outcome does not change the reply. DefaultDeps fills Deps from the service container, while
 * RegisterUserRoutesWith takes any set of them.
 */
#include "os/cmd/user/routes_user.h"

#include "common/concurrent/safe_go.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/osentity/account.h"
#include "common/osentity/notify.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/internal/osservice/background.h"
#include "os/internal/application/home_dirs.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::userroutes {

namespace {

using osservice::UserService;
using UGN = osentity::UserGroupNamespace;

// Errors leave with HTTP status 200 as well, so a caller has to look into the envelope to tell
// success from failure.
void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }

// The one answer to bad input: it does not say which field was missing or malformed.
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}

void Fail(web::Context& ctx, const Error& e) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, e)); }

// For refusals decided in this group itself: the code is kFail each time and only the message key
// tells them apart. Errors returned by the user service go through Fail with their own code.
void FailKey(web::Context& ctx, std::string_view key) {
  Fail(ctx, I18nError(std::string(codes::kFail), std::string(key)));
}

// For calls that yield no data: the error as it came, or an envelope without data.
void Answer(web::Context& ctx, const Status& st) {
  if (!st) return Fail(ctx, st.error());
  Reply(ctx, restjson::OkResJson());
}

// T needs a conversion to nlohmann::json, because the record is turned into JSON here before it
// goes into the envelope.
template <class T>
void AnswerData(web::Context& ctx, const T& data) {
  ctx.JSON(200, restjson::OkResJson(nlohmann::json(data)));
}

// Joins the two cases of a Result: its error goes to Fail, its value to AnswerData. The value is
// read only after the error test.
template <class T>
void AnswerResult(web::Context& ctx, const Result<T>& r) {
  if (!r) return Fail(ctx, r.error());
  AnswerData(ctx, *r);
}

// Bodies of this group are small records: 64 KiB is far above any of them.
constexpr size_t kBodyLimit = 64 * 1024;

// Reads the request body as a record of type T. A body that cannot be read and one that does not
// parse both give nullopt, so callers answer either with ParamErr. Empty fields are not looked at
// here; each handler tests those it needs.
template <class T>
std::optional<T> Body(web::Context& ctx) {
  auto body = ctx.Body(kBodyLimit);
  if (!body) return std::nullopt;
  auto rec = jsonrec::Parse<T>(*body);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Accepts exactly the listed spellings. "1" gives true and "F" gives false, while "yes", "tRUE"
// and an empty string give nullopt, which leaves the choice of a default to the caller.
std::optional<bool> ParseTruth(std::string_view s) {
  for (auto w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == w) return true;
  }
  for (auto w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// The caller's owner triple from the identity headers, validated.
std::optional<UGN> Owner(web::Context& ctx) {
  UGN u = osentity::NewUserGroupNamespaceFromContext([&](std::string_view name) { return ctx.Header(name); });
  // A triple that fails validation becomes nullopt, which the space routes answer with ParamErr
  // before they call the service.
  if (!osentity::ValidateUserGroupNamespace(u)) return std::nullopt;
  return u;
}

// Holds the handlers and the steps they share. Background tasks started here capture `this` as a
// plain pointer, so the object must outlive them; the bound routes keep it alive through a
// shared_ptr.
class Routes {
 public:
  explicit Routes(Deps d) : d_(std::move(d)) {
    // Fills in the default runner so that Background can call d_.background without a test;
    // calling an empty std::function would throw.
    if (!d_.background) d_.background = [](std::function<void()> f) { concurrent::SafeGo(std::move(f)); };
  }

  // Runs fn with the user service, or answers "not ready" when the slot or its getter is empty.
  // The local shared_ptr keeps the service alive until fn returns, even if the slot changes
  // meanwhile. fn runs before this method returns, so handlers may capture their locals by
  // reference; the reference to the service must not be kept for a background task.
  template <class F>
  void WithUsers(web::Context& ctx, F&& fn) {
    auto u = d_.users ? d_.users() : nullptr;
    if (!u) return Reply(ctx, restjson::ErrorResJsonWithMsg("user service not ready"));
    fn(*u);
  }

  void Background(std::function<void()> f) { d_.background(std::move(f)); }
  // Does nothing when no backup step is set. The step is copied into the task, so the request does
  // not wait for it.
  void Backup() {
    if (d_.backup) Background(d_.backup);
  }

  // ---- accounts ----

  void Register(web::Context& ctx) {
    // Creates an account. The result of users.Register carries two things: `!admin` tests for an
    // error, `*admin` is the flag that tells an administrator from an ordinary account. An
    // administrator's registration clears the old home folders, an ordinary one gets storage
    // spaces, and a storage failure undoes the account in the background.
    auto p = Body<osentity::RegisterParam>(ctx);
    // `!p` has to stay first: the tests after it dereference p.
    if (!p || p->Username.empty() || p->Password.empty() || !osentity::ValidateUserName(p->Username)) {
      return ParamErr(ctx);
    }
    WithUsers(ctx, [&](UserService& users) {
      // Tested before the name lookup, so with registration disabled the answer is the same
      // whether or not the name exists.
      if (!users.GetUserSettings().AllowRegister) return FailKey(ctx, kKeyRegisterDisable);
      if (users.SearchUser({p->Username, false})) return FailKey(ctx, osservice::userkeys::kUserExist);
      auto admin = users.Register(*p);
      if (!admin) return Fail(ctx, admin.error());
      if (*admin) {
        // Runs within the request, so the folders have been dealt with before the caller gets its
        // answer.
        if (d_.clear_home) d_.clear_home();
      } else {
        Backup();
        // A missing storage step counts as success, so the account stays and only the info line
        // below tells of it.
        Status st = d_.add_user_storage ? d_.add_user_storage(p->Username) : Status(Ok());
        if (!d_.add_user_storage) TVL_LOGI("user storage of {} skipped: no storage service", p->Username);
        if (!st) {
          TVL_LOGE("create user storage of {} error: {}", p->Username, st.error().msg);
          // The task runs after this handler has returned, so it takes its own shared_ptr instead
          // of the `users` reference.
          auto users_ptr = d_.users();
          // Undoes the registration: the storage first, then the account, using the password that
          // was just registered. Name and password are copied because p is gone by then. Both
          // results are dropped, since the caller has already been told of the failure.
          Background([this, users_ptr, name = p->Username, pw = p->Password] {
            if (d_.del_user_storage) (void)d_.del_user_storage(name);
            (void)users_ptr->Close({"", name, pw});
          });
          return FailKey(ctx, kKeyStorageCreateFail);
        }
      }
      // Reached only when the account stands; the storage failure above returns before it.
      if (d_.snapshot_db) Background(d_.snapshot_db);
      AnswerData(ctx, *admin);
    });
  }

  // Looks a user up by name or asks for the administrator. The name may be empty only when "admin"
  // is true: "admin=1" alone is accepted, while "admin=yes" alone counts as false and gives
  // ParamErr.
  void SearchUser(web::Context& ctx) {
    const std::string name = ctx.Query("username");
    const bool admin = ParseTruth(ctx.Query("admin")).value_or(false);
    if (name.empty() && !admin) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto u = users.SearchUser({name, admin});
      if (!u) return FailKey(ctx, osservice::userkeys::kUserNotExist);
      AnswerData(ctx, *u);
    });
  }

  void List(web::Context& ctx) {
    WithUsers(ctx, [&](UserService& users) {
      auto list = users.ListUser();
      // Quotas come from the storage side, one call per user, and are written into this request's
      // list. Without the step the entries stay as ListUser gave them.
      if (d_.user_quota) {
        for (auto& u : list) u.UserStorageQuota = d_.user_quota(u.Username);
      }
      AnswerData(ctx, list);
    });
  }

  void NameList(web::Context& ctx) {
    WithUsers(ctx, [&](UserService& users) { AnswerData(ctx, users.ListUsername()); });
  }

  // Closes an ordinary account. Lookup, administrator check and password check all come before the
  // storage removal, so a refused request has changed nothing.
  void Close(web::Context& ctx) {
    auto p = Body<osentity::CheckPwdParam>(ctx);
    if (!p || p->Username.empty() || p->Password.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto u = users.SearchUser({p->Username, false});
      if (!u) return FailKey(ctx, osservice::userkeys::kUserNotExist);
      // The administrator's account is refused here even with the right password.
      if (u->Admin) return FailKey(ctx, kKeyCloseAdmin);
      // The password first, then the storage, then the rows: a storage failure
      // leaves an account that can be closed again.
      if (auto st = users.CheckPwd(p->Username, p->Password); !st) return Fail(ctx, st.error());
      if (d_.del_user_storage) {
        if (auto st = d_.del_user_storage(p->Username); !st) {
          TVL_LOGE("remove user storage of {} error: {}", p->Username, st.error().msg);
          return FailKey(ctx, kKeyStorageRemoveFail);
        }
      } else {
        TVL_LOGI("user storage of {} not removed: no storage service", p->Username);
      }
      if (auto st = users.Close(*p); !st) return Fail(ctx, st.error());
      // Clean-up and backup share one task so that the backup starts only after the clean-up has
      // returned. Two separate tasks could overlap, and the backup could catch a state in between.
      Background([this, name = p->Username] {
        if (d_.cleanup_apps) d_.cleanup_apps(name);
        else TVL_LOGI("app and container clean-up of {} skipped: no app or container service", name);
        if (d_.backup) d_.backup();
      });
      Reply(ctx, restjson::OkResJson());
    });
  }

  // After a password change or reset of the administrator, the encrypted pools take
  // the new password: handed to the storage service here, never put on the bus.
  void AfterPasswordChange(bool admin, const std::string& password) {
    // Only the administrator's password re-keys the pools; any other account goes straight to the
    // backup.
    if (admin) {
      if (d_.rekey_pools) {
        // The password is copied into the task, as the parsed body ends with the request. A failed
        // re-keying is only logged: the new password stays in force and the caller still gets a
        // success.
        Background([this, password] {
          TVL_LOGI("更新存储池秘钥...");
          if (auto st = d_.rekey_pools(password); !st) TVL_LOGE("update storage pool key error: {}", st.error().msg);
        });
      } else {
        TVL_LOGI("pool re-keying skipped: no storage service");
      }
    }
    Backup();
  }

  void Passwd(web::Context& ctx) {
    auto p = Body<osentity::PasswdParam>(ctx);
    if (!p || p->Username.empty() || p->OldPassword.empty() || p->NewPassword.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto admin = users.Passwd(*p);
      if (!admin) return Fail(ctx, admin.error());
      // The flag returned by the service, not the request, decides whether the pools are re-keyed.
      // This runs only after the service has accepted the change.
      AfterPasswordChange(*admin, p->NewPassword);
      Reply(ctx, restjson::OkResJson());
    });
  }

  void PwdReset(web::Context& ctx) {
    auto p = Body<osentity::ResetPwdParam>(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto admin = users.ResetPwd(*p);
      if (!admin) return Fail(ctx, admin.error());
      AfterPasswordChange(*admin, p->Password);
      Reply(ctx, restjson::OkResJson());
    });
  }

  void PwdCheck(web::Context& ctx) {
    auto p = Body<osentity::CheckPwdParam>(ctx);
    if (!p || p->Username.empty() || p->Password.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.CheckPwd(p->Username, p->Password)); });
  }

  void InfoUpdate(web::Context& ctx) {
    auto p = Body<osentity::ReservedInfoParam>(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto st = users.UpdateReservedInfo(*p);
      // Backs up only after a change that went through; a failed update goes to Answer without
      // one.
      if (st) Backup();
      Answer(ctx, st);
    });
  }

  void AdminTransfer(web::Context& ctx) {
    const std::string name = ctx.Query("username");
    if (name.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto st = users.TransferAdminUser(name);
      if (st) Backup();
      Answer(ctx, st);
    });
  }

  void GetSettings(web::Context& ctx) {
    WithUsers(ctx, [&](UserService& users) { AnswerData(ctx, users.GetUserSettings()); });
  }
  void SetSettings(web::Context& ctx) {
    auto p = Body<osentity::UserSettings>(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.SetUserSettings(*p)); });
  }

  // ---- login and tokens ----

  void Login(web::Context& ctx) {
    auto p = Body<osentity::LoginParam>(ctx);
    if (!p || p->Username.empty() || p->Password.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto r = users.Login(*p);
      if (!r) return Fail(ctx, r.error());
      // The service decides whether the device is new. Only r->resp goes to the client; the flag
      // stays here.
      if (r->new_device) NoticeNewDevice(ctx, p->Username, p->DeviceName, p->DeviceID);
      AnswerData(ctx, r->resp);
    });
  }

  // Tells the user's sessions about a login from a new device. Without a notification service it
  // returns silently, and a failed publish is dropped, so the login succeeds either way.
  void NoticeNewDevice(web::Context& ctx, const std::string& user, const std::string& device_name,
                       const std::string& device_id) {
    auto notify = d_.notify ? d_.notify() : nullptr;
    if (!notify) return;
    const std::string lang = ctx.Language();
    // Without a localize controller the notice shows the bare message key instead of a text.
    auto tr = [&](std::string_view key, std::vector<std::string> args = {}) {
      return localize::Controller ? localize::Controller->Tr(lang, key, args) : std::string(key);
    };
    osentity::NotifyData data;
    data.Source = std::string(osentity::kNoticeSourceSystem);
    data.Type = std::string(osentity::kNoticeTypeNormal);
    data.Title = tr(kKeyNewDeviceTitle);
    // The order of the arguments matters to the translated text: the decoded device name first,
    // then the device ID. A name that does not decode shows as empty.
    data.Content = tr(kKeyNewDeviceContent, {DecodeDeviceName(device_name), device_id});
    // Must come before the conversion to JSON below, which copies the data; anything set later
    // would not be in the event.
    data.Init();
    osentity::CommonNotify n{std::string(osentity::kEventServerNotice), nlohmann::json(data), false};
    // Captures copies, since `user` refers to the login body, which is gone once the request ends.
    Background([notify, user, n] { (void)notify->PublishToUser(user, n); });
  }

  void History(web::Context& ctx) {
    const std::string name = ctx.Query("username");
    if (name.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      AnswerData(ctx, users.PageGetLoginHistory(name, restjson::NewPaginationFromContext(ctx)));
    });
  }

  // The shared input check of logout, validate and expire: both the device ID and the token must
  // be present. Whether they belong together is left to the user service.
  std::optional<osentity::DeviceToken> DeviceTokenBody(web::Context& ctx) {
    auto p = Body<osentity::DeviceToken>(ctx);
    if (!p || p->DeviceID.empty() || p->Token.empty()) return std::nullopt;
    return p;
  }

  void Logout(web::Context& ctx) {
    auto p = DeviceTokenBody(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.Logout(*p)); });
  }
  void Validate(web::Context& ctx) {
    auto p = DeviceTokenBody(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { AnswerResult(ctx, users.ValidateToken(*p)); });
  }
  void Expire(web::Context& ctx) {
    auto p = DeviceTokenBody(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.ExpireToken(*p)); });
  }
  void Renew(web::Context& ctx) {
    auto p = Body<osentity::RenewTokenParam>(ctx);
    if (!p || p->Token.empty() || p->DeviceID.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { AnswerResult(ctx, users.RenewToken(*p)); });
  }
  void TokenList(web::Context& ctx) {
    const std::string name = ctx.Query("username");
    if (name.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { AnswerData(ctx, users.GetLoginTokens(name)); });
  }

  // ---- devices ----

  void Auth(web::Context& ctx) {
    auto p = Body<osentity::AuthDeviceParam>(ctx);
    if (!p || p->Username.empty() || p->DeviceID.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { AnswerResult(ctx, users.AuthDevice(*p)); });
  }
  // Needs a user and at least one device ID; the IDs in the list are not tested one by one.
  std::optional<osentity::UserDeviceParam> DevicesBody(web::Context& ctx) {
    auto p = Body<osentity::UserDeviceParam>(ctx);
    if (!p || p->Username.empty() || p->DeviceIDs.empty()) return std::nullopt;
    return p;
  }
  void Revoke(web::Context& ctx) {
    auto p = DevicesBody(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { AnswerResult(ctx, users.RevokeDevice(*p)); });
  }
  void Delete(web::Context& ctx) {
    auto p = DevicesBody(ctx);
    if (!p) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.DeleteDevice(*p)); });
  }
  void Rename(web::Context& ctx) {
    auto p = Body<osentity::UpdateDeviceNameParam>(ctx);
    if (!p || p->DeviceID.empty() || p->DeviceName.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.UpdateDeviceName(*p)); });
  }
  void DeviceList(web::Context& ctx) {
    const std::string name = ctx.Query("username");
    if (name.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { AnswerData(ctx, users.GetLoginDevices(name)); });
  }
  void Primary(web::Context& ctx) {
    const std::string name = ctx.Query("username"), device = ctx.Query("deviceId");
    if (name.empty() || device.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { AnswerData(ctx, users.IsPrimaryDevice(name, device)); });
  }
  void PrimaryChange(web::Context& ctx) {
    auto p = Body<osentity::ChangePrimaryDeviceParam>(ctx);
    if (!p || p->Username.empty() || p->OldDeviceID.empty() || p->NewDeviceID.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto st = users.ChangePrimaryDevice(*p);
      // This route answers every failure with its own text.
      if (!st) return Reply(ctx, restjson::ErrorResJsonWithMsg(st.error().msg));
      Reply(ctx, restjson::OkResJson());
    });
  }

  // ---- space PINs and switches ----

  // The PIN from the query as the routes have always taken it, or from a JSON body
  // {"pinCode": ...}, which keeps it out of URLs and their logs.
  std::string PinOf(web::Context& ctx) {
    // A "pinCode" in the query wins even when it is empty: "?pinCode=" gives "" and the body is
    // not read. Otherwise a missing, empty or malformed body gives "", so callers see one value
    // for no PIN.
    if (ctx.HasQuery("pinCode")) return ctx.Query("pinCode");
    auto body = ctx.Body(kBodyLimit);
    if (!body || body->empty()) return "";
    auto p = jsonrec::Parse<osentity::SpacePinCodeParam>(*body);
    return p ? p->PinCode : "";
  }

  void PinSet(web::Context& ctx) {
    auto owner = Owner(ctx);
    const std::string pin = PinOf(ctx);
    if (!owner || pin.empty()) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.SetSpacePinCode({*owner, pin})); });
  }
  // Unlike PinSet, this does not turn an empty PIN away: it goes to CheckSpacePinCode, and the
  // result is answered as data.
  void PinValidate(web::Context& ctx) {
    auto owner = Owner(ctx);
    if (!owner) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      AnswerData(ctx, users.CheckSpacePinCode({*owner, PinOf(ctx)}));
    });
  }
  void PinUpdate(web::Context& ctx) {
    auto owner = Owner(ctx);
    auto p = Body<osentity::UpdatePinCodeParam>(ctx);
    if (!owner || !p || p->OldPinCode.empty() || p->NewPinCode.empty()) return ParamErr(ctx);
    // Overwrites whatever owner the body carried, so the change applies to the triple of the
    // identity headers. It must stay after parsing and before the service call.
    p->UGN = *owner;
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.UpdateSpacePinCode(*p)); });
  }
  void PinReset(web::Context& ctx) {
    auto owner = Owner(ctx);
    auto p = Body<osentity::ResetPinCodeParam>(ctx);
    if (!owner || !p || p->PinCode.empty() || p->Password.empty()) return ParamErr(ctx);
    p->UGN = *owner;
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.ResetSpacePinCode(*p)); });
  }
  void SpaceConfigGet(web::Context& ctx) {
    auto owner = Owner(ctx);
    if (!owner) return ParamErr(ctx);
    WithUsers(ctx, [&](UserService& users) {
      auto info = users.GetUserSpaceInfo(*owner);
      // No stored record is no failure: the caller gets a success envelope with null as its data.
      if (!info) return ctx.JSON(200, restjson::OkResJson(nlohmann::json(nullptr)));
      AnswerData(ctx, *info);
    });
  }
  void SpaceConfigSet(web::Context& ctx) {
    auto owner = Owner(ctx);
    auto p = Body<osentity::UserSpaceInfo>(ctx);
    if (!owner || !p) return ParamErr(ctx);
    // The owner comes from the headers here too, so a record read for one owner and sent back by
    // another is stored under the sender.
    p->UGN = *owner;
    WithUsers(ctx, [&](UserService& users) { Answer(ctx, users.SetUserSpaceInfo(*p)); });
  }

 private:
  // Written only in the constructor; after that, handlers and background tasks only read it.
  Deps d_;
};

}  // namespace

// Decodes in one pass from left to right: "My+Phone%21" gives "My Phone!", as %21 is 2 * 16 + 1 =
// 33, the code of "!". One bad escape drops the whole name instead of giving a half-decoded one.
std::string DecodeDeviceName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the "%". In "%4" the size is 2 and i + 2 is 2, so the name is
      // refused; in "%41" the size is 3 and it goes on.
      if (i + 2 >= name.size()) return "";
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(name[i + 1]), lo = hex(name[i + 2]);
      if (hi < 0 || lo < 0) return "";
      // Yields one byte at a time, so a UTF-8 character sent as several escapes comes together in
      // out: "%C3%A9" adds the bytes 195 and 169.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the "%". A decoded character is therefore
      // not decoded again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps the address of svc, not a copy, so svc must outlive the returned Deps. Members not set
// here stay empty and count as missing steps, except `background`, which Routes fills in.
Deps DefaultDeps(const osservice::TvlService& svc) {
  // The container lives as long as the process; its slots are read at each request
  // (the storage slot is reloaded in place).
  const osservice::TvlService* s = &svc;
  Deps d;
  d.users = [s] { return s->user; };
  d.notify = [s] { return s->notification; };
  d.rekey_pools = [s](const std::string& password) -> Status {
    // The slot is read once into a local, so the null test and the call use the same handle. With
    // no storage service there are no pools to re-key, and Ok keeps the caller from logging an
    // error.
    auto storage = s->storage;
    if (!storage) return Ok();
    return storage->UpdateStoragePoolSecretKey(password);
  };
  d.snapshot_db = [s] {
    if (auto rdb = s->rdb) rdb->SnapshotDBData();
  };
  // Without a storage service (no pool yet) an account gets its spaces when the pools
  // are made.
  d.add_user_storage = [s](const std::string& user) -> Status {
    auto storage = s->storage;
    if (!storage) return Ok();
    return storage->AddUserStorageSpace(user);
  };
  // Ok without a storage service lets an account be closed before any pool exists; an error here
  // would stop Close ahead of the account's removal.
  d.del_user_storage = [s](const std::string& user) -> Status {
    auto storage = s->storage;
    if (!storage) return Ok();
    return storage->DelUserStorageSpace(user);
  };
  // A failed quota read is logged and gives an empty list, so trouble with one user's quota does
  // not spoil the whole user list.
  d.user_quota = [s](const std::string& user) -> std::vector<osentity::StorageSpaceQuota> {
    auto storage = s->storage;
    if (!storage) return {};
    auto q = storage->GetUserQuota(user);
    if (!q) {
      TVL_LOGW("quota of {}: {}", user, q.error().msg);
      return {};
    }
    return *q;
  };
  d.clear_home = [] { application::RemoveHomeDirs(); };
  return d;
}

void RegisterUserRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterUserRoutesWith(group, DefaultDeps(svc));
}

void RegisterUserRoutesWith(web::RouteGroup& group, Deps deps) {
  // One object serves the whole group. Each bound handler holds a shared_ptr to it, so it lives as
  // long as any of the routes does.
  auto r = std::make_shared<Routes>(std::move(deps));
  // Turns a Routes method into a route handler. The method must take just the context and return
  // nothing, so helpers such as PinOf or DevicesBody cannot be bound by mistake.
  auto bind = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& c) { ((*r).*fn)(c); }; };
  group.POST("/register", bind(&Routes::Register));
  group.POST("/login", bind(&Routes::Login));
  group.GET("/login/history", bind(&Routes::History));
  group.POST("/logout", bind(&Routes::Logout));
  group.POST("/token/validate", bind(&Routes::Validate));
  group.POST("/token/expire", bind(&Routes::Expire));
  group.POST("/token/renew", bind(&Routes::Renew));
  group.GET("/token/list", bind(&Routes::TokenList));
  group.POST("/device/auth", bind(&Routes::Auth));
  group.POST("/device/revoke", bind(&Routes::Revoke));
  group.POST("/device/delete", bind(&Routes::Delete));
  group.POST("/device/update", bind(&Routes::Rename));
  group.GET("/device/list", bind(&Routes::DeviceList));
  group.GET("/device/primary", bind(&Routes::Primary));
  group.POST("/device/primary/change", bind(&Routes::PrimaryChange));
  group.GET("/search/user", bind(&Routes::SearchUser));
  group.GET("/list", bind(&Routes::List));
  group.GET("/name/list", bind(&Routes::NameList));
  group.POST("/close", bind(&Routes::Close));
  group.POST("/passwd", bind(&Routes::Passwd));
  group.POST("/pwd/check", bind(&Routes::PwdCheck));
  group.POST("/pwd/reset", bind(&Routes::PwdReset));
  group.POST("/info/update", bind(&Routes::InfoUpdate));
  group.POST("/admin/transfer", bind(&Routes::AdminTransfer));
  group.POST("/space/pincode/set", bind(&Routes::PinSet));
  group.POST("/space/pincode/validate", bind(&Routes::PinValidate));
  group.POST("/space/pincode/update", bind(&Routes::PinUpdate));
  group.POST("/space/pincode/reset", bind(&Routes::PinReset));
  // The same path is registered twice and the HTTP method picks the handler: GET reads, POST
  // writes. "/settings" below works the same way.
  group.GET("/space/config", bind(&Routes::SpaceConfigGet));
  group.POST("/space/config", bind(&Routes::SpaceConfigSet));
  group.GET("/settings", bind(&Routes::GetSettings));
  group.POST("/settings", bind(&Routes::SetSettings));
}

}  // namespace tvl::userroutes
