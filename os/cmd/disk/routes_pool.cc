/*
 * Serves the storage pool routes: finding traces of an earlier pool on disks, listing, creating,
 * changing and destroying pools, and managing their members. A handler that changes something
 * checks the administrator first, tests names before they reach a service, and then works inside
 * With, which needs both the disk and the storage service. Changes to a pool's make-up start a
 * backup once they have succeeded. Creating or destroying the system pool also switches the system
 * mode, so the order of steps in Create and Destroy matters. PoolServicesOf supplies the outside
 * effects for the running system.
 */
#include "os/cmd/disk/routes_pool.h"

#include <algorithm>
#include <future>
#include <set>

#include "common/concurrent/safe_go.h"
#include "common/led/led.h"
#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/osentity/system_mode.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/cmd/disk/routes_disk.h"
#include "os/internal/application/backup/backup.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/utils/restart.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::diskroutes {

namespace {

using osentity::BlockDevice;
namespace dk = osservice::disk;
// This name decides the order of listings, what Check looks for, and whether Destroy resets the
// mode.
constexpr std::string_view kSysPool = "syspool";

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Fail(web::Context& ctx, const Error& e) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, e)); }
void FailKey(web::Context& ctx, const char* key) { Fail(ctx, I18nError(codes::kFail, key)); }
void Done(web::Context& ctx) { Reply(ctx, restjson::OkResJson()); }
template <class T>
void Data(web::Context& ctx, const T& v) {
  ctx.JSON(200, restjson::OkResJson(nlohmann::json(v)));
}

template <class T>
std::optional<T> Body(web::Context& ctx) {
  auto body = ctx.Body();
  if (!body) return std::nullopt;
  auto rec = jsonrec::Parse<T>(*body);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

bool PoolName(std::string_view n) { return osentity::IsValidPoolName(n); }

// "syspool" first, then by label in byte order.
template <class T>
void SortPools(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    // The name picks out the system pool while the label orders the others: a syspool labelled
    // "zeta" still precedes "Beta" and "alpha", and "Beta" precedes "alpha" because capitals have
    // lower byte values.
    if ((a.PoolName == kSysPool) != (b.PoolName == kSysPool)) return a.PoolName == kSysPool;
    return a.PoolLabel < b.PoolLabel;
  });
}

class PoolRoutes {
 public:
  explicit PoolRoutes(PoolServices s) : s_(std::move(s)) {
    // A go supplied with the services is kept; after this line Backup can rely on it being set.
    if (!s_.go) s_.go = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
  }

  // Runs fn with both services, or answers that they are not ready.
  template <class F>
  void With(web::Context& ctx, F&& fn) {
    // Both services are required even by handlers that use one of them. The pointers stay in this
    // frame, so the references given to fn hold until it returns and no longer.
    auto d = s_.disk ? s_.disk() : nullptr;
    auto st = s_.storage ? s_.storage() : nullptr;
    if (!d || !st) return Reply(ctx, restjson::ErrorResJsonWithMsg("storage service not ready"));
    fn(*d, *st);
  }
  bool Admin(web::Context& ctx) {
    if (s_.is_admin && s_.is_admin(ctx.Username())) return true;
    Fail(ctx, I18nError(std::string(codes::kForbidden), "error.fs.permission_denied"));
    return false;
  }
  void Backup() {
    // Only starts the backup: with the default go it runs apart from the request, and its outcome
    // does not reach the answer. Call it after the change has succeeded.
    if (s_.backup) s_.go(s_.backup);
  }
  // The pool must have a record.
  bool CheckPool(web::Context& ctx, osservice::StorageService& st, const std::string& pool) {
    // On false the error has already been answered, so the handler just returns.
    auto p = st.GetStoragePool(false, pool);
    if (!p) {
      Fail(ctx, p.error());
      return false;
    }
    return true;
  }

  void Check(web::Context& ctx) {
    std::vector<std::string> devices;
    // Accepts a repeated parameter, a comma list or both: devices=sda,sdb&devices=sdc gives three
    // names. Empty pieces are dropped.
    for (const auto& v : ctx.QueryValues("devices")) {
      size_t at = 0;
      // at may equal the size: for "sda," the last round starts at 4, takes an empty piece and
      // sets at to 5, which ends the loop. substr permits a start at the very end.
      while (at <= v.size()) {
        size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        std::string name = v.substr(at, end - at);
        if (!name.empty()) devices.push_back(std::move(name));
        at = end + 1;
      }
    }
    if (devices.empty()) return ParamErr(ctx);
    for (const auto& d : devices) {
      if (!dk::IsKernelName(d)) return ParamErr(ctx);
    }
    With(ctx, [&](osservice::DiskService& d, osservice::StorageService&) {
      auto bds = d.GetDiskInfos(devices);
      if (!bds) return Fail(ctx, bds.error());
      bool found = false;
      // Traces count only while the appliance is not set up; in another mode, or with no mode
      // function, the answer is false. Two layouts count: an encrypted container whose label
      // begins with "disk-", and a disk without a file system of its own whose first child is a
      // member of the system pool.
      if (s_.mode && s_.mode() == osconst::kModeInitial) {
        for (const auto& bd : *bds) {
          if (bd.FsType == "crypto_LUKS" && bd.Label.starts_with("disk-")) found = true;
          if (bd.FsType.empty() && !bd.Children.empty() && bd.Children[0].FsType == "zfs_member" &&
              bd.Children[0].Label == kSysPool) {
            found = true;
          }
        }
      }
      Data(ctx, found);
    });
  }

  void List(web::Context& ctx) {
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      std::vector<std::string> names;
      const std::string group = ctx.Header("x-group-name");
      const std::string ns = ctx.Header("x-namespace");
      // A group owner outside the "common" namespace sees just the pool that holds the group's
      // space. A group without one gets an empty array, because going on with no names would ask
      // for the pools unfiltered.
      if (group == osentity::kGroupOwner && !ns.empty() && ns != "common" && s_.group_space_pool) {
        auto pool = s_.group_space_pool(ns);
        if (!pool) return Fail(ctx, pool.error());
        if (pool->empty()) return Data(ctx, nlohmann::json::array());
        names.push_back(*pool);
      }
      auto pools = st.GetStoragePoolMap(true, names);
      if (!pools) return Fail(ctx, pools.error());
      std::vector<osentity::StoragePoolBasicData> out;
      for (const auto& [name, p] : *pools) {
        // Exported pools are left out here, though Info lists them.
        if (p.State == zfsutils::kStateExported) continue;
        osentity::StoragePoolBasicData b;
        b.PoolName = p.PoolName;
        b.PoolLabel = p.PoolLabel;
        // A pool whose usage cannot be read stays in the list with default figures.
        auto u = st.GetStoragePoolUsage(name);
        b.Usage = u ? *u : osentity::StoragePoolUsage{};
        out.push_back(std::move(b));
      }
      SortPools(out);
      Data(ctx, out);
    });
  }

  void Label(web::Context& ctx) {
    const std::string pool = ctx.Query("poolName");
    if (pool.empty() || !PoolName(pool)) return ParamErr(ctx);
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      auto pools = st.GetStoragePoolMap(false, {pool});
      if (!pools) return Fail(ctx, pools.error());
      osentity::StoragePoolBasicData b;
      b.PoolName = pools->begin()->second.PoolName;
      b.PoolLabel = pools->begin()->second.PoolLabel;
      Data(ctx, b);
    });
  }

  // The bay LEDs of the request's devices: kind and id of each root disk.
  std::vector<std::pair<std::string, std::string>> Bays(osservice::DiskService& d, const std::vector<std::string>& devs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& name : devs) {
      // Names that cannot be found are skipped, so the result may be shorter than devs. The LED is
      // chosen by the root disk, also when the name is that of a partition.
      auto bd = d.GetDiskInfoByName(name, true);
      if (!bd) continue;
      const BlockDevice root = d.FindRootBDWithReverseBD(*bd);
      out.emplace_back(root.Tran == "nvme" ? std::string(led::kBlockNvme) : std::string(led::kBlockHctl), root.Hctl);
    }
    return out;
  }
  void Leds(const std::vector<std::pair<std::string, std::string>>& bays, int colour, int state) {
    if (!s_.bay_led) return;
    for (const auto& [kind, id] : bays) s_.bay_led(kind, id, colour, state);
  }

  void Create(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::CreateStoragePoolParam>(ctx);
    // Each parity shard needs two devices: 2 shards need 4, so 3 devices are refused, while 0
    // shards accept a single device. The size is cast to a signed type so that a negative
    // ParityShards is not compared as a huge unsigned number; the last test refuses it.
    if (!p || p->Password.empty() || p->Devices.empty() ||
        static_cast<int64_t>(p->Devices.size()) < 2 * p->ParityShards || p->ParityShards < 0) {
      return ParamErr(ctx);
    }
    if (!p->PoolName.empty() && !PoolName(p->PoolName)) return ParamErr(ctx);
    for (const auto& d : p->Devices) {
      if (!dk::IsKernelName(d)) return ParamErr(ctx);
    }
    if (p->FS.empty()) p->FS = "zfs";
    auto user = s_.user ? s_.user() : nullptr;
    if (!user) return Reply(ctx, restjson::ErrorResJsonWithMsg("user service not ready"));
    // The password is that of the calling account, asked for on top of the administrator right and
    // before a disk is looked at.
    if (auto st = user->CheckPwd(ctx.Username(), p->Password); !st) return Fail(ctx, st.error());
    With(ctx, [&](osservice::DiskService& d, osservice::StorageService& st) {
      auto bds = d.GetDiskInfos(p->Devices);
      if (!bds) return Fail(ctx, bds.error());
      for (const auto& bd : *bds) {
        if (st.IsDiskInStoragePool(bd, true)) return FailKey(ctx, "error.storage.pool_disk_exist");
      }
      p->BlockDevices = *bds;
      // Worked out once before the creation, so the LEDs that blink are the ones that later turn
      // red or steady blue.
      const auto bays = Bays(d, p->Devices);
      Leds(bays, led::kBlue, led::kStateBlinkFast);
      // Must be asked before the creation, since afterwards the new pool itself could be the
      // system pool.
      const bool had_system = st.GetStoragePool(false, std::string(kSysPool)).has_value();
      if (auto made = st.CreateStoragePool(*p); !made) {
        Leds(bays, led::kRed, led::kStateOn);
        return Fail(ctx, made.error());
      }
      Leds(bays, led::kBlue, led::kStateOn);
      // Without a system pool so far, the new pool switches the mode even if the request did not
      // set System.
      if (p->System || !had_system) {
        TVL_LOGI("系统存储池已创建，系统模式设置为正常");
        if (s_.set_mode) {
          // The pool exists by now, so a failed switch is logged and the request still succeeds.
          if (auto m = s_.set_mode(osconst::kModeNormal); !m) TVL_LOGE("set system mode: {}", m.error().msg);
        }
        if (s_.system_pool_ready) s_.system_pool_ready();
      }
      Backup();
      Done(ctx);
    });
  }

  void Update(web::Context& ctx) {
    if (!Admin(ctx)) return;
    const std::string pool = ctx.Query("poolName"), prop = ctx.Query("property"), value = ctx.Query("value");
    if (pool.empty() || prop.empty() || value.empty() || !PoolName(pool)) return ParamErr(ctx);
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      if (auto r = st.UpdateStoragePool(pool, prop, value); !r) return Fail(ctx, r.error());
      Done(ctx);
    });
  }

  void Destroy(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::DestroyStoragePoolParam>(ctx);
    if (!p || p->PoolName.empty() || p->Password.empty() || !PoolName(p->PoolName)) return ParamErr(ctx);
    auto user = s_.user ? s_.user() : nullptr;
    if (!user) return Reply(ctx, restjson::ErrorResJsonWithMsg("user service not ready"));
    if (auto st = user->CheckPwd(ctx.Username(), p->Password); !st) return Fail(ctx, st.error());
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      if (auto r = st.DestroyStoragePool({p->PoolName}); !r) return Fail(ctx, r.error());
      // From here on the pool is gone: a failed mode switch or restart is logged and the answer
      // stays a success. Losing the system pool returns the appliance to the initial mode, the one
      // in which Check looks for traces.
      const bool system = p->PoolName == kSysPool;
      if (system && s_.set_mode) {
        if (auto m = s_.set_mode(osconst::kModeInitial); !m) TVL_LOGE("set system mode: {}", m.error().msg);
      }
      Backup();
      if (system && s_.restart) {
        if (auto r = s_.restart(); !r) TVL_LOGE("restart service: {}", r.error().msg);
      }
      Done(ctx);
    });
  }

  // Copies one node of the pool's tree and calls itself for its members, so a mirror of two disks
  // becomes a node with two entries. Only nodes of the disk type are matched to a block device.
  osentity::VdevV1Resp Convert(osservice::DiskService& d, const osentity::VDevV1& v) {
    osentity::VdevV1Resp r;
    r.State = v.State;
    r.Model = v.Model;
    r.Serial = v.Serial;
    r.Encrypted = v.Encrypted;
    r.UUID = v.UUID;
    r.VdevName = v.VdevName;
    r.VdevClass = v.VdevClass;
    r.VdevType = v.VdevType;
    if (v.VdevType == zfsutils::kTypeDisk) {
      // An encrypted member is found by its UUID, another by its symlink name. When the lookup
      // fails, "REMOVED" replaces the state the pool reported.
      auto bd = v.Encrypted ? d.GetDiskInfoByUUID(v.UUID, true) : d.GetDiskInfoByIdSymlink(v.VdevName, true);
      if (!bd) {
        r.State = "REMOVED";
      } else {
        std::string hctl = bd->Hctl;
        // For a partition, the address of the first entry in Children replaces its own in the bay
        // lookup. hctl is a copy, so moving bd below does not affect it.
        if (bd->Type == "part" && !bd->Children.empty()) hctl = bd->Children[0].Hctl;
        r.SlotNum = s_.slot_of ? s_.slot_of(hctl) : 0;
        r.DiskInfo = std::move(*bd);
      }
    }
    for (const auto& m : v.Vdevs) r.Vdevs.push_back(Convert(d, m));
    // Sorts each level by itself: members in a known bay first, by number, then the rest by name.
    // Slots 3, 0 and 1 come out as 1, 3, 0.
    std::stable_sort(r.Vdevs.begin(), r.Vdevs.end(), [](const auto& a, const auto& b) {
      if ((a.SlotNum > 0) != (b.SlotNum > 0)) return a.SlotNum > 0;
      if (a.SlotNum != b.SlotNum) return a.SlotNum < b.SlotNum;
      return a.VdevName < b.VdevName;
    });
    return r;
  }

  void Info(web::Context& ctx) {
    With(ctx, [&](osservice::DiskService& d, osservice::StorageService& st) {
      auto pools = st.GetStoragePoolMap(true, {});
      if (!pools) return Fail(ctx, pools.error());
      std::vector<std::future<osentity::StoragePoolResp>> parts;
      for (const auto& [name, rec] : *pools) {
        // One task per pool, each with its own copy of the record. The references to d and st hold
        // because the futures are waited for before With releases the services. The tasks share
        // this, so Convert must not change s_.
        parts.push_back(std::async(std::launch::async, [this, &d, &st, p = rec] {
          osentity::StoragePoolResp r;
          r.PoolName = p.PoolName;
          r.PoolLabel = p.PoolLabel;
          r.State = p.State;
          r.FS = p.FS;
          r.Encryption = p.Encryption;
          r.Compression = p.Compression;
          r.AutoTrim = p.AutoTrim;
          r.Scrubbing = p.Scrubbing;
          r.ScrubCron = p.ScrubCron;
          for (const auto& v : p.Vdevs) r.Vdevs.push_back(Convert(d, v));
          if (p.State != zfsutils::kStateExported) {
            // Assigns just the usage part, which is a base of the response, and leaves the fields
            // set above alone. An exported pool is not asked, and on an error the part keeps its
            // initial values.
            if (auto u = st.GetStoragePoolUsage(p.PoolName)) static_cast<osentity::StoragePoolUsage&>(r) = *u;
          }
          return r;
        }));
      }
      std::vector<osentity::StoragePoolResp> out;
      for (auto& f : parts) out.push_back(f.get());
      SortPools(out);
      Data(ctx, out);
    });
  }

  void Raw(web::Context& ctx) {
    const std::string pool = ctx.Query("poolName");
    if (!pool.empty() && !PoolName(pool)) return ParamErr(ctx);
    // Needs neither service, so it does not go through With. An empty name is allowed and passed
    // on; if the status cannot be had, the error's text is answered as the data.
    auto text = s_.raw_status ? s_.raw_status(pool) : zfsutils::GetRawZPoolStatus(pool);
    Data(ctx, text ? *text : text.error().msg);
  }

  void Scrub(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::ScrubPoolParam>(ctx);
    if (!p || p->PoolName.empty() || !PoolName(p->PoolName)) return ParamErr(ctx);
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      if (!CheckPool(ctx, st, p->PoolName)) return;
      if (auto r = st.ScrubStoragePool(p->PoolName, p->Cancel); !r) return Fail(ctx, r.error());
      Done(ctx);
    });
  }

  void ScrubJob(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::AddPoolScrubJobParam>(ctx);
    if (!p || p->PoolName.empty() || !PoolName(p->PoolName)) return ParamErr(ctx);
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      if (auto r = st.AddStoragePoolScrubJob(p->PoolName, p->Spec); !r) return Fail(ctx, r.error());
      Done(ctx);
    });
  }

  // A device and its partitions free for a pool: not mounted, in no pool; a LUKS
  // container's mapping is closed.
  std::optional<Error> InUse(osservice::StorageService& st, const BlockDevice& bd) {
    if (!bd.Mountpoint.empty()) return I18nError(codes::kFail, "error.disk.being_used");
    if (st.IsDiskInStoragePool(bd, false)) return I18nError(codes::kFail, "error.storage.pool_disk_exist");
    // More than a question: the mapping is closed here, so call InUse only when the device is
    // about to be used. A failed close does not count as in use, and the search ends at the
    // container.
    if (bd.FsType == "crypto_LUKS") {
      (void)secret::LUKSClose(bd.Label);
      return std::nullopt;
    }
    // A disk is free only if its children are too, at each level; the first reason found is
    // returned.
    for (const auto& c : bd.Children) {
      if (auto e = InUse(st, c)) return e;
    }
    return std::nullopt;
  }

  void VdevAdd(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::AddVdevParam>(ctx);
    if (!p || p->PoolName.empty() || p->Devices.empty() || !PoolName(p->PoolName)) return ParamErr(ctx);
    for (const auto& d : p->Devices) {
      if (!dk::IsKernelName(d)) return ParamErr(ctx);
    }
    With(ctx, [&](osservice::DiskService& d, osservice::StorageService& st) {
      auto bds = d.GetDiskInfos(p->Devices);
      if (!bds) return Fail(ctx, bds.error());
      for (const auto& bd : *bds) {
        if (auto e = InUse(st, bd)) return Fail(ctx, *e);
      }
      p->BlockDevices = *bds;
      if (!CheckPool(ctx, st, p->PoolName)) return;
      if (auto r = st.AddVDev(*p); !r) return Fail(ctx, r.error());
      Backup();
      Done(ctx);
    });
  }

  void VdevDel(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::DeleteVdevParam>(ctx);
    if (!p || p->PoolName.empty() || p->VdevNames.empty() || !PoolName(p->PoolName)) return ParamErr(ctx);
    for (const auto& n : p->VdevNames) {
      // Members go by the names the pool uses, such as "mirror-0", so the kernel name rule is not
      // applied here.
      if (!IsMemberName(n)) return ParamErr(ctx);
    }
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      if (!CheckPool(ctx, st, p->PoolName)) return;
      if (auto r = st.DeleteVDev(*p); !r) return Fail(ctx, r.error());
      Backup();
      Done(ctx);
    });
  }

  void Attach(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::AttachDiskParam>(ctx);
    // Two naming rules meet: Device is a member already in the pool, NewDevice a kernel name that
    // is looked up as a disk.
    if (!p || p->PoolName.empty() || p->Device.empty() || p->NewDevice.empty() || !PoolName(p->PoolName) ||
        !IsMemberName(p->Device) || !dk::IsKernelName(p->NewDevice)) {
      return ParamErr(ctx);
    }
    With(ctx, [&](osservice::DiskService& d, osservice::StorageService& st) {
      auto bd = d.GetDiskInfoByName(p->NewDevice);
      if (!bd) return Fail(ctx, bd.error());
      if (auto e = InUse(st, *bd)) return Fail(ctx, *e);
      p->NewBlockDevice = *bd;
      if (!CheckPool(ctx, st, p->PoolName)) return;
      if (auto r = st.AttachDisk(*p); !r) return Fail(ctx, r.error());
      Backup();
      Done(ctx);
    });
  }

  void Detach(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::DetachDiskParam>(ctx);
    if (!p || p->PoolName.empty() || p->Device.empty() || !PoolName(p->PoolName) || !IsMemberName(p->Device)) {
      return ParamErr(ctx);
    }
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      // An unknown pool is answered with the lookup's error, and DetachDisk is not called.
      if (!CheckPool(ctx, st, p->PoolName)) return;
      if (auto r = st.DetachDisk(*p); !r) return Fail(ctx, r.error());
      Backup();
      Done(ctx);
    });
  }

  void Replace(web::Context& ctx) {
    if (!Admin(ctx)) return;
    auto p = Body<osentity::ReplaceDiskParam>(ctx);
    if (!p || p->PoolName.empty() || p->Device.empty() || p->NewDevice.empty() || !PoolName(p->PoolName) ||
        !IsMemberName(p->Device) || !dk::IsKernelName(p->NewDevice)) {
      return ParamErr(ctx);
    }
    With(ctx, [&](osservice::DiskService&, osservice::StorageService& st) {
      if (!CheckPool(ctx, st, p->PoolName)) return;
      if (auto r = st.ReplaceDevice(*p); !r) return Fail(ctx, r.error());
      Backup();
      Done(ctx);
    });
  }

 private:
  PoolServices s_;
};

}  // namespace

// Keeps a member name to one plain path component: "mirror-0" and "usb-x-0:0" pass, while "a/b"
// fails on the slash, "-f" on its first character, and "." and ".." on the first test. Letters are
// compared by range, so the result does not depend on the locale.
bool IsMemberName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-' || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Takes the services, the administrator check and the bay lookup from ServicesOf, so that disk and
// pool routes decide alike. go and raw_status are not assigned here; the PoolRoutes constructor
// and Raw have a fallback for an empty one.
PoolServices PoolServicesOf(const osservice::TvlService& svc) {
  PoolServices s;
  Services disk = ServicesOf(svc);
  s.disk = disk.disk;
  s.storage = disk.storage;
  s.is_admin = disk.is_admin;
  s.slot_of = disk.slot_of;
  s.user = [u = svc.user]() -> std::shared_ptr<osservice::UserService> { return u; };
  s.bay_led = [](const std::string& kind, const std::string& id, int colour, int state) {
    led::GetHandler().BlockSetLED(kind, id, {colour}, state);
  };
  s.mode = [] {
    // The listener, when there is one, goes before the direct read, and set_mode below keeps the
    // same preference so that reading and writing use one source. A mode that cannot be read
    // becomes abnormal, which Check does not take for initial. Both returns are cast to int
    // because the lambda needs a single return type.
    if (osentity::ModeListener != nullptr) return static_cast<int>(osentity::ModeListener->GetSystemMode());
    auto m = osentity::GetSystemMode();
    return static_cast<int>(m ? *m : osconst::kModeAbnormal);
  };
  s.set_mode = [](int m) {
    const auto mode = static_cast<osconst::Mode>(m);
    if (osentity::ModeListener != nullptr) return osentity::ModeListener->SetSystemMode(mode);
    return osentity::SetSystemMode(mode);
  };
  s.restart = [] { return osutils::RestartTarvelle(); };
  s.group_space_pool = [storage = disk.storage](const std::string& ns) -> Result<std::string> {
    auto st = storage ? storage() : nullptr;
    if (!st) return Err("storage service not ready");
    auto info = st->GetGroupStorageSpace(ns);
    if (!info) return Err(info.error());
    // An empty text means that the group has no space record, which List answers with an empty
    // array; it is not an error.
    return *info ? (*info)->PoolName : std::string();
  };
  s.backup = [] {
    // The outcome goes back to no request, so a failure is logged here.
    if (auto st = application::backup::BackupToDest(); !st) TVL_LOGE("BackupToDest: {}", st.error().msg);
  };
  return s;
}

void RegisterPoolRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterPoolRoutesWith(group, PoolServicesOf(svc));
}

void RegisterPoolRoutesWith(web::RouteGroup& group, PoolServices s) {
  // Each handler holds a share of this one object, which therefore lives as long as the group
  // keeps one of them.
  auto r = std::make_shared<PoolRoutes>(std::move(s));
  auto h = [r](void (PoolRoutes::*fn)(web::Context&)) { return [r, fn](web::Context& ctx) { ((*r).*fn)(ctx); }; };
  group.GET("/pool/check", h(&PoolRoutes::Check));
  group.GET("/pool/list", h(&PoolRoutes::List));
  group.GET("/pool/label", h(&PoolRoutes::Label));
  group.POST("/pool/create", h(&PoolRoutes::Create));
  group.POST("/pool/update", h(&PoolRoutes::Update));
  group.POST("/pool/destroy", h(&PoolRoutes::Destroy));
  group.GET("/pool/info", h(&PoolRoutes::Info));
  group.GET("/pool/info/raw", h(&PoolRoutes::Raw));
  group.POST("/pool/scrub", h(&PoolRoutes::Scrub));
  group.POST("/pool/scrub/job", h(&PoolRoutes::ScrubJob));
  group.POST("/pool/vdev/add", h(&PoolRoutes::VdevAdd));
  group.POST("/pool/vdev/del", h(&PoolRoutes::VdevDel));
  group.POST("/pool/vdev/attach", h(&PoolRoutes::Attach));
  group.POST("/pool/vdev/detach", h(&PoolRoutes::Detach));
  group.POST("/pool/dev/replace", h(&PoolRoutes::Replace));
}

}  // namespace tvl::diskroutes
