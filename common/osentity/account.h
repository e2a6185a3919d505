// Account, login, device, space-PIN, permission and registry-message records that the
// OS service, the core server and the apps exchange. Times are ms since the epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"

namespace tvl::osconst {
using DeviceStatus = int64_t;
using VFSPerm = uint8_t;
using ResourceModule = std::string;
using ResourceStrategy = int64_t;
}  // namespace tvl::osconst

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// --- Login and tokens ---

struct LoginParam {
  // A plain string has no absent state, so a field that was never set and one set to empty text
  // look the same to the code that reads the record.
  std::string Username;
  std::string Password;
  std::string DeviceID;
  std::string DeviceName;
  std::string UA;
  std::string IP;
  // Ties each JSON key to a member. The key strings stand apart from the member names, so renaming
  // a member leaves the JSON as it is, while editing a string changes what the other side must
  // use. The other records here follow the same pattern.
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = LoginParam;
    // "UA" is in capitals while the other keys start in lower case. JSON keys are case-sensitive,
    // so the spelling is part of the format.
    return std::make_tuple(F("username", &T::Username), F("password", &T::Password), F("deviceId", &T::DeviceID), F("deviceName", &T::DeviceName), F("UA", &T::UA), F("ip", &T::IP));
  }
};

// Has the device and client fields of LoginParam, but a token instead of the user name and
// password, so the request itself names no user.
struct RenewTokenParam {
  std::string Token;
  std::string DeviceID;
  std::string DeviceName;
  std::string UA;
  std::string IP;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RenewTokenParam;
    return std::make_tuple(F("token", &T::Token), F("deviceId", &T::DeviceID), F("deviceName", &T::DeviceName), F("UA", &T::UA), F("ip", &T::IP));
  }
};

struct LoginDeviceResp {
  std::string Username;
  std::string Token;
  // A point in time, not a remaining duration. Left at 0 it means 1970, which a comparison with
  // the current time takes as long expired.
  int64_t ExpireAt = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = LoginDeviceResp;
    return std::make_tuple(F("username", &T::Username), F("token", &T::Token), F("expireAt", &T::ExpireAt));
  }
};

// Ties a token to a device and nothing more; the user and the expiry have to come from elsewhere.
struct DeviceToken {
  std::string DeviceID;
  std::string Token;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeviceToken;
    return std::make_tuple(F("deviceId", &T::DeviceID), F("token", &T::Token));
  }
};

// --- Accounts ---

struct RegisterParam {
  std::string Username;
  std::string Password;
  std::string Mobile;
  std::string Email;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RegisterParam;
    return std::make_tuple(F("username", &T::Username), F("password", &T::Password), F("mobile", &T::Mobile), F("email", &T::Email));
  }
};

// The body of a login and of a token check.
struct TarveUserReq {
  std::string Username;
  std::string Password;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = TarveUserReq;
    return std::make_tuple(F("username", &T::Username), F("password", &T::Password));
  }
};

// Carries the old password beside the new one, which neither ResetPwdParam nor ResetPwdReq does.
struct PasswdParam {
  std::string Username;
  std::string OldPassword;
  std::string NewPassword;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PasswdParam;
    return std::make_tuple(F("username", &T::Username), F("oldPassword", &T::OldPassword), F("newPassword", &T::NewPassword));
  }
};

// Its two keys are those of TarveUserReq, so the JSON of one also fits the other and only the call
// it belongs to tells them apart.
struct ResetPwdParam {
  std::string Username;
  std::string Password;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ResetPwdParam;
    return std::make_tuple(F("username", &T::Username), F("password", &T::Password));
  }
};

// A password reset proven by a verify code (the core's "/tvl/user/pwd/reset").
struct ResetPwdReq {
  std::string Username;
  std::string VerifyCode;
  std::string Password;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ResetPwdReq;
    return std::make_tuple(F("username", &T::Username), F("verifyCode", &T::VerifyCode), F("password", &T::Password));
  }
};

// One way to reset a password: "mobile" or "email", and the contact masked.
struct ResetPwdInfo {
  // Free text as far as the type goes, so code that branches on it needs a path for values other
  // than the two named above.
  std::string ResetWay;
  std::string Info;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ResetPwdInfo;
    return std::make_tuple(F("resetWay", &T::ResetWay), F("info", &T::Info));
  }
};

// Also the optional part of TransferAdminParam, where its keys lie in one object with "newAdmin";
// a key added here must not clash with that one.
struct CheckPwdParam {
  std::string Module;
  std::string Username;
  std::string Password;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = CheckPwdParam;
    return std::make_tuple(F("module", &T::Module), F("username", &T::Username), F("password", &T::Password));
  }
};

struct SearchUserParam {
  std::string Username;
  // A plain bool cannot say "not given": false is the default as well as an explicit no.
  bool Admin = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SearchUserParam;
    return std::make_tuple(F("username", &T::Username), F("admin", &T::Admin));
  }
};

// Has no password or token member; one added here would travel wherever the record is sent.
struct UserInfo {
  std::string Username;
  bool Admin = false;
  std::string Mobile;
  std::string Email;
  // Empty by default, so a user without quotas and a record whose quotas were not filled in look
  // alike.
  std::vector<StorageSpaceQuota> UserStorageQuota;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UserInfo;
    return std::make_tuple(F("username", &T::Username), F("admin", &T::Admin), F("mobile", &T::Mobile), F("email", &T::Email), F("userStorageQuota", &T::UserStorageQuota));
  }
};

struct UserSettings {
  // Starts as false, so a record that nobody filled in does not open registration.
  bool AllowRegister = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UserSettings;
    return std::make_tuple(F("allowRegister", &T::AllowRegister));
  }
};

struct ReservedInfoParam {
  std::string Username;
  std::string Mobile;
  std::string Email;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ReservedInfoParam;
    return std::make_tuple(F("username", &T::Username), F("mobile", &T::Mobile), F("email", &T::Email));
  }
};

// Unlike ReservedInfoParam this names no user; the contacts and the code are all that the receiver
// gets.
struct ReservedInfoVerifyParam {
  std::string Mobile;
  std::string Email;
  std::string VerifyCode;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ReservedInfoVerifyParam;
    return std::make_tuple(F("mobile", &T::Mobile), F("email", &T::Email), F("verifyCode", &T::VerifyCode));
  }
};

struct InitStatus {
  // The initialiser matters: without it a default-initialised local record would hold an
  // indeterminate number, which would then go out in the JSON. The same holds for the other
  // numbers and flags here.
  int64_t Status = 0;
  // Nothing in the type limits this to 0 through 100.
  int64_t Percent = 0;
  std::string Msg;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = InitStatus;
    return std::make_tuple(F("status", &T::Status), F("percent", &T::Percent), F("msg", &T::Msg));
  }
};

struct RepairInfo {
  // With its default of false, an untouched record offers no repair, whatever ExpireAt says.
  bool CanRepair = false;
  int64_t ExpireAt = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RepairInfo;
    return std::make_tuple(F("canRepair", &T::CanRepair), F("expireAt", &T::ExpireAt));
  }
};

// --- Devices ---

struct UserLoginDeviceResp {
  std::string Username;
  int64_t LoginTime = 0;
  std::string LoginIP;
  std::string LoginDevice;
  std::string LoginDeviceName;
  std::string LoginUserAgent;
  bool Primary = false;
  // The alias is a bare int64_t and not an enum, so the compiler accepts any number and a switch
  // over it needs a default branch.
  osconst::DeviceStatus Status = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UserLoginDeviceResp;
    // The address goes out as "loginIp" here but as "ip" in LoginParam, so the two records cannot
    // share JSON.
    return std::make_tuple(F("username", &T::Username), F("loginTime", &T::LoginTime), F("loginIp", &T::LoginIP), F("loginDevice", &T::LoginDevice), F("loginDeviceName", &T::LoginDeviceName), F("loginUserAgent", &T::LoginUserAgent), F("primary", &T::Primary), F("status", &T::Status));
  }
};

struct AuthDeviceParam {
  std::string Username;
  std::string DeviceID;
  std::string DeviceName;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AuthDeviceParam;
    return std::make_tuple(F("username", &T::Username), F("deviceId", &T::DeviceID), F("deviceName", &T::DeviceName));
  }
};

struct UpdateDeviceNameParam {
  UserGroupNamespace UGN;
  std::string DeviceID;
  std::string DeviceName;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UpdateDeviceNameParam;
    return std::make_tuple(F("ugn", &T::UGN), F("deviceId", &T::DeviceID), F("deviceName", &T::DeviceName));
  }
};

// Names the outgoing device as well as the new one, which enables a receiver to notice a request
// that rests on an outdated primary device.
struct ChangePrimaryDeviceParam {
  std::string Username;
  std::string OldDeviceID;
  std::string NewDeviceID;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ChangePrimaryDeviceParam;
    return std::make_tuple(F("username", &T::Username), F("oldDeviceId", &T::OldDeviceID), F("newDeviceId", &T::NewDeviceID));
  }
};

struct UserDeviceParam {
  std::string Username;
  // One request can name several devices. The type also allows an empty list, so a receiver has to
  // handle a request that names none.
  std::vector<std::string> DeviceIDs;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UserDeviceParam;
    return std::make_tuple(F("username", &T::Username), F("deviceIds", &T::DeviceIDs));
  }
};

// --- Spaces, PINs and permissions ---

struct SpacePinCodeParam {
  // The only record here with this member optional; the other PIN records hold it by value. Test
  // it before dereferencing, since an empty optional means that no namespace was given.
  std::optional<UserGroupNamespace> UGN;
  std::string PinCode;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SpacePinCodeParam;
    return std::make_tuple(F("ugn", &T::UGN), F("pinCode", &T::PinCode));
  }
};

struct CheckSpacePinCodeResp {
  // Both flags start as false, so an unfilled answer reports neither existence nor a pass. IfPass
  // alone does not say why a check failed; that takes both flags.
  bool IfExist = false;
  bool IfPass = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = CheckSpacePinCodeResp;
    return std::make_tuple(F("ifExist", &T::IfExist), F("ifPass", &T::IfPass));
  }
};

struct UpdatePinCodeParam {
  UserGroupNamespace UGN;
  std::string OldPinCode;
  std::string NewPinCode;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UpdatePinCodeParam;
    return std::make_tuple(F("ugn", &T::UGN), F("oldPinCode", &T::OldPinCode), F("newPinCode", &T::NewPinCode));
  }
};

// Has a password where UpdatePinCodeParam has the old PIN, so it can be filled in without knowing
// that PIN.
struct ResetPinCodeParam {
  UserGroupNamespace UGN;
  std::string PinCode;
  std::string Password;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ResetPinCodeParam;
    return std::make_tuple(F("ugn", &T::UGN), F("pinCode", &T::PinCode), F("password", &T::Password));
  }
};

struct UserSpaceInfo {
  UserGroupNamespace UGN;
  bool DailySnapshot = false;
  bool HourlySnapshot = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UserSpaceInfo;
    return std::make_tuple(F("ugn", &T::UGN), F("dailySnapshot", &T::DailySnapshot), F("hourlySnapshot", &T::HourlySnapshot));
  }
};

struct UserGroupSpacePerm {
  std::string Username;
  // Eight bits wide and unsigned: assigning 256 stores 0. Streams print a uint8_t as a character,
  // so convert it to int before logging it.
  osconst::VFSPerm Perm = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UserGroupSpacePerm;
    return std::make_tuple(F("username", &T::Username), F("perm", &T::Perm));
  }
};

struct ResourcePermission {
  // The member bears the name of its own type, so the type is written with its namespace; the bare
  // name would mean two things within the struct.
  osconst::ResourceModule ResourceModule;
  std::string ResourceName;
  osconst::ResourceStrategy Strategy = 0;
  // The type lets both lists be filled at once and does not itself say which one counts.
  std::vector<std::string> Blacklist;
  std::vector<std::string> Whitelist;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ResourcePermission;
    return std::make_tuple(F("resourceModule", &T::ResourceModule), F("resourceName", &T::ResourceName), F("strategy", &T::Strategy), F("blacklist", &T::Blacklist), F("whitelist", &T::Whitelist));
  }
};

// --- Registry messages ---

struct EmailRequest {
  std::string Recipient;
  std::string Subject;
  std::string ContentType;
  std::string Content;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = EmailRequest;
    return std::make_tuple(F("recipient", &T::Recipient), F("subject", &T::Subject), F("contentType", &T::ContentType), F("content", &T::Content));
  }
};

// A hand-over of the caller's login to a new device: the event at the registry, the
// AES key the new device chose (standard Base64), the new device and the region of
// the registry that carries the event ("" the appliance's own).
struct AuthorizationEventParam {
  std::string EventID;
  // Text, not key bytes: it must be decoded before use. AES takes keys of 16, 24 or 32 bytes, and
  // 32 bytes make 44 Base64 characters with padding; the record checks neither the text nor the
  // length.
  std::string Key;
  std::string DeviceID;
  std::string DeviceName;
  std::string Region;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AuthorizationEventParam;
    return std::make_tuple(F("eventId", &T::EventID), F("key", &T::Key), F("deviceId", &T::DeviceID),
                           F("deviceName", &T::DeviceName), F("region", &T::Region));
  }
};

struct AuthorizationResult {
  std::string Username;
  std::string Token;
  // A list, since one appliance may be reachable at several addresses; it may also be empty, so
  // check before taking the first.
  std::vector<std::string> IPs;
  std::string UUID;
  std::string Region;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AuthorizationResult;
    // "IPs" keeps its capitals while "uuid" is all lower case, so the keys cannot be derived from
    // the member names by one rule.
    return std::make_tuple(F("username", &T::Username), F("token", &T::Token), F("IPs", &T::IPs), F("uuid", &T::UUID), F("region", &T::Region));
  }
};

// Shares the "eventId" key with AuthorizationEventParam. The encrypted part is a single string, so
// a change to what it contains does not show in these fields.
struct SendAuthorizationToRegistry {
  std::string EventID;
  std::string EncryptedInfo;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SendAuthorizationToRegistry;
    return std::make_tuple(F("eventId", &T::EventID), F("encryptedInfo", &T::EncryptedInfo));
  }
};

// Hands the administrator role to another user after a password check; the check's
// keys sit at the top level and are absent when there is none.
struct TransferAdminParam {
  // Empty means that the request brought no password check, so a receiver has to test it before
  // reading the user name or password.
  std::optional<CheckPwdParam> Check;
  std::string NewAdmin;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    // Check is listed without a key of its own, so a full request has "module", "username",
    // "password" and "newAdmin" side by side in one object.
    return std::make_tuple(EO(&TransferAdminParam::Check), F("newAdmin", &TransferAdminParam::NewAdmin));
  }
};

// A text message that the registry sends; the signature name is not serialised.
struct SmsRequest {
  std::string Mobile;
  std::string VerifyCode;
  std::string TemplateCode;
  std::string Content;
  // Missing from the list below, so it does not survive a trip through JSON: a record built from
  // JSON has it empty, and the sending side must set it itself.
  std::string SignName;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmsRequest;
    return std::make_tuple(F("mobile", &T::Mobile), O("verifyCode", &T::VerifyCode),
                           O("templateCode", &T::TemplateCode), O("content", &T::Content));
  }
};

}  // namespace tvl::osentity
