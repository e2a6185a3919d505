// The container methods of the OS service's websocket hub.
//
// Clients run the long-lived and interactive container operations over the hub:
// pulls with progress, shells inside containers, and followed container and compose
// logs. Each request names one of the nine "docker." methods below; Register ties
// them to the container handler:
//
//   tvl::application::ws::Register(svc.docker, svc.websocket);   // at the application start
//
// Every method acts in the runtime namespace of the connection's own space (the hub
// replaces the client's owner triple with the connection's before a method runs) and
// answers, when it answers, on the requesting connection only, as
// "server_business_operation" notices {"method", "requestId", "response"}. A request
// that lacks a required value gets the bare text of "error.common.param_err" in the
// default language as its "response" and nothing else happens.
//
// Long-lived work (a pull, the reading of a log stream or of a shell's output) runs
// on a task of its own, not on the hub's bounded worker pool: open streams never take
// the workers that every other request and every send of the process need. A stream
// costs that task and one 4 KiB buffer of the shared buffer pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/docker_service.h"
#include "os/internal/osservice/websocket_service.h"

namespace tvl::application::ws {

inline constexpr std::string_view kMethodPullImage = "docker.PullImage";
inline constexpr std::string_view kMethodCancelPullImage = "docker.CancelPullImage";
inline constexpr std::string_view kMethodOpenContainerExec = "docker.OpenContainerExec";
inline constexpr std::string_view kMethodCloseContainerExec = "docker.CloseContainerExec";
inline constexpr std::string_view kMethodExecContainer = "docker.ExecContainer";
inline constexpr std::string_view kMethodLogsContainer = "docker.LogsContainer";
inline constexpr std::string_view kMethodCloseLogsContainer = "docker.CloseLogsContainer";
inline constexpr std::string_view kMethodComposeLogs = "docker.ComposeLogs";
inline constexpr std::string_view kMethodComposeCloseLogs = "docker.ComposeCloseLogs";
// The output of the end message of a log stream.
inline constexpr std::string_view kLogsFinished = "Logs finished";

// "params" of the pull methods.
struct ImageParams {
  std::string ImageName;  // required
  std::string TagName;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("imageName", &ImageParams::ImageName), F("tagName", &ImageParams::TagName));
  }
};

// "params" of the close methods and of the container log stream.
struct ContainerIdParam {
  std::string ContainerId;  // required
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("containerId", &ContainerIdParam::ContainerId));
  }
};

struct OpenContainerExecParam {
  std::string ContainerId;  // required
  std::string Shell;        // "/bin/sh" when empty
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = OpenContainerExecParam;
    return std::make_tuple(F("containerId", &T::ContainerId), F("shell", &T::Shell));
  }
};

struct ExecContainerParam {
  std::string ContainerId;  // required
  std::string Cmd;          // bytes typed into the shell, unchanged
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ExecContainerParam;
    return std::make_tuple(F("containerId", &T::ContainerId), F("cmd", &T::Cmd));
  }
};

// "params" of the compose log methods.
struct ComposeIdParam {
  uint64_t ProjectId = 0;  // required, not 0
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("projectId", &ComposeIdParam::ProjectId));
  }
};

// Reply data.
struct ContainerIdData {
  std::string ContainerId;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    return std::make_tuple(F("containerId", &ContainerIdData::ContainerId));
  }
};

struct ContainerOutput {
  std::string ContainerId;
  std::string Output;  // the bytes as read; cut at the buffer size, not at characters
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ContainerOutput;
    return std::make_tuple(F("containerId", &T::ContainerId), F("output", &T::Output));
  }
};

// The runtime namespace of a connection's space: "<user>-main", "<user>-private", or
// "default" for every other namespace (the group space among them).
std::string ContainerNamespace(const osentity::UserGroupNamespace& ugn);

// Registers the nine methods with the hub (a later call replaces the earlier
// registrations). `docker` and `hub` must not be null. Thread-safe; the methods run
// on the hub's tasks.
void Register(std::shared_ptr<osservice::DockerService> docker, osservice::WebsocketService& hub);

}  // namespace tvl::application::ws
