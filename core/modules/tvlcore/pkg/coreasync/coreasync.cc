/*
 * Connects the core to the async event bus and turns received events into calls on replaceable
 * hooks. One mutex guards the process-wide hooks and bus handle. Init registers the handlers,
 * subscribes and then stores the handle; from there each event's handler decodes the payload and
 * works through a private copy of the hooks. Publish and Shutdown take the handle out under the
 * lock and use it after releasing it, so slow work does not block the state.
 */
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/cmd.h"
#include "core/internal/application/application.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/devices.h"

namespace tvl::core::coreasync {
namespace {

// The bus handle together with the connection it runs on: the last owner (this
// package or a publish under way) ends the handle first, then the connection.
struct Bus {
  // Members are destroyed in reverse order of declaration, so conn must stay above handler:
  // swapped, the connection would end under a handle still using it.
  natsasync::Connection conn;
  std::shared_ptr<natsasync::AsyncHandler> handler;
};

struct State {
  std::mutex mu;
  Hooks hooks;
  std::shared_ptr<Bus> bus;
};

State& St() {
  static State* s = new State();  // used until the process ends
  return *s;
}

// Returns a copy with the unset members filled in, so handlers call hooks without holding the
// lock. The default init_new_spaces needs this: its publish_migration calls Publish, which would
// otherwise lock the same non-recursive mutex twice.
Hooks CurrentHooks() {
  std::lock_guard lk(St().mu);
  Hooks h = St().hooks;
  if (!h.mode) h.mode = osentity::CurrentSystemMode;
  if (!h.init_new_spaces) {
    h.init_new_spaces = [](const std::vector<UGN>& s) {
      application::NewSpaceEnv env;
      // The apps hear of the new spaces on this bus ("app_migration", errors ignored).
      env.publish_migration = [](const std::string& app_code, const UGN& space) {
        (void)Publish(natsasync::kAppConsumer, natsasync::kEventAppMigration, nlohmann::json(space).dump(), {app_code});
      };
      return application::InitNewUGNData(s, std::move(env));
    };
  }
  if (!h.sync) h.sync = [] { (void)sutils::RunCmd(sutils::Cmd("sync")); };
  if (!h.mount) h.mount = stratafs::device::MountBlockDevice;
  if (!h.umount) h.umount = stratafs::device::UmountBlockDevice;
  return h;
}

Result<osentity::BlockDevice> DecodeDevice(std::string_view payload) {
  return jsonrec::Parse<osentity::BlockDevice>(payload);
}

}  // namespace

void SetHooks(Hooks h) {
  std::lock_guard lk(St().mu);
  St().hooks = std::move(h);
}

Status HandleRegisterUser(std::string_view payload) {
  Hooks h = CurrentHooks();
  // Tested before the payload is parsed, so in this mode even an undecodable event is answered
  // with Ok.
  if (h.mode() == osconst::kModeInitial) return Ok();
  auto ev = jsonrec::Parse<RegisterUserEvent>(payload);
  if (ev) {
    if (auto st = osentity::ValidateUserName(ev->Username); !st) ev = std::unexpected(st.error());
  }
  if (!ev) {
    log::Errorf("async handleRegisterUser err: {}", ev.error().msg);
    return std::unexpected(ev.error());
  }
  log::Infof("async handleRegisterUser: {}", jsonrec::Dump(*ev));
  std::vector<UGN> spaces = {{ev->Username, ev->Username, "main"}, {ev->Username, ev->Username, "private"}};
  if (ev->IsAdmin) spaces.push_back({"group", "group", "common"});
  // On failure sync is skipped, and a redelivery passes the whole list again, so the preparation
  // can meet spaces that an earlier try already made.
  if (auto st = h.init_new_spaces(spaces); !st) {
    log::Errorf("async handleRegisterUser err: {}", st.error().msg);
    return st;
  }
  h.sync();
  return Ok();
}

// Has no mode test, so it works in the initial mode too. The payload "space_0a1", quotes included,
// becomes group/group/space_0a1.
Status HandleGroupSpaceAdd(std::string_view payload) {
  Hooks h = CurrentHooks();
  auto ns = jsonrec::Parse<std::string>(payload);
  if (ns) {
    if (auto st = osentity::ValidateNamespace(*ns); !st) ns = std::unexpected(st.error());
  }
  if (!ns) {
    log::Errorf("async HandleGroupSpaceAdd err: {}", ns.error().msg);
    return std::unexpected(ns.error());
  }
  if (auto st = h.init_new_spaces({{"group", "group", *ns}}); !st) {
    log::Errorf("async HandleGroupSpaceAdd err: {}", st.error().msg);
    return st;
  }
  h.sync();
  return Ok();
}

Status HandleBlockDeviceMount(std::string_view payload) {
  auto dev = DecodeDevice(payload);
  if (!dev) return std::unexpected(dev.error());
  Hooks h = CurrentHooks();
  std::string type = stratafs::vfs::GetStorageType(dev->Tran);
  log::Debugf("收到块设备挂载事件[{}]:{}", type, dev->Name);
  if (auto st = h.mount(*dev, dev->Mountpoint); !st) log::Debugf("挂载块设备失败: {}", st.error().msg);
  return Ok();
}

Status HandleBlockDeviceUmount(std::string_view payload) {
  auto dev = DecodeDevice(payload);
  if (!dev) return std::unexpected(dev.error());
  Hooks h = CurrentHooks();
  std::string type = stratafs::vfs::GetStorageType(dev->Tran);
  log::Debugf("收到块设备卸载事件[{}]:{}", type, dev->Name);
  if (h.umount(dev->Name) == 0) log::Debugf("未找到块设备对应FS,不处理块设备卸载");
  return Ok();
}

// The lock is held from the check to the assignment, so two concurrent calls cannot both
// subscribe. Handlers are registered before subscribing because waiting events can arrive at once.
Status Init(natsasync::Connection nc, natsasync::Options opts) {
  auto& s = St();
  std::lock_guard lk(s.mu);
  if (s.bus) return Ok();
  auto handler = natsasync::AsyncHandler::Create(nc.Native(), opts);
  if (!handler) {
    log::Errorf("初始化异步事件处理器失败：{}", handler.error().msg);
    return std::unexpected(handler.error());
  }
  auto bus = std::make_shared<Bus>(Bus{std::move(nc), *handler});
  bus->handler->RegisterHandler(natsasync::kEventBlockDeviceMount, HandleBlockDeviceMount);
  bus->handler->RegisterHandler(natsasync::kEventBlockDeviceUmount, HandleBlockDeviceUmount);
  bus->handler->RegisterHandler(natsasync::kEventUserRegister, HandleRegisterUser);
  bus->handler->RegisterHandler(natsasync::kEventGroupSpaceAdd, HandleGroupSpaceAdd);
  bus->handler->CreateOrUpdateStream();
  if (auto st = bus->handler->SubscribeAsyncConsumer(natsasync::kCoreConsumer); !st) {
    log::Errorf("SubscribeAsyncConsumer err: {}", st.error().msg);
    return st;  // the handle ends here; a later Init tries again
  }
  s.bus = bus;
  return Ok();
}

void Shutdown() {
  std::shared_ptr<Bus> bus;
  {
    std::lock_guard lk(St().mu);
    // Moving leaves the stored pointer null, so a second call returns early. Stop runs after the
    // lock is released because a handler under way may need it in CurrentHooks or Publish.
    bus = std::move(St().bus);
  }
  if (!bus) return;
  bus->handler->Stop();
}

Status Publish(std::string_view consumer, std::string_view event_name, std::string payload_json,
               const std::vector<std::string>& args) {
  std::shared_ptr<Bus> bus;
  {
    std::lock_guard lk(St().mu);
    bus = St().bus;
  }
  if (!bus) return Err(std::string(natsasync::kErrNatsConnNil));
  return bus->handler->PublishAsyncEventRaw(consumer, event_name, std::move(payload_json), args);
}

// Ok means the event was sent, not that the spaces exist; HandleRegisterUser does that work on
// reception.
Status PublishRegisterUser(const RegisterUserEvent& ev) {
  return Publish(natsasync::kCoreConsumer, natsasync::kEventUserRegister, jsonrec::Dump(ev));
}

bool Running() {
  std::lock_guard lk(St().mu);
  return St().bus != nullptr;
}

}  // namespace tvl::core::coreasync
