// The core server's share of the async event bus: its durable consumer
// "tarvelleCoreConsumer" (subject "async.tarvelle.core") and the four events it
// handles, in every system mode.
//
//   coreasync::Init(conn);    // after the bus connection is made
//   ...
//   coreasync::Shutdown();    // before the connection closes
//
// Events published while the core is down wait on the server and are handled once
// the consumer is subscribed again. A handler's error makes the bus deliver the event
// again after the nak delay; decoding errors are such errors, mount and unmount
// failures are only logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "common/osentity/disk.h"
#include "common/osentity/owner_triple.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::coreasync {

using UGN = osentity::UserGroupNamespace;

// The payload of "user_register".
struct RegisterUserEvent {
  std::string Username;
  bool IsAdmin = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("username", &RegisterUserEvent::Username), F("isAdmin", &RegisterUserEvent::IsAdmin));
  }
};

// What the handlers reach outside; each unset member takes the program's own.
struct Hooks {
  std::function<osconst::Mode()> mode;  // the process's mode listener, else the mode file
  std::function<Status(const std::vector<UGN>&)> init_new_spaces;  // application::InitNewUGNData
  std::function<void()> sync;                                      // the program "sync"
  std::function<Status(const osentity::BlockDevice&, std::string_view mountpoint)> mount;
  std::function<int(std::string_view device_name)> umount;
};
// Replaces the hooks (before Init; tests).
void SetHooks(Hooks h);

// "user_register": nothing in system mode 2; otherwise the user's main and private
// space (and the common group space for the administrator) are prepared, then "sync".
Status HandleRegisterUser(std::string_view payload);
// "group_space_add" (a JSON string, the namespace): that group space is prepared.
Status HandleGroupSpaceAdd(std::string_view payload);
// "block_device_mount_event": the device's mount point offered as a storage.
Status HandleBlockDeviceMount(std::string_view payload);
// "block_device_umount_event": the storages of the device and its partitions dropped.
Status HandleBlockDeviceUmount(std::string_view payload);

// Makes the process's bus handle on `nc` (kept with the connection), registers the
// four handlers and subscribes the durable consumer. Failures are logged
// ("初始化异步事件处理器失败：..." / "SubscribeAsyncConsumer err: ...") and returned;
// after a failure nothing is kept and a later Init tries again. A second Init while
// one runs does nothing.
Status Init(natsasync::Connection nc, natsasync::Options opts = {});
// Stops the reception (the consumer stays on the server) and lets the connection go.
// Safe at any time.
void Shutdown();
// True between a successful Init and Shutdown.
bool Running();
// Sends one event on the consumer's bus (PublishAsyncEventRaw); "nats conn is nil"
// while there is none. The handle and its connection live until the send ends.
Status Publish(std::string_view consumer, std::string_view event_name, std::string payload_json,
               const std::vector<std::string>& args = {});
// "user_register" with `ev` to the core's own consumer "tarvelleCoreConsumer", through
// Publish: the core's consumer then prepares the user's spaces.
Status PublishRegisterUser(const RegisterUserEvent& ev);

}  // namespace tvl::core::coreasync
