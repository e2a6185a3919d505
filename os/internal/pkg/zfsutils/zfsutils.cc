/*
 * Runs the `zpool` and `zfs` tools, turns their text into records, and builds the device layout
 * and argument list of a new pool. Queries that need the printed text go through RunLimited, the
 * rest through RunLimitedStatus, so both kinds have the same time limit. FillZPoolStatus passes
 * the status text to ParseZPoolStatus, which builds a device tree per section and then copies
 * states from it onto the vdevs already in the record. For a new pool, GenerateVDev sets
 * DeviceName but not DevicePath, while GenerateVdevCmdArgs reads only DevicePath, so the caller
 * fills in the paths between the two. No state is kept between calls.
 */
#include "os/internal/pkg/zfsutils/zfsutils.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"

namespace tvl::zfsutils {
namespace {

using osentity::StoragePoolDO;
using osentity::VDevV1;

// Splits at runs of spaces and tabs, so a field is never empty: "  sda  ONLINE" gives "sda" and
// "ONLINE". The views point into the caller's text and must not outlive it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keeps empty lines, unlike Fields. The `<=` in the loop means that "a\n" gives "a" and "", and
// empty text gives one empty line, so callers skip blanks themselves. The views share the lifetime
// of the text.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view line = s.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    i = j + 1;
  }
  return out;
}

sutils::CmdOutput RunLimited(std::string program, std::vector<std::string> args) {
  return sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd(std::move(program), std::move(args)),
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(kCmdTimeout)));
}

Status RunLimitedStatus(std::string program, std::vector<std::string> args) {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(std::move(program), std::move(args)),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kCmdTimeout)));
}

// One device line of the status tree.
struct Node {
  std::string name;
  std::string alias;  // base name of a "was /dev/..." note
  std::string state;
  // Indentation after the tab, two spaces a level: 1 for a top-level device or group, 2 for a
  // group's member, 3 and more for devices nested in a member.
  int depth = 0;
  std::vector<Node> children;
};

// The tree of one section: the pool's own devices ("") or "logs", "cache", "spares".
struct Section {
  std::string name;
  std::vector<Node> tops;
};

// Devices under "special" and "dedup" get sections of their own, which keeps them out of the
// pool's normal devices; SectionOfClass never leads to those two.
bool IsSectionWord(std::string_view w) {
  return w == "logs" || w == "cache" || w == "spares" || w == "special" || w == "dedup";
}

// `{:?}` quotes and escapes the line, so tabs and other control characters show up in the message.
Error Unparsable(std::string_view why, std::string_view line) {
  return Error(fmt::format("zpool status: unparsable output ({}): {:?}", why, std::string(line)));
}

// Depth-first search that starts with `n` itself. The alias lets a disk be found by its old device
// name when the status lists it under another name. The result points into the tree and holds only
// while the tree is unchanged.
const Node* FindByName(const Node& n, std::string_view name) {
  if (n.name == name || (!n.alias.empty() && n.alias == name)) return &n;
  for (const auto& c : n.children) {
    if (const Node* f = FindByName(c, name)) return f;
  }
  return nullptr;
}

// Any other class, "normal" included, gives "", which is the name of the pool's own section.
std::string_view SectionOfClass(std::string_view cls) {
  if (cls == kClassLogs) return "logs";
  if (cls == kClassCache) return "cache";
  if (cls == kClassSpares) return "spares";
  return "";
}

// State given to a vdev of the record that the status text does not list.
constexpr std::string_view kMissingState = "UNAVAIL";

}  // namespace

bool IsGroupType(std::string_view type) {
  return type == kTypeMirror || type == kTypeRaidz || type == kTypeRaidz2 || type == kTypeRaidz3;
}

// Only top-level entries change; the members inside a group keep the state they had.
void MarkExported(StoragePoolDO& pool) {
  pool.State = std::string(kStateExported);
  for (auto& v : pool.Vdevs) v.State = std::string(kStateOffline);
}

// Works in two passes: the loop over the lines builds the sections, then the record's vdevs are
// looked up in them. Results go into a copy that replaces `pool` at the very end, which is why
// every error return leaves the record untouched.
Status ParseZPoolStatus(std::string_view text, StoragePoolDO& pool) {
  std::optional<std::string> state;
  bool scrubbing = false;
  bool seen_pool_line = false;
  std::vector<Section> sections;
  // Lives outside the loop because the device tree follows its `config:` line on tabbed lines that
  // carry no key of their own.
  std::string key;

  for (std::string_view raw : Lines(text)) {
    // This also guarantees that `raw` is not empty, which raw.front() below requires.
    if (sutils::TrimSpace(raw).empty()) continue;
    std::string_view value;
    bool tabbed = false;
    if (raw.front() == '\t') {
      tabbed = true;
      // Only the tab is cut off; the spaces after it carry the depth and must survive.
      value = raw.substr(1);
    } else {
      const auto colon = raw.find(':');
      if (colon == std::string_view::npos) continue;
      key = std::string(sutils::TrimSpace(raw.substr(0, colon)));
      value = sutils::TrimSpace(raw.substr(colon + 1));
      // `config:` has nothing after its colon. The key is stored by now, so the tabbed lines that
      // follow still belong to it.
      if (value.empty()) continue;
    }
    if (key == "state" && !tabbed) {
      state = std::string(value);
    } else if (key == "scan" && !tabbed) {
      scrubbing = value.find("scrub in progress") != std::string_view::npos;
    } else if (key == "config" && tabbed) {
      size_t spaces = 0;
      while (spaces < value.size() && value[spaces] == ' ') ++spaces;
      const auto f = Fields(value);
      if (f.empty()) continue;
      if (spaces == 0) {
        if (f[0] == "NAME") continue;
        if (f.size() == 1 && IsSectionWord(f[0])) {
          if (!seen_pool_line) return std::unexpected(Unparsable("section before the pool", raw));
          sections.push_back(Section{std::string(f[0]), {}});
          continue;
        }
        // The pool's own line opens the unnamed section and is accepted once; a second one ends in
        // the error below. A record without a name accepts whichever pool the text describes.
        if (f.size() >= 2 && !seen_pool_line && (pool.PoolName.empty() || f[0] == pool.PoolName)) {
          seen_pool_line = true;
          sections.push_back(Section{"", {}});
          continue;
        }
        return std::unexpected(Unparsable("unexpected line", raw));
      }
      if (spaces % 2 != 0) return std::unexpected(Unparsable("odd indentation", raw));
      if (f.size() < 2) return std::unexpected(Unparsable("device line without a state", raw));
      // A section exists only after the pool line, so this check keeps sections.back() below
      // valid.
      if (sections.empty()) return std::unexpected(Unparsable("device before the pool", raw));
      const int depth = int(spaces / 2);
      Node n{std::string(f[0]), "", std::string(f[1]), depth, {}};
      // Looks past name and state for the note on a missing device: "123 UNAVAIL 0 0 0 was
      // /dev/sdb1" has "was" at index 5, and the alias becomes "sdb1". A path without a slash is
      // taken whole.
      for (size_t i = 2; i + 1 < f.size(); ++i) {
        if (f[i] == "was") {
          std::string_view p = f[i + 1];
          n.alias = std::string(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
        }
      }
      auto& tops = sections.back().tops;
      if (depth == 1) {
        tops.push_back(std::move(n));
        continue;
      }
      if (tops.empty()) return std::unexpected(Unparsable("member before its group", raw));
      // Lines come parent first, so the parent is the latest node one level up. Depth 2 uses the
      // last top directly; depth 3, such as a disk under "replacing-0", goes one step further to
      // that top's last child.
      Node* parent = &tops.back();
      for (int d = 2; d < depth; ++d) {
        if (parent->children.empty()) return std::unexpected(Unparsable("indentation skips a level", raw));
        parent = &parent->children.back();
      }
      parent->children.push_back(std::move(n));
    }
  }
  if (!state) return std::unexpected(Unparsable("no state line", ""));
  if (!seen_pool_line) return std::unexpected(Unparsable("no device tree", ""));

  StoragePoolDO out = pool;
  out.State = *state;
  out.Scrubbing = scrubbing;
  auto section_of = [&](std::string_view name) -> const Section* {
    for (const auto& s : sections) {
      if (s.name == name) return &s;
    }
    return nullptr;
  };
  for (auto& top : out.Vdevs) {
    const Section* sec = section_of(SectionOfClass(top.VdevClass));
    // An entry without members is a single device. The search covers the whole subtree of each
    // top, so the disk is also found when the status has nested it under another node.
    if (top.Vdevs.empty()) {
      const Node* found = nullptr;
      if (sec) {
        for (const auto& n : sec->tops) {
          if ((found = FindByName(n, top.VdevName))) break;
        }
      }
      top.State = found ? found->state : std::string(kMissingState);
      continue;
    }
    // A group: the status group that holds any of its members.
    const Node* group = nullptr;
    // The record may not know the status's group name yet, so groups are matched by membership.
    // One shared member is enough, and the first such group wins, so a group with a replaced disk
    // is still recognised.
    if (sec) {
      for (const auto& n : sec->tops) {
        if (n.children.empty()) continue;
        for (const auto& m : top.Vdevs) {
          if (FindByName(n, m.VdevName)) {
            group = &n;
            break;
          }
        }
        if (group) break;
      }
    }
    if (!group) {
      top.State = std::string(kMissingState);
      for (auto& m : top.Vdevs) m.State = std::string(kMissingState);
      continue;
    }
    top.State = group->state;
    // Takes over names such as "mirror-0". An entry of type "disk" that has members keeps its own
    // name.
    if (top.VdevType != kTypeDisk) top.VdevName = group->name;
    for (auto& m : top.Vdevs) {
      // Only the matched group is searched: a member listed elsewhere in the pool still counts as
      // missing here.
      const Node* f = FindByName(*group, m.VdevName);
      m.State = f ? f->state : std::string(kMissingState);
    }
  }
  pool = std::move(out);
  return Ok();
}

Status FillZPoolStatus(StoragePoolDO* pool) {
  if (pool == nullptr || pool->Vdevs.empty()) return Ok();
  auto res = RunLimited("zpool", {"status", pool->PoolName});
  if (!res.ok()) {
    MarkExported(*pool);
    // The tool's own error text is preferred; the runner's message stands in when the tool printed
    // nothing.
    std::string msg = std::string(sutils::TrimSpace(res.err));
    return std::unexpected(Error(msg.empty() ? res.status.error().msg : msg));
  }
  return ParseZPoolStatus(res.out, *pool);
}

Result<std::string> GetRawZPoolStatus(std::string_view pool_name) {
  std::vector<std::string> args{"status"};
  // Without a name argument `zpool status` reports every imported pool.
  if (!pool_name.empty()) args.emplace_back(pool_name);
  auto res = RunLimited("zpool", std::move(args));
  if (!res.ok()) return std::unexpected(Error(res.err.empty() ? res.status.error().msg : res.err));
  return res.out;
}

bool IsPoolImported(std::string_view pool_name) {
  return RunLimitedStatus("zpool", {"status", std::string(pool_name)}).has_value();
}

// Expects the exact numbers that `-p` prints: "1024\t2048\t0" gives Used 1024, Free 2048 and Quota
// 0.
Result<osentity::FSUsage> ParseZfsUsage(std::string_view out) {
  const auto f = Fields(sutils::TrimSpace(out));
  if (f.size() != 3) return Err("query zfs usage error");
  auto num = [](std::string_view s) -> uint64_t {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole field has to be digits: "12K" stops at the K and counts 0, as do "-" and a number
    // beyond 64 bits.
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
  };
  osentity::FSUsage u;
  u.Used = num(f[0]);
  u.Free = num(f[1]);
  u.Quota = num(f[2]);
  return u;
}

Result<osentity::FSUsage> ZfsUsage(std::string_view dataset) {
  auto res = RunLimited("zfs", {"list", "-Hp", "-o", "used,available,quota", std::string(dataset)});
  if (!res.ok()) return std::unexpected(Error(res.err.empty() ? res.status.error().msg : res.err));
  return ParseZfsUsage(res.out);
}

std::string GetDatasetProperty(std::string_view dataset, std::string_view property) {
  auto res = RunLimited("zfs", {"get", "-Hp", "-o", "value", std::string(property), std::string(dataset)});
  // A caller cannot tell a failed command from a property whose value is empty.
  if (!res.ok()) return "";
  return std::string(sutils::TrimSpace(res.out));
}

Status SetDatasetProperty(std::string_view dataset, std::string_view property, std::string_view value) {
  return RunLimitedStatus("zfs", {"set", fmt::format("{}={}", property, value), std::string(dataset)});
}

bool CheckDatasetExist(std::string_view dataset) {
  return RunLimitedStatus("zfs", {"list", std::string(dataset)}).has_value();
}

// Values that are not paths, such as "legacy" or the "-" of a volume, are passed on, so callers
// must expect them. Order and duplicates are kept.
std::vector<std::string> ParseMountPoints(std::string_view out) {
  std::vector<std::string> mps;
  if (out.empty()) return mps;
  for (std::string_view line : Lines(out)) {
    if (line == "none") continue;
    std::string_view t = sutils::TrimSpace(line);
    if (t.empty()) continue;
    mps.emplace_back(t);
  }
  return mps;
}

std::vector<std::string> GetAllMountPoints() {
  auto res = RunLimited("zfs", {"list", "-H", "-o", "mountpoint"});
  if (!res.ok()) return {};
  return ParseMountPoints(res.out);
}

void ClearPool(std::string_view pool_name) { (void)RunLimitedStatus("zpool", {"clear", std::string(pool_name)}); }

void ClearPoolVdev(std::string_view pool_name, std::string_view dev) {
  (void)RunLimitedStatus("zpool", {"clear", std::string(pool_name), std::string(dev)});
}

void OnlineVdev(std::string_view pool_name, std::string_view dev) {
  (void)RunLimitedStatus("zpool", {"online", std::string(pool_name), std::string(dev)});
}

void ExpandVdev(std::string_view pool_name, std::string_view dev) {
  (void)RunLimitedStatus("zpool", {"online", "-e", std::string(pool_name), std::string(dev)});
}

Status SetPoolProperty(std::string_view pool_name, std::string_view property, std::string_view value) {
  return RunLimitedStatus("zpool", {"set", fmt::format("{}={}", property, value), std::string(pool_name)});
}

std::vector<VDevV1> GenerateVDev(const std::vector<osentity::BlockDevice>& bds, bool encrypted, int64_t parity) {
  std::vector<VDevV1> leaves;
  leaves.reserve(bds.size());
  for (const auto& bd : bds) {
    VDevV1 v;
    v.DeviceName = bd.Name;
    v.Model = bd.Model;
    v.Serial = bd.Serial;
    v.Encrypted = encrypted;
    v.VdevClass = std::string(kClassNormal);
    v.VdevType = std::string(kTypeDisk);
    leaves.push_back(std::move(v));
  }
  // Here each disk stays a top-level entry, so the pool has no redundancy.
  if (parity < 1 || parity > 3) return leaves;
  VDevV1 group;
  group.VdevClass = std::string(kClassNormal);
  // The disks are counted before the leaves are moved into the group below. With parity 1, two
  // disks give "mirror" and three give "raidz"; parity 2 and 3 ignore the count.
  if (parity == 1) {
    group.VdevType = std::string(leaves.size() == 2 ? kTypeMirror : kTypeRaidz);
  } else {
    group.VdevType = std::string(parity == 2 ? kTypeRaidz2 : kTypeRaidz3);
  }
  group.Vdevs = std::move(leaves);
  return {std::move(group)};
}

// The class word comes from the first entry alone, so one call must hold entries of a single
// class. A "logs" mirror of /dev/sda and /dev/sdb gives: log mirror /dev/sda /dev/sdb.
std::vector<std::string> GenerateVdevCmdArgs(const std::vector<VDevV1>& vdevs) {
  std::vector<std::string> args;
  if (vdevs.empty()) return args;
  const auto& cls = vdevs.front().VdevClass;
  if (cls == kClassLogs) args.emplace_back("log");
  if (cls == kClassCache) args.emplace_back("cache");
  if (cls == kClassSpares) args.emplace_back("spare");
  for (const auto& v : vdevs) {
    if (v.Vdevs.empty()) {
      args.push_back(v.DevicePath);
      continue;
    }
    // The type word tells `zpool` where a group begins. Without it the members are read as
    // separate single devices.
    if (v.VdevType != kTypeDisk && v.VdevType != kTypeFile) args.push_back(v.VdevType);
    for (const auto& m : v.Vdevs) args.push_back(m.DevicePath);
  }
  return args;
}

// Options come before the pool name and devices after it, as `zpool create` requires. `-o` sets
// pool properties, `-O` those of the root dataset, which child datasets inherit. ashift=12 means
// sectors of 2^12 = 4096 bytes.
std::vector<std::string> ZpoolCreateArgs(const StoragePoolDO& pool) {
  std::vector<std::string> args{"create", "-f", "-o", "ashift=12", "-o", "failmode=continue",
                                "-O", "atime=off", "-O", "acltype=posixacl", "-O", "xattr=sa",
                                "-O", "mountpoint=none"};
  if (pool.AutoTrim) {
    args.emplace_back("-o");
    args.emplace_back("autotrim=on");
  }
  args.emplace_back("-O");
  args.emplace_back(pool.Compression ? "compression=lz4" : "compression=off");
  args.push_back(pool.PoolName);
  for (auto& a : GenerateVdevCmdArgs(pool.Vdevs)) args.push_back(std::move(a));
  return args;
}

// Goes by the layout, not by the current state of the members. A mirror of three gives 2; one with
// no members gives 0 instead of -1.
int Tolerance(const VDevV1& top) {
  if (top.VdevType == kTypeRaidz) return 1;
  if (top.VdevType == kTypeRaidz2) return 2;
  if (top.VdevType == kTypeRaidz3) return 3;
  if (top.VdevType == kTypeMirror) return top.Vdevs.empty() ? 0 : int(top.Vdevs.size()) - 1;
  return 0;
}

}  // namespace tvl::zfsutils
