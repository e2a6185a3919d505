/*
 * Turns HTTP requests about containers, images, networks, registry hosts and compose projects into
 * calls on a DockerService and answers in JSON, always with HTTP status 200, so a client learns of
 * a failure from the body alone. A handler usually checks its parameters first and then goes
 * through With, WithNs or WithProject, which look up the service, the caller's namespace context
 * and the project id, and answer with an error themselves when one is missing. The featured image
 * list differs: its entries come from a registry request, and local containers only decide the
 * status put on each entry. The handlers share one Routes object, which the registered route
 * closures keep alive.
 */
#include "os/cmd/docker/routes_docker.h"

#include <charconv>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/restjson/restjson.h"
#include "common/sutils/escape.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"
#include "os/internal/osservice/docker_service.h"
#include "os/internal/pkg/utils/links.h"
#include "os/internal/pkg/tarvehttp/registry.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::dockerroutes {

using json = nlohmann::json;
using osentity::UserGroupNamespace;
using osservice::DockerService;
using osservice::OpContext;

namespace {

// 1u << 20 is 1,048,576: the limit DecodeBody hands to the body reader.
constexpr size_t kMaxBody = 1u << 20;
constexpr std::string_view kProjectTypeAll = "all";
constexpr std::string_view kTagLatest = "latest";
// Compared with a container's whole Status, case included; a status that merely starts with this
// word does not count as up.
constexpr std::string_view kStatusUp = "Up";
constexpr std::string_view kCustomProjectName = "projectName";

// ---- replies

void ParamErr(web::Context& ctx) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(
                    ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Fail(web::Context& ctx, const Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }
// For operations that have no data to return. Fail returns void, so `return Fail(...)` can serve
// as the early exit here and in the handlers.
void Answer(web::Context& ctx, const Status& st) {
  if (!st) return Fail(ctx, st.error());
  ctx.JSON(200, restjson::OkResJson());
}
void Data(web::Context& ctx, json data) { ctx.JSON(200, restjson::OkResJson(std::move(data))); }

// Starting from json::array() matters: a default json value is null, so an empty vector would
// otherwise answer null instead of [].
template <class T>
json List(const std::vector<T>& v) {
  json out = json::array();
  for (const auto& x : v) out.push_back(jsonrec::ToJson(x));
  return out;
}
// An empty list answers null, as the handler gives no list then.
template <class T>
json ListOrNull(const std::vector<T>& v) {
  return v.empty() ? json(nullptr) : List(v);
}

// ---- parameters

UserGroupNamespace Space(web::Context& ctx) { return osentity::NewUserGroupNamespaceFromContext(ctx); }

// The namespace context of the caller's space, or nullopt when the user name that
// would name a personal runtime namespace is not a valid user name.
std::optional<OpContext> NamespaceContext(web::Context& ctx) {
  const UserGroupNamespace ugn = Space(ctx);
  const std::string ns = ugn.ContainerdNamespace();
  // The user name is checked only when it matters: a space that maps to "default" gets its context
  // even if its Username would be refused elsewhere.
  if (ns != "default" && !osentity::IsValidUserName(ugn.Username)) return std::nullopt;
  return osservice::GetNamespaceContext(ns);
}

// A required query value (non-empty), or nullopt.
std::optional<std::string> Required(web::Context& ctx, std::string_view key) {
  std::string v = ctx.Query(key);
  if (v.empty()) return std::nullopt;
  return v;
}
// An empty value counts as not given, so `tagName=` yields the default just as leaving the
// parameter out of a well-formed request should not change the image meant.
std::string OrDefault(web::Context& ctx, std::string_view key, std::string_view def) {
  std::string v = ctx.Query(key);
  return v.empty() ? std::string(def) : v;
}

// An unreadable body and one that does not parse both end as nullopt, which the callers answer as
// a parameter error. Whether the required fields are filled is left to each caller.
template <class T>
std::optional<T> DecodeBody(web::Context& ctx) {
  auto body = ctx.Body(kMaxBody);
  if (!body) return std::nullopt;
  auto v = jsonrec::Parse<T>(*body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The slash is put in front for the cleaning and taken off again, so the result is relative and
// can be joined to a prefix: "/docs/a" becomes "docs/a". Both "" and "/" clean to the root and
// give an empty string.
std::string Rooted(std::string_view part) {
  std::string c = sutils::CleanPath("/" + std::string(part));
  return c == "/" ? std::string() : c.substr(1);
}

// The appliance path of a file reference of a space, checked to stay inside the
// space's folder also after its symbolic links ("error.docker.volume_invalid").
Result<std::string> CheckedSpacePath(const UserGroupNamespace& ugn, std::string_view ref) {
  const std::string path = SpacePathOf(ugn, ref);
  // Both sides of the comparison are resolved. If the space's own folder were reached through a
  // link, a resolved file path held against the unresolved prefix would be refused although it
  // lies inside.
  const std::string space = osutils::ResolveApplianceLinks(ugn.GetNamespacePrefix());
  if (!sutils::IsSubDir(space, osutils::ResolveApplianceLinks(path))) {
    return Err(I18nError(codes::kFail, std::string(osservice::kDockerVolumeInvalid)));
  }
  // The result is the path before link resolution, still in appliance terms; callers pass it
  // through sutils::RootPath before handing it to the service.
  return path;
}

// Holds one handler per route, each with the signature that bind in RegisterDockerRoutesWith
// expects. The callables given to With, WithNs and WithProject run before those return, which is
// why they may capture ctx and locals by reference. Work that goes on after the reply must capture
// by value instead, as PullImage does.
class Routes {
 public:
  explicit Routes(Deps d) : d_(std::move(d)) {}

  // Runs `fn` with the handler; a missing handler answers as a runtime not ready.
  template <class F>
  void With(web::Context& ctx, F&& fn) {
    // The lookup function may be unset and may also return null; both end in the same reply. The
    // shared_ptr held here keeps the service alive until fn returns, even if the slot it came from
    // changes meanwhile.
    auto s = d_.docker ? d_.docker() : nullptr;
    if (!s) return Fail(ctx, I18nError(codes::kFail, std::string(osservice::kDockerServiceNotReady)));
    fn(s);
  }
  // The same inside the caller's namespace context.
  template <class F>
  void WithNs(web::Context& ctx, F&& fn) {
    // The namespace is settled before the service is looked up, so a bad user name gives a
    // parameter error even while the runtime is not ready.
    auto nctx = NamespaceContext(ctx);
    if (!nctx) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<DockerService>& s) { fn(s, *nctx); });
  }
  // The same with the project id of the query.
  template <class F>
  void WithProject(web::Context& ctx, F&& fn) {
    // fn receives a plain reference to the service, valid only during the call. A handler that
    // needs the service afterwards should use WithNs and copy the shared_ptr.
    auto id = ParseProjectId(ctx.Query("projectId"));
    if (!id) return ParamErr(ctx);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) { fn(*s, c, *id); });
  }

  // ---- containers

  void ListContainers(web::Context& ctx) {
    const std::string type = OrDefault(ctx, "projectType", kProjectTypeAll);
    const std::string status = ctx.Query("status");
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      auto list = s->GetContainerList(c, type, status, true);
      if (!list) return Fail(ctx, list.error());
      Data(ctx, List(*list));
    });
  }

  void CreateContainer(web::Context& ctx) {
    auto p = DecodeBody<osentity::CreateContainerParams>(ctx);
    if (!p || p->Params.ImageName.empty()) return ParamErr(ctx);
    // Filled in on the decoded parameters themselves, so the service sees "latest" as if the
    // client had sent it.
    if (p->Params.TagName.empty()) p->Params.TagName = kTagLatest;
    const UserGroupNamespace ugn = Space(ctx);
    // The mounts become folders of the space: the triple names paths.
    if (!p->Params.Mounts.empty() && !osentity::ValidateUserGroupNamespace(ugn)) return ParamErr(ctx);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      // Replaces each client reference by a host path before the service sees the parameters. The
      // first mount that fails the check ends the request, but folders already made stay: with
      // three mounts and a bad second one, the first folder exists and no container is created.
      for (auto& m : p->Params.Mounts) {
        auto path = CheckedSpacePath(ugn, m.Source);
        if (!path) return Fail(ctx, path.error());
        // A missing folder is made for the container (any uid inside may write it);
        // the folders made on the way to it are ordinary ones, and a folder the user
        // already has keeps its mode.
        const std::string host = sutils::RootPath(*path);
        osutils::EnsureDirExist(std::filesystem::path(host).parent_path().string(), 0755);
        // Comes second so that 0777 is asked for the last folder only. In the opposite order the
        // parents would already exist when the 0755 call ran.
        osutils::EnsureDirExist(host, 0777);
        m.Source = host;
      }
      auto [id, st] = s->CreateContainer(c, *p);
      if (st) return Data(ctx, id);
      // Built only to be compared with the service's error. A create that stopped because the
      // image is still being pulled is answered with its own code, kCodePulling, so the client can
      // tell waiting from failure; other errors go out unchanged.
      const Error pulling = I18nError(codes::kFail, std::string(osservice::kDockerImagePulling));
      if (st.error().Is(pulling)) {
        return Fail(ctx, I18nError(std::string(kCodePulling), std::string(osservice::kDockerImagePulling)));
      }
      Fail(ctx, st.error());
    });
  }

  void CommandContainer(web::Context& ctx) {
    auto command = Required(ctx, "command");
    auto id = Required(ctx, "containerId");
    if (!command || !id) return ParamErr(ctx);
    using Op = Status (DockerService::*)(const OpContext&, const std::string&);
    // Built once, on the first call. Commands match whole and case-sensitively, and an unknown one
    // is refused before the service is looked up. Another command needs only a row here, provided
    // its method has the Op signature.
    static const std::map<std::string, Op, std::less<>> kOps = {
        {"start", &DockerService::StartContainer},
        {"stop", &DockerService::StopContainer},
        {"restart", &DockerService::RestartContainer},
        {"pause", &DockerService::PauseContainer},
        {"resume", &DockerService::ResumeContainer},
        {"delete", &DockerService::RemoveContainer},
        {"remove", &DockerService::RemoveContainer},
        {"force-remove", &DockerService::ForceRemoveContainer},
    };
    auto it = kOps.find(*command);
    if (it == kOps.end()) return ParamErr(ctx);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      // shared_ptr has no ->* operator, so the service is dereferenced before the member pointer
      // is applied.
      Answer(ctx, ((*s).*(it->second))(c, *id));
    });
  }

  // ---- images

  void GetImage(web::Context& ctx) {
    auto name = Required(ctx, "imageName");
    if (!name) return ParamErr(ctx);
    const std::string tag = OrDefault(ctx, "tagName", kTagLatest);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      auto img = s->GetImage(c, *name, tag);
      if (!img) return Fail(ctx, img.error());
      Data(ctx, jsonrec::ToJson(*img));
    });
  }

  void ListImages(web::Context& ctx) {
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      auto list = s->GetImageList(c, {});
      if (!list) return Fail(ctx, list.error());
      Data(ctx, List(*list));
    });
  }

  void GetFeaturedImageList(web::Context& ctx) {
    const std::string type = OrDefault(ctx, "projectType", kProjectTypeAll);
    const restjson::Pagination page = restjson::NewPaginationFromContext(ctx);
    // WithNs is not used here because it would turn a missing service into an error. This list is
    // still sent without one, with each entry at status 0.
    auto nctx = NamespaceContext(ctx);
    if (!nctx) return ParamErr(ctx);
    tarvehttp::RegistryRequest req;
    req.Method = "GET";
    req.Path = std::string(kFeaturedImagesPath);
    // The type is the client's: escaped, so that it cannot add parameters of its own.
    req.Query = fmt::format("projectType={}&page={}&pageSize={}", sutils::QueryEscape(type), page.Page, page.PageSize);
    req.Lang = ctx.Header("accept-language");
    auto reply = tarvehttp::RegistryForward<restjson::PagingData<osentity::FeaturedImageInfo>>(req);
    // The registry's own code is not passed on: the client gets kFail with the registry's message.
    if (reply.Code != codes::kSuccess) {
      return ctx.JSON(200, restjson::ErrorResJson(codes::kFail, reply.Msg));
    }
    // A successful reply may carry no data; it then counts as a default-constructed page.
    restjson::PagingData<osentity::FeaturedImageInfo> out = reply.Data.value_or(
        restjson::PagingData<osentity::FeaturedImageInfo>{});
    std::vector<osentity::ContainerInfo> containers;
    if (auto s = d_.docker ? d_.docker() : nullptr) {
      // a listing that fails counts as no containers
      if (auto list = s->GetContainerList(*nctx, type, "", false)) containers = std::move(*list);
    }
    // Writes the statuses into the entries in place, so it has to come before the page is
    // converted to JSON.
    FillFeaturedStatus(out.Data, containers);
    Data(ctx, json(out));
  }

  void PullImage(web::Context& ctx) {
    auto name = Required(ctx, "imageName");
    if (!name) return ParamErr(ctx);
    const std::string tag = OrDefault(ctx, "tagName", kTagLatest);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      // An image that is already there is not pulled again, and a lookup that fails for whatever
      // reason counts as absent. The task copies the service pointer, context, name and tag, since
      // it can outlive this handler and its locals.
      if (!s->GetImage(c, *name, tag)) {
        // progress and outcome reach the space's clients as notices
        concurrent::SafeGo([s, c, image = *name, tag] { (void)s->PullImage(c, "", image, tag); });
      }
      // Means the request was accepted, not that the image has arrived; the pull may still be
      // running or may fail later.
      Answer(ctx, Ok());
    });
  }

  void CancelPullImage(web::Context& ctx) {
    auto name = Required(ctx, "imageName");
    if (!name) return ParamErr(ctx);
    const std::string tag = OrDefault(ctx, "tagName", kTagLatest);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      auto st = s->CancelPullImage(c, *name, tag);
      // answered with the error's own text, untranslated
      if (!st) return ctx.JSON(200, restjson::ErrorResJson(codes::kFail, st.error().Text()));
      Answer(ctx, Ok());
    });
  }

  void LoadImage(web::Context& ctx) {
    auto ref = Required(ctx, "ufi");
    if (!ref) return ParamErr(ctx);
    const UserGroupNamespace ugn = Space(ctx);
    // Checked on each call, since the reference always becomes a path under the space.
    // CreateContainer needs the same check only when there are mounts.
    if (!osentity::ValidateUserGroupNamespace(ugn)) return ParamErr(ctx);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      auto path = CheckedSpacePath(ugn, *ref);
      if (!path) return Fail(ctx, path.error());
      Answer(ctx, s->LoadImage(c, sutils::RootPath(*path)));
    });
  }

  void RemoveImage(web::Context& ctx) {
    auto name = Required(ctx, "imageName");
    // The tag has no default here, unlike in the other image handlers that take one: a request
    // that forgot it is refused rather than removing "latest".
    auto tag = Required(ctx, "tagName");
    if (!name || !tag) return ParamErr(ctx);
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      Answer(ctx, s->RemoveImage(c, *name, *tag));
    });
  }

  // ---- networks (global)

  void ListNetwork(web::Context& ctx) {
    With(ctx, [&](const std::shared_ptr<DockerService>& s) {
      auto list = s->GetNetworkList();
      if (!list) return Fail(ctx, list.error());
      Data(ctx, List(*list));
    });
  }

  void CreateNetwork(web::Context& ctx) {
    auto p = DecodeBody<osentity::NetworkParams>(ctx);
    if (!p || p->Name.empty()) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<DockerService>& s) { Answer(ctx, s->CreateNetwork(*p)); });
  }

  void RemoveNetwork(web::Context& ctx) {
    auto name = Required(ctx, "name");
    if (!name) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<DockerService>& s) { Answer(ctx, s->RemoveNetwork(*name)); });
  }

  // ---- a user's namespaces

  void RemoveNamespace(web::Context& ctx) {
    // taken as sent (not trimmed); it names runtime namespaces, so it must be a user name
    const std::string user = ctx.Header(osentity::kHeaderUsername);
    if (user.empty() || !osentity::IsValidUserName(user)) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<DockerService>& s) {
      concurrent::ErrGroup group;
      for (std::string_view space : {osentity::kNamespaceMain, osentity::kNamespacePrivate}) {
        // Each task gets its own copy of the name: for user "anna" the two are "anna-" followed by
        // each constant. The removals may run side by side, and the reply is sent only after Wait
        // has returned the group's status.
        std::string ns = user + "-" + std::string(space);
        concurrent::SafeGoWithErrGroup(group, [s, ns] { return s->RemoveNamespace(ns); });
      }
      Answer(ctx, group.Wait());
    });
  }

  // ---- registry hosts (global)

  void SetRegistryConfig(web::Context& ctx) {
    auto c = DecodeBody<osentity::RegistryConfig>(ctx);
    if (!c || c->Host.empty()) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<DockerService>& s) { Answer(ctx, s->SetRegistryConfig(*c)); });
  }

  void DeleteRegistryConfig(web::Context& ctx) {
    auto host = Required(ctx, "host");
    if (!host) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<DockerService>& s) { Answer(ctx, s->DeleteRegistryConfig(*host)); });
  }

  void GetRegistryConfig(web::Context& ctx) {
    With(ctx, [&](const std::shared_ptr<DockerService>& s) { Data(ctx, ListOrNull(s->GetRegistryConfig())); });
  }

  // ---- compose projects

  void ComposeList(web::Context& ctx) {
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      Data(ctx, ListOrNull(s->ComposeList(c)));
    });
  }

  void ComposeContainerList(web::Context& ctx) {
    WithProject(ctx, [&](DockerService& s, const OpContext& c, uint64_t id) {
      auto list = s.ComposeContainerList(c, id);
      // A failed listing is answered as a success with null, while a project without containers
      // gives []. The error text itself does not reach the client, unlike in ListContainers.
      Data(ctx, list ? List(*list) : json(nullptr));
    });
  }

  void ComposeCreate(web::Context& ctx) {
    auto p = DecodeBody<osentity::ComposeParam>(ctx);
    // At least one of ConfigUFI and ConfigContent must be filled. If both are, both are passed on
    // and the choice is the service's.
    if (!p || p->ProjectName.empty() || p->UFI.empty() || (p->ConfigUFI.empty() && p->ConfigContent.empty())) {
      return ParamErr(ctx);
    }
    WithNs(ctx, [&](const std::shared_ptr<DockerService>& s, const OpContext& c) {
      auto id = s->ComposeCreate(c, *p);
      if (!id) return Fail(ctx, id.error());
      Data(ctx, *id);
    });
  }

  void ComposeRecreate(web::Context& ctx) {
    WithProject(ctx, [&](DockerService& s, const OpContext& c, uint64_t id) { Answer(ctx, s.ComposeRecreate(c, id)); });
  }
  void ComposeStart(web::Context& ctx) {
    WithProject(ctx, [&](DockerService& s, const OpContext& c, uint64_t id) { Answer(ctx, s.ComposeStart(c, id)); });
  }
  void ComposeCancel(web::Context& ctx) {
    WithProject(ctx, [&](DockerService& s, const OpContext& c, uint64_t id) { Answer(ctx, s.ComposeCancel(c, id)); });
  }
  void ComposeStop(web::Context& ctx) {
    WithProject(ctx, [&](DockerService& s, const OpContext& c, uint64_t id) { Answer(ctx, s.ComposeStop(c, id)); });
  }
  void ComposeRestart(web::Context& ctx) {
    WithProject(ctx, [&](DockerService& s, const OpContext& c, uint64_t id) { Answer(ctx, s.ComposeRestart(c, id)); });
  }
  void ComposeDelete(web::Context& ctx) {
    // A missing or unknown value, such as "yes", counts as false, so the option takes effect only
    // in a spelling ParseBool accepts.
    const bool clean = ParseBool(ctx.Query("clean")).value_or(false);
    WithProject(ctx, [&](DockerService& s, const OpContext& c, uint64_t id) {
      Answer(ctx, s.ComposeDelete(c, id, clean));
    });
  }

 private:
  // Set at construction and only read afterwards; the lookup inside it is called anew for each
  // request that needs the service.
  Deps d_;
};

}  // namespace

// Accepts decimal digits from first to last and nothing else. "+5", "-5" and " 5" fail on the
// first character, "5x" stops before the end of the text, 18446744073709551616 is one too large
// for 64 bits and sets ec, and 0 is not accepted as an id. Leading zeros are fine: "007" gives 7.
std::optional<uint64_t> ParseProjectId(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

// Only these spellings count; "tRUE" or "yes" give nullopt, which leaves the caller to choose what
// an unclear value means.
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return std::nullopt;
}

std::string SpacePathOf(const UserGroupNamespace& ugn, std::string_view ref) {
  // A reference that parses as a serialized UFI names its own pool through UUID. Both parts go
  // through Rooted, so each is joined as a relative path below the prefix.
  if (auto u = ufi::NewUFIFromSerialize(ref)) {
    return sutils::JoinPath({ugn.GetRealPrefix(Rooted(u->UUID)), Rooted(u->FullPath)});
  }
  // Anything else is taken as a plain path in the system pool: "docs/a.tar" lands at docs/a.tar
  // below that pool's prefix. Text that fails to parse as a UFI is therefore not an error here.
  return sutils::JoinPath({ugn.GetRealPrefix(osentity::kSysPool), Rooted(ref)});
}

// Groups the containers by the project name in their custom data, then looks up each entry's
// ProjectName among the groups. Containers without a usable name are skipped and affect no entry.
void FillFeaturedStatus(std::vector<osentity::FeaturedImageInfo>& entries,
                        const std::vector<osentity::ContainerInfo>& containers) {
  struct Group {
    // May start as true because a group is created only together with its first container, so an
    // empty group never passes for running. Once false it stays false.
    bool all_up = true;
  };
  std::map<std::string, Group> groups;
  for (const auto& c : containers) {
    if (!c.CustomData.is_object()) continue;
    auto it = c.CustomData.find(kCustomProjectName);
    // The custom data can hold other JSON types under this key, and get<std::string>() throws on a
    // value that is not a string.
    if (it == c.CustomData.end() || !it->is_string()) continue;
    const std::string name = it->get<std::string>();
    if (name.empty()) continue;
    auto& g = groups[name];
    if (c.Status != kStatusUp) g.all_up = false;
  }
  for (auto& e : entries) {
    auto it = groups.find(e.ProjectName);
    if (it == groups.end()) {
      e.Status = 0;
    } else {
      // For a project with two containers, both "Up" gives 2, and one "Up" with one in another
      // state gives 1. A project with none was given 0 above.
      e.Status = it->second.all_up ? 2 : 1;
    }
  }
}

void RegisterDockerRoutesWith(web::RouteGroup& g, Deps deps) {
  auto r = std::make_shared<Routes>(std::move(deps));
  // Each closure copies the shared_ptr, so the Routes object lives as long as a registered route
  // does, well past the end of this function.
  auto bind = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& c) { ((*r).*fn)(c); }; };
  g.GET("/container/list", bind(&Routes::ListContainers));
  g.POST("/container/create", bind(&Routes::CreateContainer));
  g.POST("/container/operate", bind(&Routes::CommandContainer));
  g.GET("/image", bind(&Routes::GetImage));
  g.GET("/image/list", bind(&Routes::ListImages));
  g.GET("/image/featured/list", bind(&Routes::GetFeaturedImageList));
  g.POST("/image/pull", bind(&Routes::PullImage));
  g.POST("/image/pull/cancel", bind(&Routes::CancelPullImage));
  g.POST("/image/load", bind(&Routes::LoadImage));
  g.POST("/image/remove", bind(&Routes::RemoveImage));
  g.GET("/network/list", bind(&Routes::ListNetwork));
  g.POST("/network/create", bind(&Routes::CreateNetwork));
  g.POST("/network/remove", bind(&Routes::RemoveNetwork));
  g.POST("/namespace/remove", bind(&Routes::RemoveNamespace));
  g.POST("/registry/set", bind(&Routes::SetRegistryConfig));
  g.POST("/registry/delete", bind(&Routes::DeleteRegistryConfig));
  g.GET("/registry/list", bind(&Routes::GetRegistryConfig));
  g.GET("/compose/list", bind(&Routes::ComposeList));
  g.GET("/compose/container/list", bind(&Routes::ComposeContainerList));
  g.POST("/compose/create", bind(&Routes::ComposeCreate));
  g.POST("/compose/recreate", bind(&Routes::ComposeRecreate));
  g.POST("/compose/start", bind(&Routes::ComposeStart));
  g.POST("/compose/cancel", bind(&Routes::ComposeCancel));
  g.POST("/compose/stop", bind(&Routes::ComposeStop));
  g.POST("/compose/restart", bind(&Routes::ComposeRestart));
  g.POST("/compose/delete", bind(&Routes::ComposeDelete));
}

void RegisterDockerRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // The container lives as long as the process; its slot is read at each request.
  const osservice::TvlService* s = &svc;
  // Only the address of svc is kept, so it must outlive the routes. A service put into the slot
  // after registration is found by the next request; until then With answers that the runtime is
  // not ready.
  RegisterDockerRoutesWith(group, {.docker = [s] { return s->docker; }});
}

}  // namespace tvl::dockerroutes
