/*
 * Lists, creates, destroys, rolls back and compares ZFS snapshots of the caller's own dataset. A
 * handler first makes sure the service is there, then derives the dataset from the caller's
 * identity and the pool in the query, then checks any snapshot names, and only then calls the
 * service. Helpers that fail have already written the reply, so the handler just returns. The
 * comparison differs from the other routes: it sends its records as a stream, so its checks must
 * be finished before the first byte.
 */
#include "os/cmd/storage/routes_snapshot.h"

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/internal/osservice/snapshot_service.h"

namespace tvl::storageroutes {
namespace {

using detail::Data;
using detail::Fail;
using detail::ParamErr;

// The web framework's boolean: "1", "t", "true" (any case of T/TRUE/True) and the
// false forms; anything else is false.
bool QueryBool(const web::Context& ctx, std::string_view key) {
  // The match is on exact spellings, so "yes" and "tRUE" count as false.
  std::string v = ctx.Query(key);
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

// The keys are written out by hand and are what clients read, so renaming a field of the record
// leaves the reply unchanged.
nlohmann::json DatasetJson(const osentity::DatasetInfo& d) {
  return {{"name", d.Name},   {"used", d.Used},         {"avail", d.Avail},
          {"refer", d.Refer}, {"mountPoint", d.MountPoint}, {"creation", d.Creation}};
}

// Fields that are zero or empty are left out: a record with type "M" and path "/a" alone becomes
// {"changeType":"M","path":"/a"}. Starting from an object makes a record with nothing set {} and
// not null.
nlohmann::json DiffJson(const osservice::SnapshotDiffInfo& d) {
  nlohmann::json j = nlohmann::json::object();
  if (d.ChangeTime != 0) j["changeTime"] = d.ChangeTime;
  if (!d.ChangeType.empty()) j["changeType"] = d.ChangeType;
  if (!d.Path.empty()) j["path"] = d.Path;
  if (!d.NewPath.empty()) j["newPath"] = d.NewPath;
  return j;
}

// The pool is kept beside the dataset because creating a snapshot needs it again for the name.
struct Target {
  std::string dataset;
  std::string pool;
};

// The caller's dataset on the query's pool, or nothing after the parameter error.
std::optional<Target> CallerDataset(web::Context& ctx) {
  osentity::UserGroupNamespace ugn{ctx.Username(), ctx.GroupName(), ctx.Namespace()};
  std::string pool = ctx.Query("poolName");
  // The default is filled in before validation, so the system pool passes through the same check
  // as a pool named by the client.
  if (pool.empty()) pool = std::string(osentity::kSysPool);
  if (!osentity::ValidateUserGroupNamespace(ugn) || !osentity::ValidatePoolName(pool)) {
    ParamErr(ctx);
    return std::nullopt;
  }
  return Target{ugn.DatasetName(pool), pool};
}

using SnapPtr = std::shared_ptr<osservice::SnapshotService>;

bool Ready(web::Context& ctx, const SnapPtr& snap) {
  if (snap) return true;
  Fail(ctx, Error("the snapshot service is not ready"));
  return false;
}

// Compares bare snapshot names, without the "dataset@" part, over a listing that is not recursive,
// so a snapshot of a child dataset does not count.
bool HasSnapshot(const SnapPtr& snap, const std::string& dataset, const std::string& name) {
  for (const auto& d : snap->ListSnapshot(dataset, false)) {
    if (d.Name == name) return true;
  }
  return false;
}

}  // namespace

void RegisterSnapshotRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // The pointer is copied once, at registration, and may be null, in which case Ready answers the
  // request; the service must be in place before this call for the routes to use it.
  SnapPtr snap = svc.snapshot;
  auto& g = group;

  g.GET("/snapshot/list", [snap](web::Context& ctx) {
    if (!Ready(ctx, snap)) return;
    auto t = CallerDataset(ctx);
    if (!t) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : snap->ListSnapshot(t->dataset, QueryBool(ctx, "recursive"))) list.push_back(DatasetJson(d));
    Data(ctx, list);
  });

  g.POST("/snapshot/create", [snap](web::Context& ctx) {
    if (!Ready(ctx, snap)) return;
    auto t = CallerDataset(ctx);
    if (!t) return;
    std::string name = ctx.Query("snapshot");
    // Must come before the suffix is added: an empty name would otherwise become "_syspool" and no
    // longer look empty.
    if (name.empty()) return ParamErr(ctx);
    // The pool becomes part of the stored name: "daily" on "syspool" is created as
    // "daily_syspool". The check that follows therefore covers the complete name.
    name += "_" + t->pool;
    if (!osservice::IsValidSnapshotName(name)) return ParamErr(ctx);
    if (auto st = snap->CreateSnapshot(t->dataset, name, QueryBool(ctx, "recursive")); !st) return Fail(ctx, st.error());
    detail::Ok(ctx);
  });

  g.POST("/snapshot/destroy", [snap](web::Context& ctx) {
    if (!Ready(ctx, snap)) return;
    auto t = CallerDataset(ctx);
    if (!t) return;
    // Takes the full stored name, suffix included, since nothing is appended here: "daily_syspool"
    // and not "daily". Rollback and diff read theirs the same way.
    std::string name = ctx.Query("snapshot");
    if (!osservice::IsValidSnapshotName(name)) return ParamErr(ctx);
    if (auto st = snap->DestroySnapshot(t->dataset, name, QueryBool(ctx, "recursive")); !st) return Fail(ctx, st.error());
    detail::Ok(ctx);
  });

  g.POST("/snapshot/rollback", [snap](web::Context& ctx) {
    if (!Ready(ctx, snap)) return;
    auto t = CallerDataset(ctx);
    if (!t) return;
    std::string name = ctx.Query("snapshot");
    if (!osservice::IsValidSnapshotName(name)) return ParamErr(ctx);
    if (auto st = snap->RollbackSnapshot(t->dataset, name); !st) return Fail(ctx, st.error());
    detail::Ok(ctx);
  });

  g.GET("/snapshot/diff", [snap](web::Context& ctx) {
    if (!Ready(ctx, snap)) return;
    auto t = CallerDataset(ctx);
    if (!t) return;
    std::string name = ctx.Query("snapshot");
    std::string newer = ctx.Query("newerSnapshot");
    // The newer snapshot is optional: an empty one skips both the form check and the existence
    // check and is passed on empty.
    if (!osservice::IsValidSnapshotName(name) || (!newer.empty() && !osservice::IsValidSnapshotName(newer))) {
      return ParamErr(ctx);
    }
    // Failures to start are answered with the envelope, before the stream begins.
    if (!HasSnapshot(snap, t->dataset, name)) return Fail(ctx, Error("snapshot " + t->dataset + "@" + name + " does not exist"));
    if (!newer.empty() && !HasSnapshot(snap, t->dataset, newer)) {
      return Fail(ctx, Error("snapshot " + t->dataset + "@" + newer + " does not exist"));
    }
    // The closure holds its own copies of the names and a share of the service, so it does not
    // depend on the handler's local variables.
    ctx.Stream(200, "application/json", [snap, ds = t->dataset, name, newer](web::StreamWriter& w) -> Status {
      // A client that goes away fails the next write, which ends the zfs process.
      (void)snap->DiffSnapshot({}, ds, name, newer, [&w](const osservice::SnapshotDiffInfo& d) {
        // One JSON object per line, so a client can read records as they arrive without waiting
        // for an enclosing array to close.
        return w.Write(DiffJson(d).dump() + "\n").has_value();
      });
      return {};
    });
  });
}

}  // namespace tvl::storageroutes
