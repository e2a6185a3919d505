/*
 * Takes a camera record from JSON to a stored row and back. BuildCameraConfig names and checks a
 * decoded record, attaches plugin objects and has them assembled; SaveCameraConfig then writes its
 * JSON with the stream address encrypted. The getters decrypt the address and decode the JSON
 * again. The owner triple is not part of that JSON, so it must be set before building or saving
 * and again after reading.
 */
#include "core/modules/tvlcore/internal/application/nvr/nvrconfig/config.h"

#include "common/appcred/appcred.h"
#include "common/random/random.h"
#include "common/sutils/crypto.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::nvrconfig {
namespace {

using namespace nvrplugins;

// Marks an encrypted address. OpenRecord passes text without it through unchanged, so a row
// holding a plain address can still be read.
constexpr std::string_view kSealedPrefix = "enc:";
constexpr char kAddressKey[] = "rtspUrl";

template <class S>
void PutList(nlohmann::json& j, std::string_view key, const std::vector<S>& list) {
  // An empty list leaves its key out, and GetList reads a missing key as an empty list, so the two
  // forms match.
  if (list.empty()) return;
  auto arr = nlohmann::json::array();
  for (const auto& s : list) arr.push_back(s);
  j[std::string(key)] = std::move(arr);
}

template <class S>
void GetList(const nlohmann::json& j, std::string_view key, std::vector<S>& list) {
  // Cleared first, so that entries already in the target do not survive a missing key.
  list.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  list = it->template get<std::vector<S>>();
}

osentity::UserGroupNamespace Triple(std::string_view u, std::string_view g, std::string_view ns) {
  return {std::string(u), std::string(g), std::string(ns)};
}

// Validates and assembles the named entries of one list; an empty one gets a nameless
// entry that does nothing.
template <class S>
Status AssembleList(std::vector<S>& list) {
  // The placeholder makes the list non-empty, so assembling the same record again adds no second
  // one. Its empty name is what the loops here and the stage start skip.
  if (list.empty()) {
    S s;
    s.Plugin = std::make_shared<BlackHolePlugin>();
    list.push_back(std::move(s));
    return {};
  }
  for (auto& s : list) {
    if (s.Name.empty()) continue;
    if (!s.Plugin) return Err(std::string(kErrMedia));
    auto* a = s.Assembler();
    if (a == nullptr) return Err(std::string(kErrAssemble));
    if (auto st = a->Assemble(s.Config); !st) return st;
  }
  return {};
}

// Entries of a kind that has no plugin: a named one is refused.
template <class S>
Status NoPlugins(const std::vector<S>& list) {
  // Nameless entries pass, so a record that already holds the placeholder can be built again.
  for (const auto& s : list)
    if (!s.Name.empty()) return Err(std::string(kErrType));
  return {};
}

template <class S, class P>
Status OnePlugin(std::vector<S>& list, std::string_view name) {
  for (auto& s : list) {
    if (s.Name.empty()) continue;
    if (s.Name != name) return Err(std::string(kErrType));
    // Each entry gets a plugin object of its own, so two entries of one list do not share one.
    s.Plugin = std::make_shared<P>();
  }
  return {};
}

// Tells only whether the row exists; the value read is thrown away. A store failure comes back as
// an error and not as "false".
Result<bool> Stored(const osentity::UserGroupNamespace& ugn, std::string_view name) {
  nlohmann::json out;
  return kv::GetSysKV(kAppCode, KeyType(ugn), name, &out);
}

// Walks receiverConfig, then the settings of the same name inside it, then rtspUrl. Null when a
// level is missing or of another kind. The pointer leads into j, so it is valid only while j lives
// and keeps its structure.
nlohmann::json* AddressOf(nlohmann::json& j) {
  auto r = j.find("receiverConfig");
  if (r == j.end() || !r->is_object()) return nullptr;
  auto s = r->find("receiverConfig");
  if (s == r->end() || !s->is_object()) return nullptr;
  auto a = s->find(kAddressKey);
  if (a == s->end() || !a->is_string()) return nullptr;
  return &*a;
}

}  // namespace

void to_json(nlohmann::json& j, const CameraConfig& c) {
  j = nlohmann::json::object();
  j["cameraName"] = c.CameraName;
  j["receiverConfig"] = c.ReceiverConfig;
  // The detector key is plural while the other list keys are singular. Reading uses the same
  // spellings, and a changed key would make stored lists come back empty without an error.
  PutList(j, "detectorConfigs", c.DetectorConfig);
  PutList(j, "recorderConfig", c.RecorderConfig);
  PutList(j, "viewerConfig", c.ViewerConfig);
  PutList(j, "storageConfig", c.StorageConfig);
  PutList(j, "notifierConfig", c.NotifierConfig);
}

void from_json(const nlohmann::json& j, CameraConfig& c) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "camera record must be an object", &j);
  c.CameraName.clear();
  if (auto it = j.find("cameraName"); it != j.end() && !it->is_null()) c.CameraName = it->get<std::string>();
  c.ReceiverConfig = {};
  if (auto it = j.find("receiverConfig"); it != j.end()) c.ReceiverConfig = it->get<ReceiverConfig>();
  GetList(j, "detectorConfigs", c.DetectorConfig);
  GetList(j, "recorderConfig", c.RecorderConfig);
  GetList(j, "viewerConfig", c.ViewerConfig);
  GetList(j, "storageConfig", c.StorageConfig);
  GetList(j, "notifierConfig", c.NotifierConfig);
}

Result<CameraConfig> ParseCameraConfig(std::string_view text) {
  // With exceptions switched off, bad syntax gives a discarded value. Values of the wrong type
  // still throw while decoding, which is why the try block follows.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err(std::string("invalid JSON"));
  try {
    return j.get<CameraConfig>();
  } catch (const std::exception& e) {
    return Err(std::string("invalid JSON: ") + e.what());
  }
}

// An empty name passes. BuildCameraConfig replaces it before this check, and the removal of
// recordings tests for it separately.
bool ValidCameraName(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('"') == std::string_view::npos;
}

std::string KeyType(const osentity::UserGroupNamespace& ugn) {
  // Owner ann and namespace main give "nvr-ann-main".
  return std::string(kKeyTypePrefix) + ugn.Owner() + "-" + ugn.Namespace;
}

Status BuildCameraConfig(CameraConfig& c, bool update) {
  if (c.CameraName.empty()) {
    // Repeats until a UUID is free in this space; a store error ends the loop, so a failing store
    // cannot keep it running.
    for (;;) {
      std::string name = random::NewUUID();
      auto taken = Stored(c.UGN, name);
      if (!taken) return Err(taken.error());
      if (!*taken) {
        c.CameraName = std::move(name);
        break;
      }
    }
  } else if (!update) {
    // Only for new records: an update expects its row to exist and would be refused here.
    auto taken = Stored(c.UGN, c.CameraName);
    if (!taken) return Err(taken.error());
    if (*taken) return Err(std::string(kErrNameTaken));
  }
  // Placed after the naming step, so given and generated names pass the same check.
  if (!ValidCameraName(c.CameraName)) return Err(std::string(kErrBadName));

  // The receiver is mandatory and has one accepted kind, unlike the lists below, which may be
  // empty.
  if (c.ReceiverConfig.Name != kPluginRtspReceiver) return Err(std::string(kErrType));
  c.ReceiverConfig.Plugin = std::make_shared<ReceiverRtspPlugin>();
  if (auto s = NoPlugins(c.DetectorConfig); !s) return s;
  if (auto s = NoPlugins(c.RecorderConfig); !s) return s;
  if (auto s = OnePlugin<ViewerConfig, HDMIViewerPlugin>(c.ViewerConfig, kPluginViewHDMI); !s) return s;
  if (auto s = OnePlugin<StorageConfig, StorageTarvellePlugin>(c.StorageConfig, kPluginStorage); !s) return s;
  if (auto s = NoPlugins(c.NotifierConfig); !s) return s;

  // Plugins must be attached by now, because assembly answers a missing one with the media error.
  if (auto s = assembly(c); !s) return s;
  // The caller of an update saves the record itself.
  if (update) return {};
  return SaveCameraConfig(c);
}

Status SaveCameraConfig(const CameraConfig& c) {
  // Works on a JSON copy, so c keeps its plain address and can be started right after saving.
  auto sealed = SealRecord(nlohmann::json(c));
  if (!sealed) return Err(sealed.error());
  return kv::PutSysKVJson(kAppCode, KeyType(c.UGN), c.CameraName, *sealed);
}

// Works in place and stops at the first error, so after a failure c may be partly assembled and
// should not be started.
Status assembly(CameraConfig& c) {
  if (!c.ReceiverConfig.Plugin) return Err(std::string(kErrMedia));
  auto* a = c.ReceiverConfig.Assembler();
  if (a == nullptr) return Err(std::string(kErrAssemble));
  if (auto s = a->Assemble(c.ReceiverConfig.Config); !s) return s;
  if (auto s = AssembleList(c.DetectorConfig); !s) return s;
  if (auto s = AssembleList(c.RecorderConfig); !s) return s;
  if (auto s = AssembleList(c.ViewerConfig); !s) return s;
  if (auto s = AssembleList(c.StorageConfig); !s) return s;
  return AssembleList(c.NotifierConfig);
}

Result<nlohmann::json> SealRecord(nlohmann::json j) {
  auto* addr = AddressOf(j);
  // A record without an address has nothing to encrypt and is stored as it is.
  if (addr == nullptr) return j;
  auto key = appcred::DeviceKey();
  // Without the device key the save fails; the address is not written in plain form instead.
  if (!key) return Err(key.error());
  // The encrypted bytes are hex encoded before they go into the record, because JSON strings must
  // be valid UTF-8.
  auto sealed = sutils::AESEncrypt(addr->get<std::string>(), *key);
  if (!sealed) return Err(sealed.error());
  *addr = std::string(kSealedPrefix) + sutils::HexEncode(*sealed);
  return j;
}

nlohmann::json OpenRecord(nlohmann::json j) {
  auto* addr = AddressOf(j);
  if (addr == nullptr) return j;
  const std::string text = addr->get<std::string>();
  if (!text.starts_with(kSealedPrefix)) return j;
  auto key = appcred::DeviceKey();
  auto bytes = sutils::HexDecode(std::string_view(text).substr(kSealedPrefix.size()));
  // There is no error result here: without a key, with bad hex or after a failed decryption the
  // record comes back with its address still sealed, and the other settings stay readable.
  if (!key || !bytes) return j;
  auto plain = sutils::AESDecrypt(*bytes, *key);
  if (!plain) {
    log::Errorf("摄像头地址无法解密: {}", plain.error().msg);
    return j;
  }
  *addr = *plain;
  return j;
}

Result<CameraConfig> GetCameraConfig(std::string_view username, std::string_view groupname, std::string_view ns,
                                     std::string_view name) {
  const auto ugn = Triple(username, groupname, ns);
  auto j = kv::GetSysKVJson(kAppCode, KeyType(ugn), name);
  // A failed read and a missing row give the same answer, as does a row that does not decode.
  if (!j) return Err(std::string(kErrNotStored));
  try {
    return OpenRecord(std::move(*j)).get<CameraConfig>();
  } catch (const std::exception&) {
    return Err(std::string(kErrNotStored));
  }
}

std::pair<std::vector<CameraConfig>, Status> GetAllCameraConfig(std::string_view username,
                                                                std::string_view groupname, std::string_view ns) {
  const auto ugn = Triple(username, groupname, ns);
  std::vector<CameraConfig> out;
  auto rows = kv::GetSysAllKV(kAppCode, KeyType(ugn));
  // A store error and an empty space look the same to the caller.
  if (!rows || rows->empty()) return {std::move(out), Err(std::string(kErrNotStored))};
  for (const auto& row : *rows) {
    if (!row.Value) continue;
    auto j = nlohmann::json::parse(*row.Value, nullptr, false);
    if (j.is_discarded()) continue;
    // The try covers a single row, so one that does not decode cannot hide the rest of the list.
    try {
      out.push_back(OpenRecord(std::move(j)).get<CameraConfig>());
    } catch (const std::exception&) {
    }
  }
  return {std::move(out), Status{}};
}

Status DeleteCameraConfig(std::string_view username, std::string_view groupname, std::string_view ns,
                          std::string_view name) {
  // Uses the same key type as SaveCameraConfig, so the triple must be the one the record was saved
  // under.
  return kv::DeleteSysKV(kAppCode, KeyType(Triple(username, groupname, ns)), name);
}

}  // namespace tvl::core::nvrconfig
