// Records that cross handler boundaries inside the OS service.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <string>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice {

using RawActionType = int;        // values: the file layer's
using WatchChangeType = uint8_t;  // values: the file layer's
using SyncChangeType = uint8_t;
using RDBType = std::string;      // the answer of RDBService's type
using TaskLevel = int;            // priority of app-event delivery

// One file-system change on its way from the kernel monitor into the metadata
// tables.
struct RawFileEvent {
  uint32_t fsDev = 0;
  osentity::UserGroupNamespace ugn;
  std::string poolName;
  uint64_t rootIno = 0;
  uint64_t inode = 0;
  uint8_t fileType = 0;
  uint64_t srcParentIno = 0;  // left out when 0
  std::string srcName;        // left out when empty
  std::string srcFullPath;    // left out when empty
  uint64_t parentIno = 0;     // left out when 0
  std::string name;           // left out when empty
  std::string fullPath;       // left out when empty
  RawActionType action = 0;
  uint8_t sendTimes = 0;      // delivery counter

  // Compact JSON, keys in field order, "<", ">" and "&" as they are.
  std::string ToJSON() const {
    nlohmann::ordered_json j;
    j["fsDev"] = fsDev;
    j["ugn"] = nlohmann::ordered_json::parse(nlohmann::json(ugn).dump());
    j["poolName"] = poolName;
    j["rootIno"] = rootIno;
    j["inode"] = inode;
    j["fileType"] = fileType;
    if (srcParentIno != 0) j["srcParentIno"] = srcParentIno;
    if (!srcName.empty()) j["srcName"] = srcName;
    if (!srcFullPath.empty()) j["srcFullPath"] = srcFullPath;
    if (parentIno != 0) j["parentIno"] = parentIno;
    if (!name.empty()) j["name"] = name;
    if (!fullPath.empty()) j["fullPath"] = fullPath;
    j["action"] = action;
    j["sendTimes"] = sendTimes;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // Fills the record from JSON bytes; absent keys keep their zero values. A
  // malformed text or a key of the wrong type is an error and leaves the record
  // unchanged.
  Status FromJSON(std::string_view data) {
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Err("RawFileEvent: malformed JSON");
    RawFileEvent e;
    try {
      auto get = [&](const char* k, auto& out) {
        auto it = j.find(k);
        if (it == j.end() || it->is_null()) return;
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_integral_v<T>) {
          // Numbers must fit the field: no silent truncation of 300 into 8 bits.
          if (!it->is_number_integer()) throw std::invalid_argument(std::string(k) + " is not an integer");
          if constexpr (std::is_unsigned_v<T>) {
            if (!it->is_number_unsigned() || it->template get<uint64_t>() > std::numeric_limits<T>::max())
              throw std::out_of_range(std::string(k) + " out of range");
          } else {
            int64_t v = it->template get<int64_t>();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
              throw std::out_of_range(std::string(k) + " out of range");
          }
        }
        it->get_to(out);
      };
      get("fsDev", e.fsDev);
      get("ugn", e.ugn);
      get("poolName", e.poolName);
      get("rootIno", e.rootIno);
      get("inode", e.inode);
      get("fileType", e.fileType);
      get("srcParentIno", e.srcParentIno);
      get("srcName", e.srcName);
      get("srcFullPath", e.srcFullPath);
      get("parentIno", e.parentIno);
      get("name", e.name);
      get("fullPath", e.fullPath);
      get("action", e.action);
      get("sendTimes", e.sendTimes);
    } catch (const std::exception& ex) {
      return Err(std::string("RawFileEvent: ") + ex.what());
    }
    *this = std::move(e);
    return Ok();
  }
};

// A change under a watched directory.
struct DirWatchEvent {
  osentity::UserGroupNamespace ugn;
  std::string poolName;
  std::string watchDir;
  uint8_t fileType = 0;
  WatchChangeType changeType = 0;
  uint64_t inode = 0;
  std::string srcFullPath;  // left out when empty
  std::string fullPath;
};

inline void to_json(nlohmann::json& j, const DirWatchEvent& v) {
  j = {{"ugn", v.ugn},           {"poolName", v.poolName}, {"watchDir", v.watchDir}, {"fileType", v.fileType},
       {"changeType", v.changeType}, {"inode", v.inode},       {"fullPath", v.fullPath}};
  if (!v.srcFullPath.empty()) j["srcFullPath"] = v.srcFullPath;
}
inline void from_json(const nlohmann::json& j, DirWatchEvent& v) {
  v.ugn = j.value("ugn", osentity::UserGroupNamespace{});
  v.poolName = j.value("poolName", "");
  v.watchDir = j.value("watchDir", "");
  v.fileType = j.value("fileType", uint8_t{0});
  v.changeType = j.value("changeType", WatchChangeType{0});
  v.inode = j.value("inode", uint64_t{0});
  v.srcFullPath = j.value("srcFullPath", "");
  v.fullPath = j.value("fullPath", "");
}

// The reference to an app event that a spread consumer delivers.
struct SpreadPipeStruct {
  osentity::UserGroupNamespace ugn;
  uint64_t spreadEventId = 0;
};
inline void to_json(nlohmann::json& j, const SpreadPipeStruct& v) {
  j = {{"ugn", v.ugn}, {"spreadEventId", v.spreadEventId}};
}
inline void from_json(const nlohmann::json& j, SpreadPipeStruct& v) {
  v.ugn = j.value("ugn", osentity::UserGroupNamespace{});
  v.spreadEventId = j.value("spreadEventId", uint64_t{0});
}

}  // namespace tvl::osservice
