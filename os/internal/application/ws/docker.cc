/*
 * Carries container requests from the websocket hub to the DockerService and sends results back to
 * the asking connection. Register binds each method name to a function here, which decodes
 * "params", answers with the bare parameter text when a required value is missing, and otherwise
 * calls the service in the namespace of the connection's owner triple. Pulls and the readers of
 * shell and log output run on tasks that own copies of what they need, since the request may be
 * gone by then. The request id ties a session together: opening, typing and closing must carry the
 * same one.
 */
#include "os/internal/application/ws/docker.h"

#include <utility>

#include "common/concurrent/safe_go.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/websocket_service.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::application::ws {

namespace {

using osservice::DockerService;
using osservice::WebsocketReq;
using osservice::WsConns;
using Docker = std::shared_ptr<DockerService>;

// One "server_business_operation" notice to the requesting connection; a failed
// send is dropped.
void Reply(const WsConns& self, std::string_view method, const std::string& request_id, nlohmann::json response) {
  // The notice has two layers: the result with method, request id and response becomes the payload
  // of the outer event record.
  osentity::BusinessOpResult r{std::string(method), request_id, std::move(response)};
  osentity::CommonNotify n{std::string(osentity::kEventServerBusinessOperation), jsonrec::ToJson(r), false};
  self.WsSendMsg(jsonrec::ToJson(n));
}

// The shape of the coded replies. The parameter error goes out without it, as a plain string, so a
// client can tell the two apart by the JSON type of "response".
nlohmann::json Envelope(std::string_view code, nlohmann::json data, std::string_view msg) {
  return nlohmann::json{{"code", code}, {"data", std::move(data)}, {"msg", msg}};
}

// A handler's failure: the error's text, an i18n key as it stands.
void ReplyError(const WsConns& self, std::string_view method, const std::string& request_id, const Error& e) {
  Reply(self, method, request_id, Envelope(codes::kFail, nullptr, e.Text()));
}

// The bare parameter-error text in the default language (the key without catalogue).
void ReplyParamErr(const WsConns& self, const WebsocketReq& req) {
  std::string text = localize::Controller ? localize::Controller->TrDefault(keys::kParamErr) : std::string(keys::kParamErr);
  Reply(self, req.Payload.Method, req.Payload.RequestID, nlohmann::json(std::move(text)));
}

// "params" as the method's record; a decoding error leaves it empty.
template <class T>
T Params(const WebsocketReq& req) {
  // Absent, null or array params give the empty record, as does an object that does not decode,
  // such as {"containerId": 5}. The caller's check for required values then turns the request
  // away, so no separate decoding error is needed.
  if (!req.Payload.Params.is_object()) return T{};
  return jsonrec::Decode<T>(req.Payload.Params).value_or(T{});
}

osservice::OpContext Ctx(const WebsocketReq& req) {
  return osservice::GetNamespaceContext(ContainerNamespace(req.UGN));
}

// Forwards every read of the stream as one message of `method` until the stream
// ends, then the end message under "docker.CloseLogsContainer". `data` makes the
// reply data of a chunk of output.
template <class MakeData>
void ForwardLogs(const std::shared_ptr<osservice::ExecReader>& reader, const WsConns& self,
                 std::string_view method, const std::string& request_id, MakeData data) {
  {
    // The inner scope ends the buffer's life before the end message is sent.
    osutils::PooledBuffer buf;
    // Zero (end of stream) and a negative result (read error) both stop the loop, so the end
    // message follows in either case.
    for (ssize_t n; (n = reader->Read(buf.data(), buf.size())) > 0;) {
      Reply(self, method, request_id, Envelope(codes::kSuccess, data(std::string(buf.data(), static_cast<size_t>(n))), "ok"));
    }
  }
  // Compose streams end under this name too, not under "docker.ComposeCloseLogs".
  Reply(self, kMethodCloseLogsContainer, request_id,
        Envelope(codes::kSuccess, data(std::string(kLogsFinished)), "ok"));
}

// An empty request id is accepted here and in CancelPullImage: a pull is cancelled by image and
// tag, not by id.
void PullImage(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ImageParams>(req);
  if (p.ImageName.empty()) return ReplyParamErr(self, req);
  // the pull reports to every client of the space by itself; it may take long
  concurrent::SafeGo([docker, ctx = Ctx(req), rid = req.Payload.RequestID, p] {
    if (auto st = docker->PullImage(ctx, rid, p.ImageName, p.TagName); !st) {
      TVL_LOGD("docker.PullImage {}: {}", p.ImageName, st.error().Text());
    }
  });
}

void CancelPullImage(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ImageParams>(req);
  if (p.ImageName.empty()) return ReplyParamErr(self, req);
  if (auto st = docker->CancelPullImage(Ctx(req), p.ImageName, p.TagName); !st) {
    return ReplyError(self, req.Payload.Method, req.Payload.RequestID, st.error());
  }
  Reply(self, req.Payload.Method, req.Payload.RequestID, Envelope(codes::kSuccess, nullptr, "ok"));
}

void OpenContainerExec(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<OpenContainerExecParam>(req);
  const std::string& rid = req.Payload.RequestID;
  if (rid.empty() || p.ContainerId.empty()) return ReplyParamErr(self, req);
  auto out = docker->OpenContainerExec(Ctx(req), rid, p.ContainerId, p.Shell);
  if (!out) return ReplyError(self, req.Payload.Method, rid, out.error());
  // The reader starts before the reply below is sent, so shell output can reach the client ahead
  // of the answer to the open request. rid is a reference into req; capturing it by value copies
  // the string, which the task needs after this function has returned.
  concurrent::SafeGo([reader = *out, self, rid, id = p.ContainerId] {
    osutils::PooledBuffer buf;
    for (ssize_t n; (n = reader->Read(buf.data(), buf.size())) > 0;) {
      ContainerOutput o{id, std::string(buf.data(), static_cast<size_t>(n))};
      // Output travels under the typing method's name, so the client finds the shell's echo and
      // results under "docker.ExecContainer" with the session's request id. No end message follows
      // the loop.
      Reply(self, kMethodExecContainer, rid, Envelope(codes::kSuccess, jsonrec::ToJson(o), "ok"));
    }
  });
  Reply(self, req.Payload.Method, rid, Envelope(codes::kSuccess, jsonrec::ToJson(ContainerIdData{p.ContainerId}), "ok"));
}

// A failed close is only logged, so closing an unknown session brings the client no answer.
void CloseContainerExec(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ContainerIdParam>(req);
  const std::string& rid = req.Payload.RequestID;
  if (rid.empty() || p.ContainerId.empty()) return ReplyParamErr(self, req);
  // the end of the session is told to the whole space by the container handler
  if (auto st = docker->CloseContainerExec(Ctx(req), rid, p.ContainerId); !st) {
    TVL_LOGD("docker.CloseContainerExec {}: {}", rid, st.error().Text());
  }
}

void ExecContainer(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ExecContainerParam>(req);
  const std::string& rid = req.Payload.RequestID;
  if (rid.empty() || p.ContainerId.empty()) return ReplyParamErr(self, req);
  auto in = docker->ExecContainer(Ctx(req), rid, p.ContainerId);
  if (!in) return ReplyError(self, req.Payload.Method, rid, in.error());
  // Success sends no reply of its own: what the shell prints comes back through the reader task
  // started by OpenContainerExec. A failed write is only logged.
  if (auto st = (*in)->Write(p.Cmd); !st) TVL_LOGD("docker.ExecContainer {}: {}", rid, st.error().Text());
}

// There is no separate acknowledgement. The first message after a successful open is a chunk of
// output, or the end message if the stream holds nothing.
void LogsContainer(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ContainerIdParam>(req);
  const std::string& rid = req.Payload.RequestID;
  if (rid.empty() || p.ContainerId.empty()) return ReplyParamErr(self, req);
  auto log = docker->LogsContainer(Ctx(req), rid, p.ContainerId);
  if (!log) return ReplyError(self, req.Payload.Method, rid, log.error());
  concurrent::SafeGo([reader = *log, self, rid, id = p.ContainerId] {
    // The lambda can hold id by reference because the task owns id and ForwardLogs runs to its end
    // inside the task.
    ForwardLogs(reader, self, kMethodLogsContainer, rid,
                [&id](std::string out) { return jsonrec::ToJson(ContainerOutput{id, std::move(out)}); });
  });
}

// On success nothing is sent here. Closing ends the reader's loop in ForwardLogs, which sends the
// end message under this method's name; a reply here as well would give the client two.
void CloseLogsContainer(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ContainerIdParam>(req);
  const std::string& rid = req.Payload.RequestID;
  if (rid.empty() || p.ContainerId.empty()) return ReplyParamErr(self, req);
  if (auto st = docker->CloseLogsContainer(Ctx(req), rid, p.ContainerId); !st) {
    ReplyError(self, req.Payload.Method, rid, st.error());
  }
}

void ComposeLogs(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ComposeIdParam>(req);
  const std::string& rid = req.Payload.RequestID;
  // Zero is the record's default, so a missing id, an explicit 0 and a value that does not decode
  // all stop here.
  if (rid.empty() || p.ProjectId == 0) return ReplyParamErr(self, req);
  auto log = docker->ComposeLogs(Ctx(req), rid, p.ProjectId);
  if (!log) return ReplyError(self, req.Payload.Method, rid, log.error());
  concurrent::SafeGo([reader = log->reader, name = log->project_name, self, rid, id = p.ProjectId] {
    ForwardLogs(reader, self, kMethodComposeLogs, rid, [&](std::string out) {
      return jsonrec::ToJson(osservice::ComposeOutput{id, name, std::move(out)});
    });
  });
}

// The client learns of a successful close from the stream's end message, which arrives as
// "docker.CloseLogsContainer".
void ComposeCloseLogs(const Docker& docker, const WebsocketReq& req, const WsConns& self) {
  auto p = Params<ComposeIdParam>(req);
  const std::string& rid = req.Payload.RequestID;
  if (rid.empty() || p.ProjectId == 0) return ReplyParamErr(self, req);
  if (auto st = docker->ComposeCloseLogs(Ctx(req), rid, p.ProjectId); !st) {
    ReplyError(self, req.Payload.Method, rid, st.error());
  }
}

}  // namespace

std::string ContainerNamespace(const osentity::UserGroupNamespace& ugn) { return ugn.ContainerdNamespace(); }

void Register(std::shared_ptr<DockerService> docker, osservice::WebsocketService& hub) {
  using Method = void (*)(const Docker&, const WebsocketReq&, const WsConns&);
  const std::pair<std::string_view, Method> methods[] = {
      {kMethodPullImage, PullImage},
      {kMethodCancelPullImage, CancelPullImage},
      {kMethodOpenContainerExec, OpenContainerExec},
      {kMethodCloseContainerExec, CloseContainerExec},
      {kMethodExecContainer, ExecContainer},
      {kMethodLogsContainer, LogsContainer},
      {kMethodCloseLogsContainer, CloseLogsContainer},
      {kMethodComposeLogs, ComposeLogs},
      {kMethodComposeCloseLogs, ComposeCloseLogs},
  };
  for (const auto& [name, fn] : methods) {
    // Each registered handler holds its own shared_ptr, so the docker service lives at least as
    // long as the registrations. The table is gone when Register returns, which is why the
    // function pointer is captured by value and the name is copied into a string.
    hub.RegisterHandler(std::string(name),
                        [docker, fn](const WebsocketReq& req, const WsConns& self) { fn(docker, req, self); });
  }
}

}  // namespace tvl::application::ws
