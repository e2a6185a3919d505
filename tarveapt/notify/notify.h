// Progress records and user notices of the update tool.
//
// Each message goes to the OS service ("/os/notify/publish/to/all", which pushes it to
// every user's clients) and to the tool's own websocket clients, but only while the OS
// service's port accepts connections: a message published while it is down is dropped
// silently, for both. Nothing is reported to the caller; the caller waits for one port
// probe (at most 1 s) and one POST. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/notify.h"

namespace tvl::kup::notify {

inline constexpr std::string_view kPublishToAllPath = "/os/notify/publish/to/all";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusSuccess = "success";

// The progress record of a task (payload of "server_progress_update").
struct Progress {
  std::string ID;
  std::string TaskType;
  std::string TaskTitle;
  int64_t Start = 0;
  int64_t Total = 0;
  int64_t Current = 0;
  std::string Percent;
  std::string ProcessDesc;
  int64_t Remain = 0;
  std::string Rate;
  int64_t Cost = 0;
  nlohmann::json Extra;  // null
  std::string Status;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = Progress;
    return std::make_tuple(F("id", &T::ID), F("taskType", &T::TaskType), F("taskTitle", &T::TaskTitle),
                           F("start", &T::Start), F("total", &T::Total), F("current", &T::Current),
                           F("percent", &T::Percent), F("processDesc", &T::ProcessDesc), F("remain", &T::Remain),
                           F("rate", &T::Rate), F("cost", &T::Cost), F("extra", &T::Extra), F("status", &T::Status));
  }
};
using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// True when a TCP connection to host:port opens within `limit` (closed at once).
bool checkPortListening(const std::string& host, int port, std::chrono::milliseconds limit);

// "server_progress_update" with the record, not persisted.
void PublishProgressToAll(Progress p);
// "server_notice" with the notice and the persist flag.
void PublishNotifyToAll(const osentity::NotifyData& data, bool persist);

// A notice of the update tool: a fresh UUID, source "system", type "normal", the texts.
osentity::NotifyData NewNotice(std::string title, std::string content, std::string biz_func = "");

}  // namespace tvl::kup::notify
