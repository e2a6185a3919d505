/*
 * Answers queries about the device, such as its addresses, disks, mode, serial and UUID, and can
 * power it off. The handlers are free functions that keep no state between requests: each reads
 * its source, then wraps the value or an error message in the JSON envelope. Shutdown and the
 * readiness request run on background tasks, the first so that the answer goes out before the
 * machine stops, the second so that a slow service cannot hold the handler.
 */
#include "tarveapt/handler/system.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/concurrent/plain_log.h"
#include "common/concurrent/safe_go.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "tarveapt/osutils/probes.h"
#include "tarveapt/secret/secret.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/utils/files.h"
#include "tarveapt/utils/settings.h"

namespace tvl::kup::handler {

namespace {
void Reply(web::Context& c, const restjson::Response<>& r) { c.JSON(200, nlohmann::json(r)); }
template <class T>
void ReplyOk(web::Context& c, T data) {
  c.JSON(200, nlohmann::json(restjson::OkResJson(std::move(data))));
}
}  // namespace

void ShutdownSystem(web::Context& c) {
  concurrent::PlainPrint("========KUP执行设备关机========");
  // The answer below is sent without waiting for this task, so a failed shutdown shows up only in
  // the log.
  concurrent::SafeGo([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto st = sutils::RunCmd(sutils::Cmd("shutdown", {"-h", "now"})); !st) {
      concurrent::PlainPrintf("shutdown err:{}", st.error().Text());
    }
  });
  Reply(c, restjson::OkResJson());
}

void GetNetworkInfo(web::Context& c) {
  auto recs = osutils::WiredAddresses();
  nlohmann::json data = nullptr;
  if (!recs.empty()) {
    data = nlohmann::json::array();
    for (const auto& r : recs) {
      nlohmann::json j = r;
      // Both keys are set after the conversion, so they are present in each record and null
      // whatever the record held.
      j["dns"] = nullptr;
      j["ipv6"] = nullptr;
      data.push_back(std::move(j));
    }
  }
  c.JSON(200, {{"code", codes::kSuccess}, {"data", data}, {"msg", "ok"}});
}

void GetDiskInfo(web::Context& c) {
  auto info = osutils::ListDisks();
  if (!info) {
    Reply(c, restjson::ErrorResJsonWithMsg(kMsgGetFail));
    return;
  }
  ReplyOk(c, nlohmann::json(*info));
}

void GetTarvelleMode(web::Context& c) {
  auto mode = osentity::GetSystemModeStrict();
  if (!mode) {
    Reply(c, restjson::ErrorResJsonWithMsg(mode.error().Text()));
    return;
  }
  ReplyOk(c, int64_t(*mode));
}

void IsTarvelleReady(web::Context& c) {
  // Shared with the task, because the handler may time out and return while the request is still
  // running; a promise on the stack would be gone when the task sets it.
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> status = result->get_future();
  concurrent::SafeGo([result] {
    tarvehttp::Request req;
    req.method = "HEAD";
    req.url = utils::OsServiceAddress().BaseURL() + std::string(kReadyPath);
    auto res = tarvehttp::ApiClient().Do(req);
    // A value after the handler has answered goes nowhere.
    result->set_value(res ? res->status : 500);
  });
  int code = 500;
  // A reply of 204 after 0.3 s is passed on as 204; one that takes 2 s leaves the 500. Returning
  // early is possible because a future obtained from a promise, unlike one from std::async, does
  // not block when destroyed.
  if (status.wait_for(std::chrono::seconds(1)) == std::future_status::ready) code = status.get();
  c.Empty(code);
}

void GetSN(web::Context& c) {
  auto mode = osentity::GetSystemModeStrict();
  if (!mode) {
    Reply(c, restjson::ErrorResJsonWithMsg(mode.error().Text()));
    return;
  }
  // Checked before the file, so in other modes the answer does not reveal whether a serial exists.
  if (*mode != osconst::kModeFactory && *mode != osconst::kModeAssembly) {
    Reply(c, restjson::ErrorResJsonWithMsg(kMsgSystemModeErr));
    return;
  }
  std::string path = sutils::RootPath(osentity::kSerialNumberFile);
  if (!utils::FileExists(path)) {
    Reply(c, restjson::ErrorResJsonWithMsg(kMsgSnNotExist));
    return;
  }
  // A file that exists but cannot be read still answers success, with an empty serial.
  auto text = sutils::ReadFile(path);
  ReplyOk(c, text ? std::string(sutils::TrimSpace(*text)) : std::string());
}

// A missing entry is an error, while an entry that exists but cannot be read answers success with
// an empty string.
void GetUUID(web::Context& c) {
  if (!secret::EntryExists(secret::kUUIDEntry)) {
    Reply(c, restjson::ErrorResJsonWithMsg(kMsgUUIDNotExist));
    return;
  }
  auto uuid = secret::ReadSysEncFile<std::string>(secret::kUUIDEntry);
  ReplyOk(c, uuid ? *uuid : std::string());
}

void RegisterSystemRoutes(web::RouteGroup& kup) {
  auto& g = kup.Group("/system");
  g.GET("/shutdown", ShutdownSystem);
  g.GET("/network/info", GetNetworkInfo);
  g.GET("/disk/info", GetDiskInfo);
  g.GET("/tarvelle/work/mode", GetTarvelleMode);
  g.HEAD("/tarvelle/status/ready", IsTarvelleReady);
  g.GET("/sn", GetSN);
  g.GET("/uuid", GetUUID);
}

}  // namespace tvl::kup::handler
