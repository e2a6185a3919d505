/*
 * Turns HTTP requests into calls on the disk service and wraps the results in the common JSON
 * envelope. RegisterDiskRoutesWith builds one shared Routes object and binds its methods to paths.
 * A handler that changes something checks the administrator first, then validates the input, then
 * enters WithDisk, which supplies the service or answers in its place. Failures return right after
 * their answer, so a request gets one reply. Before a partition change, format, mount or unmount,
 * the device record is looked up and tested against the storage pools.
 */
#include "os/cmd/disk/routes_disk.h"


#include <algorithm>
#include <charconv>
#include <future>

#include "common/db/crud.h"
#include "common/led/led.h"
#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/sqlite_service.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::diskroutes {

namespace {

using osentity::BlockDevice;
using osservice::DiskService;
namespace dk = osservice::disk;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Fail(web::Context& ctx, const Error& e) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, e)); }
void QueryFail(web::Context& ctx) { Fail(ctx, dk::DiskError(dk::kKeyQueryInfoFail)); }
void BeingUsed(web::Context& ctx) { Fail(ctx, dk::DiskError(dk::kKeyBeingUsed)); }
void Answer(web::Context& ctx, const Status& st) {
  if (!st) return Fail(ctx, st.error());
  Reply(ctx, restjson::OkResJson());
}
template <class T>
void Data(web::Context& ctx, const T& v) {
  ctx.JSON(200, restjson::OkResJson(nlohmann::json(v)));
}

// A kernel device name from the query, or nothing (the caller answers a param error).
std::optional<std::string> DeviceName(const web::Context& ctx) {
  std::string n = ctx.Query("deviceName");
  if (!dk::IsKernelName(n)) return std::nullopt;
  return n;
}

// An absent key gives def with ok set; a key that is present must hold a whole decimal number. "2"
// gives 2, while "2x" leaves p before the end and clears ok, as do an empty value and one too
// large for int64_t. The result counts only while ok is true.
int64_t QueryInt(const web::Context& ctx, std::string_view key, int64_t def, bool* ok) {
  *ok = true;
  if (!ctx.HasQuery(key)) return def;
  std::string s = ctx.Query(key);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) *ok = false;
  return v;
}

// nullopt stands both for a body that could not be read and for one that does not parse as T; the
// handlers answer the param error for either.
template <class T>
std::optional<T> Body(web::Context& ctx) {
  auto body = ctx.Body();
  if (!body) return std::nullopt;
  auto rec = jsonrec::Parse<T>(*body);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

bool HasRootMount(const BlockDevice& d) {
  if (d.Mountpoint == "/") return true;
  for (const auto& c : d.Children) {
    if (c.Mountpoint == "/") return true;
  }
  return false;
}

class Routes {
 public:
  explicit Routes(Services s) : s_(std::move(s)) {}

  // Runs fn with the disk service, or answers that it is not ready.
  template <class F>
  void WithDisk(web::Context& ctx, F&& fn) {
    // The local pointer keeps the service alive while fn runs. fn gets a bare reference, so work
    // it starts must be finished when it returns.
    auto d = s_.disk ? s_.disk() : nullptr;
    if (!d) return Reply(ctx, restjson::ErrorResJsonWithMsg("disk service not ready"));
    fn(*d);
  }
  bool InPool(const BlockDevice& bd, bool deep) {
    auto st = s_.storage ? s_.storage() : nullptr;
    return st && st->IsDiskInStoragePool(bd, deep);
  }

  void Info(web::Context& ctx) {
    WithDisk(ctx, [&](DiskService& d) {
      auto list = d.GetAllDiskInfos(false, false);
      if (!list) return Fail(ctx, list.error());
      // Power states are read side by side: a sleeping drive answers slowly.
      std::vector<std::future<std::string>> modes;
      for (const auto& bd : list->BlockDevices) {
        // Each thread gets its own copy of bd, so the loop below can move list entries away while
        // other reads still run. d may be a reference because the futures are waited for before
        // the handler returns, by get or by their destructors. A failed read gives an empty mode,
        // not a failed listing.
        modes.push_back(std::async(std::launch::async, [&d, bd] {
          auto h = d.GetDiskHdparmInfo(bd);
          return h ? h->RunningMode : std::string();
        }));
      }
      std::vector<osentity::DiskInfoRes> out;
      for (size_t i = 0; i < list->BlockDevices.size(); ++i) {
        osentity::DiskInfoRes r;
        // The address is read before the entry is moved into r. modes was filled in list order, so
        // index i is the same disk in both.
        r.SlotNum = s_.slot_of ? s_.slot_of(list->BlockDevices[i].Hctl) : 0;
        r.RunningMode = modes[i].get();
        r.DiskInfo = std::move(list->BlockDevices[i]);
        out.push_back(std::move(r));
      }
      std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Disks in a known bay come first by number, the rest by name: slots 2, 0 (sdb), 1, 0
        // (sda) come out as 1, 2, sda, sdb.
        if ((a.SlotNum > 0) != (b.SlotNum > 0)) return a.SlotNum > 0;
        if (a.SlotNum > 0) return a.SlotNum < b.SlotNum;
        return a.DiskInfo->Name < b.DiskInfo->Name;
      });
      Data(ctx, out);
    });
  }

  void InfoByName(web::Context& ctx) {
    auto name = DeviceName(ctx);
    if (!name) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      auto bd = d.GetDiskInfoByName(*name);
      if (!bd) return Fail(ctx, bd.error());
      Data(ctx, *bd);
    });
  }

  void SysInfo(web::Context& ctx) {
    WithDisk(ctx, [&](DiskService& d) {
      auto list = d.GetAllDiskInfos(true, false);
      if (!list) return Fail(ctx, list.error());
      for (const auto& bd : list->BlockDevices) {
        // The first disk with the root mount is the answer; returning from the lambda also skips
        // the error below.
        if (HasRootMount(bd)) return Data(ctx, bd);
      }
      QueryFail(ctx);
    });
  }

  void Partitions(web::Context& ctx) {
    auto name = DeviceName(ctx);
    if (!name) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      auto p = d.GetDiskPartitions(*name);
      if (!p) return Fail(ctx, p.error());
      Data(ctx, *p);
    });
  }

  void PartitionCreate(web::Context& ctx) {
    if (!RequireAdmin(ctx, s_)) return;
    auto p = Body<osentity::CreatePartitionParam>(ctx);
    if (!p || !dk::IsKernelName(p->DeviceName) || p->RawEnd == 0) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      // The guard takes the whole disk, as the new partition has no record yet.
      auto disk = d.GetDiskInfoByName(p->DeviceName);
      if (!disk) return Reply(ctx, restjson::ErrorResJsonWithMsg(disk.error().msg));
      if (InPool(*disk, false)) return BeingUsed(ctx);
      Answer(ctx, d.CreatePartition(*p));
    });
  }

  void PartitionDelete(web::Context& ctx) {
    if (!RequireAdmin(ctx, s_)) return;
    auto p = Body<osentity::DeletePartitionParam>(ctx);
    if (!p || !dk::IsKernelName(p->DeviceName)) return ParamErr(ctx);
    if (!p->PartDeviceName.empty() && !dk::IsKernelName(p->PartDeviceName)) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      auto part = d.GetDiskInfoByPartNumber(p->DeviceName, p->PartNumber);
      if (!part) return Fail(ctx, part.error());
      if (InPool(*part, false)) return BeingUsed(ctx);
      Answer(ctx, d.DeletePartition(*p));
    });
  }

  void Format(web::Context& ctx) {
    if (!RequireAdmin(ctx, s_)) return;
    auto p = Body<osentity::FormatPartitionParam>(ctx);
    if (!p || !dk::IsKernelName(p->DeviceName) || p->FS.empty()) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      // A PartNumber of 0 or less means the device itself: "sdb" with 0 looks up sdb, with 1 the
      // record of its partition 1.
      auto bd = p->PartNumber <= 0 ? d.GetDiskInfoByName(p->DeviceName) : d.GetDiskInfoByPartNumber(p->DeviceName, p->PartNumber);
      if (!bd) return Fail(ctx, bd.error());
      if (InPool(*bd, true)) return BeingUsed(ctx);
      // Moved only after the guard has read the record, so Format gets the device that was
      // checked.
      p->Device = std::move(*bd);
      // Not bound to the request: a format runs to its end.
      Answer(ctx, d.Format(*p));
    });
  }

  void Mount(web::Context& ctx) {
    if (!RequireAdmin(ctx, s_)) return;
    auto name = DeviceName(ctx);
    if (!name) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      auto bd = d.GetDiskInfoByName(*name, true);
      if (!bd) return Fail(ctx, bd.error());
      if (InPool(*bd, true)) return BeingUsed(ctx);
      auto mp = d.Mount(*bd);
      if (!mp) return Fail(ctx, mp.error());
      Reply(ctx, restjson::OkResJson());
    });
  }

  void Umount(web::Context& ctx) {
    if (!RequireAdmin(ctx, s_)) return;
    auto name = DeviceName(ctx);
    if (!name) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      auto bd = d.GetDiskInfoByName(*name, true);
      if (!bd) return Fail(ctx, bd.error());
      // The root disk is worked out while the record is whole. Clearing Children afterwards
      // narrows the guard and the unmount to the device itself, so these lines must keep their
      // order.
      const BlockDevice root = d.FindRootBDWithReverseBD(*bd);
      bd->Children.clear();
      if (InPool(*bd, true)) return BeingUsed(ctx);
      if (auto st = d.Umount(*bd); !st) return Fail(ctx, st.error());
      // Asked after the unmount, and about the root disk, whose address selects the LED: while the
      // root still counts as mounted, the LED is left alone.
      if (!d.IsDeviceMounted(root.Name) && s_.bay_led) {
        s_.bay_led(root.Tran == "nvme" ? std::string(led::kBlockNvme) : std::string(led::kBlockHctl), root.Hctl,
                   led::kStateBlinkSlow);
      }
      Reply(ctx, restjson::OkResJson());
    });
  }

  void IdleSet(web::Context& ctx) {
    if (!RequireAdmin(ctx, s_)) return;
    auto s = Body<osentity::DiskIdleStrategyStruct>(ctx);
    if (!s) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      if (auto st = d.SetDiskIdleStrategy(*s); !st) return Reply(ctx, restjson::ErrorResJsonWithMsg(st.error().msg));
      Reply(ctx, restjson::OkResJson());
    });
  }

  void IdleGet(web::Context& ctx) {
    WithDisk(ctx, [&](DiskService& d) {
      auto s = d.GetDiskIdleStrategy();
      // If no strategy can be read, these defaults are answered instead of an error.
      Data(ctx, s ? *s : osentity::DiskIdleStrategyStruct{false, 60, false, 0});
    });
  }

  using Switch = Status (DiskService::*)(const BlockDevice&);
  // Builds the handler for either SMART switch; op points to the service method to call. The
  // handler holds a bare this, so the Routes object has to be kept alive by the shared pointers in
  // the other handlers of the same registration. Lookup and switch failures are both answered with
  // the general query error, without the service's own message.
  web::Handler SmartSwitch(Switch op) {
    return [this, op](web::Context& ctx) {
      if (!RequireAdmin(ctx, s_)) return;
      auto name = DeviceName(ctx);
      if (!name) return ParamErr(ctx);
      WithDisk(ctx, [&](DiskService& d) {
        auto bd = d.GetDiskInfoByName(*name);
        if (!bd) return QueryFail(ctx);
        if (auto st = (d.*op)(*bd); !st) return QueryFail(ctx);
        Reply(ctx, restjson::OkResJson());
      });
    };
  }

  void SmartInfo(web::Context& ctx) {
    auto name = DeviceName(ctx);
    if (!name) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      auto bd = d.GetDiskInfoByName(*name);
      if (!bd) return QueryFail(ctx);
      auto s = d.GetDiskSMARTInfo(*bd);
      if (!s) return QueryFail(ctx);
      Data(ctx, *s);
    });
  }

  void SmartError(web::Context& ctx) {
    WithDisk(ctx, [&](DiskService& d) {
      auto list = d.GetAllDiskInfos(true, false);
      if (!list) return QueryFail(ctx);
      nlohmann::json out = nlohmann::json::array();
      for (const auto& bd : list->BlockDevices) {
        auto s = d.GetDiskSMARTInfo(bd);
        // A drive whose SMART data cannot be read is reported with a null errs and does not stop
        // the loop over the others.
        if (!s) {
          out.push_back({{"name", bd.Name}, {"cantReadSmart", true}, {"errs", nullptr}});
          continue;
        }
        osentity::ErrDisk e;
        e.Name = bd.Name;
        for (const auto& a : s->AtaSmartAttributes.Table) {
          // The Prefailure flag alone selects an attribute; its value, worst and threshold go
          // along unjudged. A disk with no such attribute is left out below.
          if (a.Flags.Prefailure) e.Errs.push_back({a.ID, a.Name, a.Value, a.Worst, a.Thresh, a.WhenFailed});
        }
        if (!e.Errs.empty()) out.push_back(nlohmann::json(e));
      }
      ctx.JSON(200, restjson::OkResJson(std::move(out)));
    });
  }

  void SmartTest(web::Context& ctx) {
    if (!RequireAdmin(ctx, s_)) return;
    auto name = DeviceName(ctx);
    bool ok = true;
    const int64_t type = QueryInt(ctx, "testType", 1, &ok);
    // Both inputs are read before this test: without testType the type is 1 and ok stays true,
    // while "abc" fails here.
    if (!name || !ok) return ParamErr(ctx);
    auto ugn = osentity::NewUserGroupNamespaceFromContext(ctx);
    if (!osentity::ValidateUserGroupNamespace(ugn)) return ParamErr(ctx);
    WithDisk(ctx, [&](DiskService& d) {
      auto bd = d.GetDiskInfoByName(*name);
      if (!bd) return QueryFail(ctx);
      Answer(ctx, d.StartSMARTSelfTest(ugn, type, *bd));
    });
  }

  const Services& services() const { return s_; }

 private:
  Services s_;
};

}  // namespace

// Gives false in each doubtful case: an empty name, no database, a read error, no such account, or
// an account without the Admin flag. The name is bound to the placeholder and does not become part
// of the SQL text. A read error is logged, since the caller sees it only as a missing right.
bool IsAdminAccount(osservice::SqliteService* sqlite, const std::string& username) {
  if (username.empty() || sqlite == nullptr) return false;
  bool admin = false;
  auto st = sqlite->ExecRead(osservice::kDBSystem, [&](db::Handle& h) -> Status {
    auto row = db::First(h, sqlitemodel::User::Def(), "WHERE username = ?", {username});
    if (!row) return Err(row.error());
    admin = *row && (*row)->Admin;
    return Ok();
  });
  if (!st) TVL_LOGE("admin check of {}: {}", username, st.error().msg);
  return st && admin;
}

// With no is_admin function nobody passes. On false the refusal has been sent, so the handler must
// return without another reply.
bool RequireAdmin(web::Context& ctx, const Services& s) {
  if (s.is_admin && s.is_admin(ctx.Username())) return true;
  Fail(ctx, I18nError(std::string(codes::kForbidden), "error.fs.permission_denied"));
  return false;
}

// Each service lambda owns a copy of the pointer taken at this call and does not refer back to
// svc.
Services ServicesOf(const osservice::TvlService& svc) {
  Services s;
  s.disk = [d = svc.disk]() -> std::shared_ptr<DiskService> { return d; };
  s.storage = [st = svc.storage]() -> std::shared_ptr<osservice::StorageService> { return st; };
  s.is_admin = [sq = svc.sqlite](const std::string& username) { return IsAdminAccount(sq.get(), username); };
  s.slot_of = [](const std::string& hctl) { return osutils::SataSlotNumOf(hctl); };
  s.bay_led = [](const std::string& kind, const std::string& id, int state) {
    led::GetHandler().BlockSetLED(kind, id, {led::kBlue}, state);
  };
  return s;
}

void RegisterDiskRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterDiskRoutesWith(group, ServicesOf(svc));
}

// The Services move into one Routes object owned jointly by the handlers, which lets it outlive
// this call. h turns a member function into a web handler that holds a share of that object.
void RegisterDiskRoutesWith(web::RouteGroup& group, Services s) {
  auto r = std::make_shared<Routes>(std::move(s));
  auto h = [r](void (Routes::*fn)(web::Context&)) { return [r, fn](web::Context& ctx) { ((*r).*fn)(ctx); }; };
  group.GET("/info", h(&Routes::Info));
  group.GET("/info/by/name", h(&Routes::InfoByName));
  group.GET("/sys/info", h(&Routes::SysInfo));
  group.GET("/partitions", h(&Routes::Partitions));
  group.POST("/partition/create", h(&Routes::PartitionCreate));
  group.POST("/partition/delete", h(&Routes::PartitionDelete));
  group.POST("/format", h(&Routes::Format));
  group.POST("/mount", h(&Routes::Mount));
  group.POST("/umount", h(&Routes::Umount));
  group.POST("/idle/strategy", h(&Routes::IdleSet));
  group.GET("/idle/strategy", h(&Routes::IdleGet));
  group.POST("/smart/enable", r->SmartSwitch(&DiskService::EnableSMARTSupport));
  group.POST("/smart/disable", r->SmartSwitch(&DiskService::DisableSMARTSupport));
  group.GET("/smart/info", h(&Routes::SmartInfo));
  group.GET("/smart/error", h(&Routes::SmartError));
  group.POST("/smart/test", h(&Routes::SmartTest));
}

}  // namespace tvl::diskroutes
