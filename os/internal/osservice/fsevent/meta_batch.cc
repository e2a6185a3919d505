// Runs of raw events applied together: one transaction and a few multi-row statements
// for many events of one space, with the outcome of each event as if it had been
// applied alone, in order.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/log/log.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/fsevent/edge_row.h"
#include "os/internal/osservice/fsevent/meta_events.h"

namespace tvl::fsevent {

namespace {

using osservice::RawFileEvent;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `row` repeated n times, comma-separated: the VALUES list of a multi-row statement.
std::string Repeat(std::string_view row, size_t n) {
  // Repeat("(?)", 3) gives "(?),(?),(?)". With n = 0 the result is empty, which is not a valid
  // VALUES list, so the callers skip a statement they have no rows for.
  std::string out;
  out.reserve((row.size() + 1) * n);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += row;
  }
  return out;
}

// The number ends at the first slash, so two different places cannot give the same key: parent 12
// and name "a" give "12/a". The type is left out, so entries of different types with one name in
// one folder count as the same place.
std::string PlaceKey(uint64_t parent, std::string_view name) { return fmt::format("{}/{}", parent, name); }

// Equal keys stand for the same owner, namespace and pool. A run needs that, because its methods
// take the edge table and the ugn passed to Exec from the first event alone.
std::string SpaceKey(const RawFileEvent& ev) {
  return ev.ugn.Owner() + "-" + ev.ugn.Namespace + "_" + ev.poolName;
}

// The places and inodes an event reads or changes: two events of a run never share one.
std::vector<std::string> Touches(const RawFileEvent& ev) {
  // Inode keys start with '#' and place keys with a digit, so the two kinds cannot collide. A
  // rename of inode 5 from 10/a to 11/b gives "#5", "10/a" and "11/b"; a finished write gives "#5"
  // alone. The space is not part of a key, so equal numbers in two spaces only keep an order that
  // could have been relaxed. The parent folders' inodes are not listed: events on folders are
  // barriers in PlanRuns, so no folder row changes among events that may pass each other.
  std::vector<std::string> k{fmt::format("#{}", ev.inode)};
  switch (ev.action) {
    case kActCreate:
    case kActUnlink: k.push_back(PlaceKey(ev.parentIno, ev.name)); break;
    case kActRename:
      k.push_back(PlaceKey(ev.srcParentIno, ev.srcName));
      k.push_back(PlaceKey(ev.parentIno, ev.name));
      break;
    default: break;
  }
  return k;
}

}  // namespace

// Tells whether an event may share a run. Folders (type 2) stay out: removing one may take the
// rows below it along, and renaming one publishes a subtree event, both of which are done by the
// single-event handlers. Renames also read the path of a new parent from the folder rows, which
// must not change among reordered events.
bool RunBatchable(const RawFileEvent& ev) {
  switch (ev.action) {
    case kActCreate:
    case kActUnlink:
    case kActRename:
    case kActWriteFinished: return ev.fileType != 2;
    default: return false;
  }
}

// Returns the indexes of the events grouped into runs, each index once; the runs must be applied
// in the order returned. Take, in one space, a creation of inode 5 at 1/a, a finished write of
// inode 5 and a creation of inode 6 at 1/b. The first opens segment 0, the second has to follow it
// and opens segment 1, and the third depends on neither and joins segment 0. The plan is {0, 2},
// {1}.
std::vector<std::vector<size_t>> PlanRuns(const std::vector<RawFileEvent>& evs) {
  struct Seg {
    std::vector<size_t> idx;
    int action = 0;  // 0: a single event, which no later event passes
    std::string space;
  };
  std::vector<Seg> segs;
  size_t barrier = 0;  // the first segment a new event may join
  // Each place or inode: the last segment holding an event that touches it.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < evs.size(); ++i) {
    const RawFileEvent& ev = evs[i];
    if (!RunBatchable(ev)) {
      // The barrier moves behind this segment, so later events cannot join an earlier one. The map
      // can be emptied, as its entries point before the barrier and could no longer raise `from`.
      segs.push_back(Seg{{i}, 0, {}});
      barrier = segs.size();
      last.clear();
      continue;
    }
    auto keys = Touches(ev);
    std::string sk = SpaceKey(ev);
    // After every segment with an event it depends on; events that share no place
    // or inode commute, so the event joins the first run of its kind from there.
    size_t from = barrier;
    // If a touching event was last put in segment 2, the search starts at 3. Joining segment 2
    // itself would put two events on one place or inode into one run, and the statements of a run
    // rely on these being distinct.
    for (const auto& k : keys)
      if (auto it = last.find(k); it != last.end()) from = std::max(from, it->second + 1);
    size_t at = segs.size();
    for (size_t j = from; j < segs.size(); ++j) {
      if (segs[j].action == ev.action && segs[j].space == sk) {
        at = j;
        break;
      }
    }
    if (at == segs.size()) segs.push_back(Seg{{}, ev.action, sk});
    // Indexes are added in rising order, so a run keeps its events in the order of the input.
    segs[at].idx.push_back(i);
    for (auto& k : keys) {
      // A new key starts at 0. For a key seen before, `at` is already greater than the old value,
      // because the search began after it.
      auto& l = last[std::move(k)];
      l = std::max(l, at);
    }
  }
  std::vector<std::vector<size_t>> out;
  out.reserve(segs.size());
  for (auto& sg : segs) out.push_back(std::move(sg.idx));
  return out;
}

// Takes one run as PlanRuns builds it: one action, one space, no shared place or inode. The result
// holds one entry per event, in the order of evs. nullopt comes only from the unsliced path, when
// the events could not be applied together; with several slices a failed slice falls back to Apply
// right here, so a result is set.
std::optional<std::vector<MetaEvents::Applied>> MetaEvents::ApplyRun(std::vector<RawFileEvent>& evs) {
  if (evs.empty()) return std::vector<Applied>{};
  const size_t n = evs.size();
  const size_t slices = std::min(kRunWorkers, (n + kRunSlice - 1) / kRunSlice);
  if (slices <= 1 || !d_.go) return ApplySlice(evs);
  // The events of a run share no place and no inode: slices of it go side by side,
  // each in a transaction of its own. A slice whose transaction fails is applied one
  // event at a time.
  std::vector<Applied> out(n);
  // Rounded up, so the last slices can be short or empty. 5 events in 4 slices give per = 2 and
  // the ranges 0-2, 2-4 and 4-5; k = 3 would start at 6, past the end, and is stopped by the b >=
  // e check before an iterator is formed.
  const size_t per = (n + slices - 1) / slices;
  ForEach(slices, [&](size_t k) {
    const size_t b = k * per, e = std::min(n, b + per);
    if (b >= e) return;
    // The slice is moved into a vector of its own, as the Run methods work on a whole vector. The
    // events are moved back below because those methods write paths into them and Apply needs the
    // event in evs. The slices cover disjoint ranges of evs and out, so they need no lock.
    std::vector<RawFileEvent> part(std::make_move_iterator(evs.begin() + long(b)),
                                   std::make_move_iterator(evs.begin() + long(e)));
    auto res = ApplySlice(part);
    for (size_t i = b; i < e; ++i) {
      evs[i] = std::move(part[i - b]);
      out[i] = res ? std::move((*res)[i - b]) : Apply(evs[i]);
    }
  });
  return out;
}

// Goes by the action of the first event alone: the vector must not be empty, and a mixed one would
// be handled as that action throughout.
std::optional<std::vector<MetaEvents::Applied>> MetaEvents::ApplySlice(std::vector<RawFileEvent>& evs) {
  switch (evs.front().action) {
    case kActCreate: return RunCreate(evs);
    case kActUnlink: return RunUnlink(evs);
    case kActRename: return RunRename(evs);
    case kActWriteFinished: return RunWriteFinish(evs);
    default: return std::nullopt;
  }
}

// Calls fn with 0 to n - 1 and returns when the calls have ended. For one item, or without a pool,
// they run in order on this thread. Otherwise up to kRunWorkers threads, this one included, draw
// the next index from a shared state, so fn has to bear concurrent calls with different indexes.
void MetaEvents::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || !d_.go) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // Shared with the tasks: a task that starts only after the work is done finds
  // nothing left and never touches fn.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0, n = 0, active = 0;
    const std::function<void(size_t)>* fn = nullptr;
  };
  auto st = std::make_shared<State>();
  st->n = n;
  st->fn = &fn;
  auto work = [st] {
    std::unique_lock l(st->mu);
    while (st->next < st->n) {
      // The index is taken and `active` raised under one lock, so the waiter cannot see all
      // indexes taken and nothing active while a call is still to start. fn runs with the lock
      // released, or the workers would go one after another.
      size_t i = st->next++;
      ++st->active;
      l.unlock();
      concurrent::RunGuarded([&] { (*st->fn)(i); });
      l.lock();
      --st->active;
    }
    // A worker notifies when it finds no index left. The last one to finish does so after lowering
    // `active`, so the waiter wakes to a state in which both of its conditions hold.
    st->cv.notify_all();
  };
  for (size_t w = 1; w < std::min(n, kRunWorkers); ++w) d_.go(work);
  // The caller's thread works too, so the work ends even when the pool runs nothing.
  work();
  std::unique_lock l(st->mu);
  // st->fn points at the caller's function object, so returning while a call is active would leave
  // that call with a dangling pointer.
  st->cv.wait(l, [&] { return st->next >= st->n && st->active == 0; });
}

// Sends one refresh for a whole run, naming each folder once in the order first seen: "/a", "/b",
// "/a" becomes "/a", "/b". `ev` only supplies the space, which the events of a run share.
void MetaEvents::RefreshOnce(const RawFileEvent& ev, const std::vector<std::string>& dirs) {
  if (dirs.empty() || !d_.refresh) return;
  std::vector<std::string> uniq;
  std::set<std::string> seen;
  for (const auto& d : dirs)
    if (seen.insert(d).second) uniq.push_back(d);
  d_.refresh(ev.ugn, ev.poolName, uniq);
}

// Prepares the rows, stat information included, before the transaction opens, then inserts them
// chunk by chunk in one transaction. `done` ends as 1 for an inserted row, 2 for a place that
// already held the same inode, and 0 for neither, which leaves the event not ok. Write triggers
// and refreshes follow only for 1 and only after the transaction succeeded, so a replay causes
// neither.
std::optional<std::vector<MetaEvents::Applied>> MetaEvents::RunCreate(std::vector<RawFileEvent>& evs) {
  const size_t n = evs.size();
  const RawFileEvent& first = evs.front();
  const std::string t = EdgeTable(first.poolName);
  std::vector<EdgeRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    const RawFileEvent& ev = evs[i];
    EdgeRow& r = rows[i];
    r.inode = ev.inode;
    r.parent = ev.parentIno;
    r.type = ev.fileType;
    r.name = ev.name;
    r.full_path = ev.fullPath;
    r.parent_path = ParentDir(ev.fullPath);
    r.ignore = GetFileIgnoreStatus(ev.fullPath);
    FillMimeType(r);
    if (r.type == 1) {
      // A type 1 entry starts with the current time and is not looked up on disk; the finished
      // write records its real times and length.
      r.atime = r.mtime = r.ctime = NowMillis();
    } else {
      (void)FillStatInfo(r, ev.ugn, ev.poolName, r.full_path, r.type != 7);
    }
  }
  // RETURNING yields only the rows really inserted, so they are matched to their events by value
  // and not by position. The parent is cast to int64_t here as in the parameters, so a number
  // above the signed range still equals what the column gives back.
  auto key = [](int64_t parent, int64_t type, std::string_view name) {
    return fmt::format("{}:{}/{}", parent, type, name);
  };
  std::vector<char> done(n, 0);
  Status st = d_.rdb->Exec(first.ugn, [&](db::Handle& h) -> Status {
    // Cleared inside the body, so that if it is run again no mark of a rolled back insert
    // survives.
    std::fill(done.begin(), done.end(), 0);
    // A row takes 16 parameters and PostgreSQL accepts at most 65535 in a statement, so a chunk
    // has to stay below 4096 rows.
    for (size_t b = 0; b < n; b += kRunChunk) {
      const size_t e = std::min(n, b + kRunChunk);
      std::unordered_map<std::string, size_t> at;
      db::Params p;
      p.reserve((e - b) * 16);
      for (size_t i = b; i < e; ++i) {
        const EdgeRow& r = rows[i];
        at[key(int64_t(r.parent), r.type, r.name)] = i;
        p.insert(p.end(), {int64_t(r.inode), int64_t(r.parent), int64_t(r.type), r.name, r.full_path, r.parent_path,
                           r.mime_group, r.mime_detail, r.other_mime, r.ext, r.atime, r.mtime, r.ctime, r.length,
                           r.has_avatar, int64_t(r.ignore)});
      }
      auto ins = h.Query(fmt::format("INSERT INTO {} (inode, parent, type, name, full_path, parent_path, mime_group, "
                                     "mime_detail, other_mime, ext, atime, mtime, ctime, length, has_avatar, ignore) "
                                     "VALUES {} ON CONFLICT DO NOTHING RETURNING parent, type, name",
                                     t, Repeat("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", e - b)),
                         p);
      if (!ins) return std::unexpected(ins.error());
      for (int r = 0; r < ins->Size(); ++r) {
        auto it = at.find(key(ins->Int(r, 0), ins->Int(r, 1), ins->Get(r, 2)));
        if (it != at.end()) done[it->second] = 1;
      }
      // A place that holds the same inode already was created by an earlier delivery
      // of the same event (a replay after a restart): applied, nothing to do.
      db::Params q;
      size_t missing = 0;
      for (size_t i = b; i < e; ++i) {
        if (done[i]) continue;
        ++missing;
        // The first value is the index in the whole run, not in the chunk; it comes back as v.ord
        // and addresses `done` directly. The casts in this VALUES list are needed because a bare
        // parameter there has no target column to take its type from.
        q.insert(q.end(), {int64_t(i), int64_t(rows[i].parent), int64_t(rows[i].type), rows[i].name,
                           int64_t(rows[i].inode)});
      }
      if (missing == 0) continue;
      auto same = h.Query(fmt::format("SELECT v.ord FROM (VALUES {}) v(ord, parent, type, name, inode) JOIN {} e ON "
                                      "e.parent = v.parent AND e.type = v.type AND e.name = v.name AND e.inode = v.inode",
                                      Repeat("(?::bigint, ?::bigint, ?::int, ?::text, ?::bigint)", missing), t),
                          q);
      if (!same) return std::unexpected(same.error());
      for (int r = 0; r < same->Size(); ++r) done[size_t(same->Int(r, 0))] = 2;
    }
    return Ok();
  });
  if (!st) {
    TVL_LOGW("file events: a run of {} creations not applied together: {}", n, st.error().msg);
    return std::nullopt;
  }
  std::vector<Applied> out(n);
  std::vector<std::string> refresh;
  std::vector<std::pair<uint32_t, uint64_t>> written;
  for (size_t i = 0; i < n; ++i) {
    if (!done[i]) {
      TVL_LOGD("[Mknod-{}]不满足自身要求,延后操作", evs[i].inode);
      continue;
    }
    out[i].ok = true;
    if (done[i] == 2) continue;
    if (rows[i].type == 1) written.emplace_back(evs[i].fsDev, evs[i].inode);
    if (rows[i].ignore == 0) refresh.push_back(rows[i].parent_path);
  }
  if (!written.empty() && d_.tvlfs) {
    auto fs = d_.tvlfs;
    // The task owns the list and its own copy of fs and uses nothing of this frame, which may be
    // gone by the time the pool runs it.
    Go([fs, written = std::move(written)] {
      for (const auto& [dev, ino] : written) fs->TriggerFileWrite(dev, ino, true);
    });
  }
  RefreshOnce(first, refresh);
  return out;
}

// Finds and deletes the rows of a chunk in a single statement. The deleted row, not the event,
// supplies the path, ignore status and type that decide what is reported. An event without a
// matching row keeps an empty entry in `gone` and is returned not ok.
std::optional<std::vector<MetaEvents::Applied>> MetaEvents::RunUnlink(std::vector<RawFileEvent>& evs) {
  const size_t n = evs.size();
  const RawFileEvent& first = evs.front();
  const std::string t = EdgeTable(first.poolName);
  struct Gone {
    std::string full_path;
    uint8_t ignore = 0, type = 0;
  };
  std::vector<std::optional<Gone>> gone(n);
  Status st = d_.rdb->Exec(first.ugn, [&](db::Handle& h) -> Status {
    std::fill(gone.begin(), gone.end(), std::nullopt);
    for (size_t b = 0; b < n; b += kRunChunk) {
      const size_t e = std::min(n, b + kRunChunk);
      db::Params p;
      p.reserve((e - b) * 5);
      // The index travels as ord and ties each deleted row to its event. DISTINCT ON keeps the
      // lowest id per ord, so one event removes at most one row even if several types at its place
      // hold the inode. Folder rows are excluded, since deleting one here would strand the rows
      // below it.
      for (size_t i = b; i < e; ++i)
        p.insert(p.end(), {int64_t(i), int64_t(evs[i].parentIno), int64_t(evs[i].fileType), evs[i].name,
                           int64_t(evs[i].inode)});
      // The row of each removal: at its place with its inode, of its type (a removed
      // regular file may have been any non-folder: the monitor tells folder or not).
      auto del = h.Query(
          fmt::format("WITH v(ord, parent, type, name, inode) AS (VALUES {}), m AS (SELECT DISTINCT ON (v.ord) v.ord, "
                      "e.id FROM v JOIN {} e ON e.parent = v.parent AND e.name = v.name AND e.inode = v.inode AND "
                      "e.type <> 2 AND (v.type = 1 OR e.type = v.type) ORDER BY v.ord, e.id) "
                      "DELETE FROM {} d USING m WHERE d.id = m.id RETURNING m.ord, d.full_path, d.ignore, d.type",
                      Repeat("(?::bigint, ?::bigint, ?::int, ?::text, ?::bigint)", e - b), t, t),
          p);
      if (!del) return std::unexpected(del.error());
      for (int r = 0; r < del->Size(); ++r)
        gone[size_t(del->Int(r, 0))] = Gone{del->Text(r, 1), uint8_t(del->Int(r, 2)), uint8_t(del->Int(r, 3))};
    }
    return Ok();
  });
  if (!st) {
    TVL_LOGW("file events: a run of {} removals not applied together: {}", n, st.error().msg);
    return std::nullopt;
  }
  std::vector<Applied> out(n);
  std::vector<std::string> refresh;
  for (size_t i = 0; i < n; ++i) {
    if (!gone[i]) {
      TVL_LOGD("[Unlink-{}]不满足自身要求,延后操作", evs[i].inode);
      continue;
    }
    const Gone& g = *gone[i];
    evs[i].fullPath = g.full_path;
    out[i].ok = true;
    // Nothing is sent for a row with ignore 2: a move into that status has already sent
    // kAppDelete. The refresh below is stricter and wants ignore 0.
    if (g.type == 1 && g.ignore != 2) {
      osentity::FileEvent fe;
      fe.Inode = evs[i].inode;
      fe.Action = kAppDelete;
      fe.FullPath = g.full_path;
      out[i].app = fe;
    }
    if (!g.full_path.empty() && g.ignore == 0) refresh.push_back(ParentDir(g.full_path));
  }
  RefreshOnce(first, refresh);
  return out;
}

// Reads what a chunk needs up front (source rows, taken destinations, paths of new parent
// folders), decides each event in memory and writes the accepted moves with one UPDATE. Reading
// the destinations once is enough because the events of a run share no place: no move fills or
// frees the destination of another. An event that fails a check is left not ok without holding up
// the rest.
std::optional<std::vector<MetaEvents::Applied>> MetaEvents::RunRename(std::vector<RawFileEvent>& evs) {
  const size_t n = evs.size();
  const RawFileEvent& first = evs.front();
  const std::string t = EdgeTable(first.poolName);
  struct Old {
    int64_t id = 0;
    std::string full_path;
    uint8_t ignore = 0;
  };
  std::vector<Applied> out;
  std::vector<std::string> refresh;
  Status st = d_.rdb->Exec(first.ugn, [&](db::Handle& h) -> Status {
    out.assign(n, Applied{});
    refresh.clear();
    for (size_t b = 0; b < n; b += kRunChunk) {
      const size_t e = std::min(n, b + kRunChunk);
      const size_t m = e - b;
      // The source rows, the folders of new parents, and the destinations taken.
      db::Params src, dst;
      std::set<int64_t> parents;
      for (size_t i = b; i < e; ++i) {
        const RawFileEvent& ev = evs[i];
        src.insert(src.end(), {int64_t(i), int64_t(ev.srcParentIno), int64_t(ev.fileType), ev.srcName,
                               int64_t(ev.inode)});
        dst.insert(dst.end(), {int64_t(i), int64_t(ev.parentIno), int64_t(ev.fileType), ev.name, int64_t(ev.inode)});
        // Only a move into a different folder that is not the root needs a lookup; the other two
        // cases get their parent path below without a query.
        if (ev.parentIno != ev.srcParentIno && ev.parentIno != ev.rootIno) parents.insert(int64_t(ev.parentIno));
      }
      const std::string values = Repeat("(?::bigint, ?::bigint, ?::int, ?::text, ?::bigint)", m);
      auto olds = h.Query(fmt::format("SELECT v.ord, e.id, e.full_path, e.ignore FROM (VALUES {}) v(ord, parent, type, "
                                      "name, inode) JOIN {} e ON e.parent = v.parent AND e.type = v.type AND "
                                      "e.name = v.name AND e.inode = v.inode",
                                      values, t),
                          src);
      if (!olds) return std::unexpected(olds.error());
      std::map<size_t, Old> old;
      for (int r = 0; r < olds->Size(); ++r)
        old[size_t(olds->Int(r, 0))] = Old{olds->Int(r, 1), olds->Text(r, 2), uint8_t(olds->Int(r, 3))};
      auto taken = h.Query(fmt::format("SELECT v.ord, e.inode FROM (VALUES {}) v(ord, parent, type, name, inode) JOIN {} "
                                       "e ON e.parent = v.parent AND e.type = v.type AND e.name = v.name",
                                       values, t),
                           dst);
      if (!taken) return std::unexpected(taken.error());
      std::map<size_t, uint64_t> taken_by;
      for (int r = 0; r < taken->Size(); ++r) taken_by[size_t(taken->Int(r, 0))] = uint64_t(taken->Int(r, 1));
      // A folder's path from its inode: only when exactly one row holds the inode.
      std::map<int64_t, std::string> folder;
      if (!parents.empty()) {
        std::string list = "{";
        // Builds an array literal to pass as one parameter: 12 and 15 give "{12,15}". A list of
        // size 1 is the bare brace, so the first number gets no comma.
        for (int64_t p : parents) list += (list.size() > 1 ? "," : "") + std::to_string(p);
        list += "}";
        auto f = h.Query(fmt::format("SELECT inode, full_path FROM {} WHERE inode = ANY(?::bigint[])", t), {list});
        if (!f) return std::unexpected(f.error());
        // Counts the rows per inode. A second row clears the path, since it cannot be told which
        // of the two is right, and an empty path postpones the event below.
        std::map<int64_t, int> seen;
        for (int r = 0; r < f->Size(); ++r) {
          int64_t ino = f->Int(r, 0);
          if (++seen[ino] == 1) folder[ino] = f->Text(r, 1);
          else folder[ino].clear();
        }
      }
      std::vector<std::pair<int64_t, EdgeRow>> updates;
      for (size_t i = b; i < e; ++i) {
        RawFileEvent& ev = evs[i];
        auto o = old.find(i);
        if (o == old.end() || o->second.full_path.empty()) {
          // Moved already by an earlier delivery of the same event (a replay after
          // a restart): applied, nothing to do.
          auto tk = taken_by.find(i);
          if (o == old.end() && tk != taken_by.end() && tk->second == ev.inode) out[i].ok = true;
          else TVL_LOGD("[Rename-{}]不满足自身要求,延后操作", ev.inode);
          continue;
        }
        // Renaming /a/x to /a/y takes the parent path /a from the old path. A move into the root
        // gives "/", any other one the path in `folder`. A parent without a row leaves the string
        // empty.
        std::string parent_path;
        if (ev.parentIno == ev.srcParentIno) parent_path = ParentDir(o->second.full_path);
        else if (ev.parentIno == ev.rootIno) parent_path = "/";
        else if (auto f = folder.find(int64_t(ev.parentIno)); f != folder.end()) parent_path = f->second;
        if (parent_path.empty()) {
          TVL_LOGD("[Rename-{}]不满足目的父级要求,延后操作", ev.inode);
          continue;
        }
        if (taken_by.contains(i)) {
          TVL_LOGD("[Rename-{}]不满足目的路径要求,延后操作", ev.inode);
          continue;
        }
        std::string new_path = JoinRel(parent_path, ev.name);
        // evs belongs to the caller, so these paths reach it too. They are set before the UPDATE
        // runs; should the transaction fail, HandleRename works them out again.
        ev.srcFullPath = o->second.full_path;
        ev.fullPath = new_path;
        EdgeRow nr;
        nr.inode = ev.inode;
        nr.parent = ev.parentIno;
        nr.type = ev.fileType;
        nr.name = ev.name;
        nr.full_path = new_path;
        nr.parent_path = parent_path;
        nr.ignore = GetFileIgnoreStatus(new_path);
        FillMimeType(nr);
        (void)FillStatInfo(nr, ev.ugn, ev.poolName, nr.full_path, true);
        // Has to come after FillMimeType and FillStatInfo, as it reads the mime group, the
        // extension and the length.
        nr.has_avatar = IfFileHasAvatar(nr.mime_group, nr.ext, nr.length);
        const uint8_t was = o->second.ignore, now = nr.ignore;
        const std::string& old_path = o->second.full_path;
        // The app event follows from the ignore status before and after, 2 being what
        // SubtreeUpdate writes for kTrash. 2 to 0 is an addition, 0 or 1 to 2 a deletion under the
        // old path, and the rest, such as 0 to 0 or 2 to 1, a rename. In that last case a file
        // leaving /.tarvelle/chunks while it is still being written sends nothing; its finished
        // write sends kAppAdd if the row then has ignore 0.
        if (ev.fileType == 1) {
          osentity::FileEvent fe;
          fe.Inode = ev.inode;
          if (was == 2 && now == 0) {
            fe.Action = kAppAdd;
            fe.FullPath = new_path;
            out[i].app = fe;
          } else if (was != 2 && now == 2) {
            fe.Action = kAppDelete;
            fe.FullPath = old_path;
            out[i].app = fe;
          } else if (!(old_path.starts_with("/.tarvelle/chunks") && d_.tvlfs &&
                       d_.tvlfs->CheckFileWriting(ev.fsDev, ev.inode))) {
            fe.Action = kAppRename;
            fe.SrcFullPath = old_path;
            fe.FullPath = new_path;
            out[i].app = fe;
          }
        }
        if (was == 0) refresh.push_back(ParentDir(old_path));
        if (now == 0 && ev.parentIno != ev.srcParentIno) refresh.push_back(parent_path);
        out[i].ok = true;
        updates.emplace_back(o->second.id, std::move(nr));
      }
      if (updates.empty()) continue;
      db::Params p;
      p.reserve(updates.size() * 16);
      // The 16 values must keep the order of the column list of v and of the casts in the
      // statement. The row is addressed by id because its place columns are what changes; the
      // inode is not written, as a move keeps it.
      for (const auto& [id, r] : updates)
        p.insert(p.end(), {id, int64_t(r.parent), int64_t(r.type), r.name, r.full_path, r.parent_path, r.mime_group,
                           r.mime_detail, r.other_mime, r.ext, r.atime, r.mtime, r.ctime, r.length, r.has_avatar,
                           int64_t(r.ignore)});
      auto u = h.Exec(
          fmt::format("UPDATE {} SET parent = v.parent, type = v.type, name = v.name, full_path = v.full_path, "
                      "parent_path = v.parent_path, mime_group = v.mime_group, mime_detail = v.mime_detail, "
                      "other_mime = v.other_mime, ext = v.ext, atime = v.atime, mtime = v.mtime, ctime = v.ctime, "
                      "length = v.length, has_avatar = v.has_avatar, ignore = v.ignore FROM (VALUES {}) v(id, parent, "
                      "type, name, full_path, parent_path, mime_group, mime_detail, other_mime, ext, atime, mtime, "
                      "ctime, length, has_avatar, ignore) WHERE {}.id = v.id",
                      t,
                      Repeat("(?::bigint, ?::bigint, ?::int, ?::text, ?::text, ?::text, ?::text, ?::text, ?::boolean, "
                             "?::text, ?::bigint, ?::bigint, ?::bigint, ?::bigint, ?::boolean, ?::int)",
                             updates.size()),
                      t),
          p);
      if (!u) return std::unexpected(u.error());
    }
    return Ok();
  });
  if (!st) {
    TVL_LOGW("file events: a run of {} renames not applied together: {}", n, st.error().msg);
    return std::nullopt;
  }
  RefreshOnce(first, refresh);
  return out;
}

// Records times, length and has_avatar from disk. An inode can have several rows, as with hard
// links: the one with the lowest id supplies the path and ignore status, and all of them get the
// same values. Events that the recorded path cannot settle are gathered in `alone` and handled
// after the transaction, since HandleWriteFinish opens transactions of its own.
std::optional<std::vector<MetaEvents::Applied>> MetaEvents::RunWriteFinish(std::vector<RawFileEvent>& evs) {
  const size_t n = evs.size();
  const RawFileEvent& first = evs.front();
  const std::string t = EdgeTable(first.poolName);
  std::vector<Applied> out;
  // Events whose recorded path no longer leads to the file: left to the single path,
  // which follows the chain of parents.
  std::vector<size_t> alone;
  Status st = d_.rdb->Exec(first.ugn, [&](db::Handle& h) -> Status {
    out.assign(n, Applied{});
    alone.clear();
    for (size_t b = 0; b < n; b += kRunChunk) {
      const size_t e = std::min(n, b + kRunChunk);
      std::string list = "{";
      for (size_t i = b; i < e; ++i) list += (i > b ? "," : "") + std::to_string(evs[i].inode);
      list += "}";
      struct Rec {
        std::vector<int64_t> ids;
        std::string mime_group, ext, path;
        uint8_t ignore = 0;
      };
      auto rows = h.Query(fmt::format("SELECT inode, id, mime_group, ext, full_path, ignore FROM {} WHERE inode = "
                                      "ANY(?::bigint[]) ORDER BY inode, id",
                                      t),
                          {list});
      if (!rows) return std::unexpected(rows.error());
      std::unordered_map<uint64_t, Rec> by_ino;
      for (int r = 0; r < rows->Size(); ++r) {
        Rec& rec = by_ino[uint64_t(rows->Int(r, 0))];
        // The query sorts by inode and id, so the first row met has the lowest id, the same row
        // HandleWriteFinish goes by.
        if (rec.ids.empty()) {
          rec.mime_group = rows->Text(r, 2);
          rec.ext = rows->Text(r, 3);
          rec.path = rows->Text(r, 4);
          rec.ignore = uint8_t(rows->Int(r, 5));
        }
        rec.ids.push_back(rows->Int(r, 1));
      }
      db::Params p;
      size_t count = 0;
      for (size_t i = b; i < e; ++i) {
        RawFileEvent& ev = evs[i];
        auto it = by_ino.find(ev.inode);
        if (it == by_ino.end()) {
          out[i].ok = true;  // no row of the file: nothing to bring up to date
          continue;
        }
        const Rec& rec = it->second;
        ev.fullPath = rec.path;
        if (rec.path.empty()) {
          TVL_LOGD("[WriteFinish-{}]不满足要求,延后操作", ev.inode);
          continue;
        }
        EdgeRow r;
        r.inode = ev.inode;
        if (!FillStatInfo(r, ev.ugn, ev.poolName, rec.path, true)) {
          // Not at its recorded place while the recorded folder is still there: the
          // file itself moved or went, and its own rename or removal is on its way
          // (a rename records the size anew). Nothing to do. When the folder is gone,
          // a move above it may not be in the rows yet: the single path follows the
          // chain of parents.
          struct stat ps {};
          std::string folder =
              sutils::RootPath(sutils::JoinPath({ev.ugn.GetRealPrefix(ev.poolName), ParentDir(rec.path)}));
          // lstat does not follow links, so a link standing where the folder was does not count as
          // the folder.
          if (::lstat(folder.c_str(), &ps) == 0 && S_ISDIR(ps.st_mode)) out[i].ok = true;
          else alone.push_back(i);
          continue;
        }
        r.has_avatar = IfFileHasAvatar(rec.mime_group, rec.ext, r.length);
        if (rec.ignore == 0) {
          osentity::FileEvent fe;
          fe.Inode = ev.inode;
          fe.Action = kAppAdd;
          fe.FullPath = rec.path;
          fe.WithAvatar = r.has_avatar;
          out[i].app = fe;
        }
        out[i].ok = true;
        // One tuple per row, not per event: a file with three rows adds three tuples of six
        // values. That is why `count`, and not e - b, sizes the VALUES list.
        for (int64_t id : rec.ids) {
          p.insert(p.end(), {id, r.atime, r.mtime, r.ctime, r.length, r.has_avatar});
          ++count;
        }
      }
      if (count == 0) continue;
      auto u = h.Exec(fmt::format("UPDATE {} SET atime = v.atime, mtime = v.mtime, ctime = v.ctime, length = v.length, "
                                  "has_avatar = v.has_avatar FROM (VALUES {}) v(id, atime, mtime, ctime, length, "
                                  "has_avatar) WHERE {}.id = v.id",
                                  t, Repeat("(?::bigint, ?::bigint, ?::bigint, ?::bigint, ?::bigint, ?::boolean)", count),
                                  t),
                      p);
      if (!u) return std::unexpected(u.error());
    }
    return Ok();
  });
  // On this path the events in `alone` are not handled either: the whole vector is handed back as
  // not applied, so none of them is applied twice.
  if (!st) {
    TVL_LOGW("file events: a run of {} finished writes not applied together: {}", n, st.error().msg);
    return std::nullopt;
  }
  // Independent of each other (a run shares no inode): side by side, all done before
  // the run ends.
  ForEach(alone.size(), [&](size_t k) { out[alone[k]] = HandleWriteFinish(evs[alone[k]]); });
  return out;
}

}  // namespace tvl::fsevent
