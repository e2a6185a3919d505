// Push notifications, user notices, mini-app descriptions and app subscriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::osconst {
using NoticeType = std::string;  // the notice level; the system sends "normal"
using TaskLevel = int64_t;       // 1 high, 2 middle, any other low
}  // namespace tvl::osconst

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// Event names of pushed messages.
inline constexpr std::string_view kEventServerNotice = "server_notice";
// This and the other event names are matched as text by whoever receives the message, so a changed
// spelling is a changed protocol.
inline constexpr std::string_view kEventServerProgressUpdate = "server_progress_update";
inline constexpr std::string_view kEventServerBusinessOperation = "server_business_operation";
inline constexpr std::string_view kEventServerMetaStatus = "server_meta_status";
inline constexpr std::string_view kEventServerSyncSpaceChange = "server_sync_space_change";
inline constexpr std::string_view kEventServerDevEvent = "server_dev_event";
inline constexpr std::string_view kEventServerExtStorageEvent = "server_ext_storage_event";
inline constexpr std::string_view kEventServerNetCounter = "server_net_counter";
inline constexpr std::string_view kEventServerHdmiPlayProgress = "server_hdmi_play_progress";
inline constexpr std::string_view kEventServerPowerSaveChange = "server_power_save_change";

// Notice status, sources and level.
inline constexpr std::string_view kNoticeStatusUnread = "unread";
inline constexpr std::string_view kNoticeSourceSystem = "system";
inline constexpr std::string_view kNoticeSourceStorage = "storagemana";
// A value for NotifyData::Type, whereas the two constants before it are values for
// NotifyData::Source.
inline constexpr std::string_view kNoticeTypeNormal = "normal";

// One pushed message.
struct CommonNotify {
  std::string EventName;
  // A default-constructed json is null, so a message whose payload was never assigned carries null
  // rather than an empty object.
  nlohmann::json Payload;
  bool Persist = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = CommonNotify;
    // Pairs each JSON key with its member. A new member has to be added here too, or it stays out
    // of the JSON form.
    return std::make_tuple(F("eventName", &T::EventName), F("payload", &T::Payload), O("persist", &T::Persist));
  }
};

// A user notice, the payload of "server_notice".
struct NotifyData {
  // Travels under the key "id". Init() keeps a value that is already there, so a sender may choose
  // its own id before calling it.
  std::string UUID;
  // Zero means not set: Init() replaces it with the current wall-clock time and leaves any other
  // value alone.
  int64_t SendTime = 0;  // ms
  // Init() overwrites this unconditionally, unlike the id and the time. Calling it on a stored
  // notice would turn that notice back to "unread".
  std::string Status;
  // Neither this nor BizArgs is looked at by Validate(), so a notice without them is still
  // accepted.
  std::string BizFunc;
  std::string BizArgs;
  std::string Source;
  // Plain text, not an enumeration: Validate() asks only that it is not empty and accepts any
  // word.
  osconst::NoticeType Type;
  std::string Title;
  std::string Content;

  // Fills a missing id (random UUID) and send time (now, ms), and marks it "unread".
  NotifyData& Init();
  // None when Source, Type, Title and Content are all set; otherwise an i18n error with
  // code "A00500" and key "error.common.param_err".
  tvl::Status Validate() const;

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = NotifyData;
    return std::make_tuple(F("id", &T::UUID), F("sendTime", &T::SendTime), F("status", &T::Status),
                           F("bizFunc", &T::BizFunc), F("bizArgs", &T::BizArgs), F("source", &T::Source),
                           F("type", &T::Type), F("title", &T::Title), F("content", &T::Content));
  }
};

// A notice id with a status, enough to refer to a notice without its content. ID corresponds to
// NotifyData::UUID; both use the key "id".
struct NotifyDataStatus {
  std::string ID;
  std::string Status;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("id", &NotifyDataStatus::ID), F("status", &NotifyDataStatus::Status));
  }
};

// The answer to a long operation; Response is a reply envelope {"code","data","msg"}.
struct BusinessOpResult {
  std::string Method;
  std::string RequestID;
  // Held as raw JSON so that one record type can carry the reply of any method, whatever the shape
  // of its "data".
  nlohmann::json Response;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = BusinessOpResult;
    return std::make_tuple(F("method", &T::Method), F("requestId", &T::RequestID), F("response", &T::Response));
  }
};

struct AppContainer {
  std::string AppImage;
  // Defaults to false, so a record that is built without naming it does not ask for privileges.
  bool Privileged = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("appImage", &AppContainer::AppImage), F("privileged", &AppContainer::Privileged));
  }
};

// An installed mini app.
struct AppInfo {
  std::string AppCode;
  std::string AppName;
  bool IsPreset = false;
  std::string AppDSN;
  // Test has_value() before reading the image or the privilege flag. The key lacks the "Info" that
  // the member name carries.
  std::optional<AppContainer> AppContainerInfo;  // "appContainer", absent for a plain app
  std::string AppAddr;
  std::string AppStartCmd;
  std::string HealthCheckURL;
  std::string AppDesc;
  std::string AppVer;
  std::string VerDesc;
  // Elements use the triple's own JSON form, which omits empty parts: a space without a group has
  // no "groupname" key.
  std::vector<UserGroupNamespace> UGNList;
  // A stored flag, not computed here: changing AppVer or LatestVersion does not update it, so
  // whoever fills the record must keep the three in step.
  bool NeedUpdate = false;
  std::string LatestVersion;

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AppInfo;
    // Keys do not follow one spelling rule: "appDSN" keeps its capitals while HealthCheckURL
    // becomes "healthCheckUrl". Copy them exactly when writing the other end.
    return std::make_tuple(F("appCode", &T::AppCode), F("appName", &T::AppName), F("isPreset", &T::IsPreset),
                           O("appDSN", &T::AppDSN), O("appContainer", &T::AppContainerInfo),
                           O("appAddr", &T::AppAddr), O("appStartCmd", &T::AppStartCmd),
                           O("healthCheckUrl", &T::HealthCheckURL), F("appDesc", &T::AppDesc),
                           F("appVer", &T::AppVer), F("verDesc", &T::VerDesc), O("ugnList", &T::UGNList),
                           F("needUpdate", &T::NeedUpdate), F("latestVersion", &T::LatestVersion));
  }
};

// An app's subscription to file events.
struct AppEventInfo {
  std::string AppCode;
  std::string EventCode;
  int64_t EventType = 0;
  std::string MediaType;
  std::vector<std::string> FollowDirs;
  // The serialised form of the exclusions; ExcludeExtSet is derived from it and does not follow
  // later changes.
  std::vector<std::string> ExcludeExts;
  std::string Description;
  int64_t Priority = 0;  // 1 high, 2 middle, any other low
  // Empty after decoding until BuildExcludeExtSet() runs, so a lookup before that finds no
  // exclusion. Each build replaces the old content and drops duplicates: {"tmp", "log", "tmp"}
  // gives two entries. Matching is exact, so "TMP" and "tmp" differ.
  std::set<std::string> ExcludeExtSet;  // not serialised; see BuildExcludeExtSet

  // Fills ExcludeExtSet from ExcludeExts.
  void BuildExcludeExtSet() { ExcludeExtSet = {ExcludeExts.begin(), ExcludeExts.end()}; }

  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AppEventInfo;
    // ExcludeExtSet is left out on purpose, since it can be rebuilt from "excludeExts".
    return std::make_tuple(F("appCode", &T::AppCode), F("eventCode", &T::EventCode), F("eventType", &T::EventType),
                           F("mediaType", &T::MediaType), F("followDirs", &T::FollowDirs),
                           F("excludeExts", &T::ExcludeExts), F("description", &T::Description),
                           F("priority", &T::Priority));
  }
};

// A subscription together with a user's own directories. These stay apart from the inherited
// FollowDirs, so the two lists can be told from each other. BuildExcludeExtSet() is inherited and
// needed here as well.
struct UserAppEventInfo : AppEventInfo {
  std::vector<std::string> UserFollowDirs;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    // The base entry brings in the AppEventInfo fields, so a field added there needs no second
    // listing here.
    return std::make_tuple(E<AppEventInfo>(), F("userFollowDirs", &UserAppEventInfo::UserFollowDirs));
  }
};

// Only the directory part of UserAppEventInfo, under the same three keys, without event, media
// type or priority.
struct UserAppEventConfig {
  std::string AppCode;
  std::vector<std::string> FollowDirs;
  std::vector<std::string> UserFollowDirs;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = UserAppEventConfig;
    return std::make_tuple(F("appCode", &T::AppCode), F("followDirs", &T::FollowDirs),
                           F("userFollowDirs", &T::UserFollowDirs));
  }
};

// One item of an app's event registration.
struct PreferOptions {
  std::string MediaType;
  // Its key is "fileEventType", whereas AppEventInfo uses "eventType", so the JSON of one cannot
  // simply be read as the other.
  int64_t FileEventType = 0;
  std::vector<std::string> FollowDirs;
  std::vector<std::string> ExcludeExts;
  std::string Description;
  // The default 0 is neither 1 (high) nor 2 (middle), so an item that sets no priority ranks as
  // low.
  osconst::TaskLevel Priority = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PreferOptions;
    return std::make_tuple(F("mediaType", &T::MediaType), F("fileEventType", &T::FileEventType),
                           F("followDirs", &T::FollowDirs), F("excludeExts", &T::ExcludeExts),
                           F("description", &T::Description), F("priority", &T::Priority));
  }
};

// Ties a robot to the app it belongs to; MessageHandler has the same robot fields without the app.
struct AppMessageRobotInfo {
  std::string AppCode;
  std::string RobotCode;
  std::string RobotDesc;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AppMessageRobotInfo;
    return std::make_tuple(F("appCode", &T::AppCode), F("robotCode", &T::RobotCode), F("robotDesc", &T::RobotDesc));
  }
};

struct MessageHandler {
  std::string RobotCode;
  std::string RobotDesc;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("robotCode", &MessageHandler::RobotCode), F("robotDesc", &MessageHandler::RobotDesc));
  }
};

// Takes several app codes but a single robot code.
struct GetMessageRobotParam {
  std::vector<std::string> AppCodes;
  std::string RobotCode;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("appCodes", &GetMessageRobotParam::AppCodes),
                           F("robotCode", &GetMessageRobotParam::RobotCode));
  }
};

}  // namespace tvl::osentity
