/*
 * Turns a file change into delivery rows for installed apps and carries one delivery to an app
 * over NATS. ConvertAppEvent tests a registration against the event's folders and extension and
 * yields a row in waiting status, while the priority helpers pick the queue subject and the
 * time-out. For the request, AppEventBody rebuilds an event from the stored row, and RequestApp
 * sends it and sorts the outcome into reply, time-out or no reply. The functions keep no state of
 * their own, so a row has to carry whatever the later request needs.
 */
#include "os/internal/osservice/fsevent/app_events.h"

#include <charconv>

#include "common/jsonrec/jsonrec.h"
#include "common/mime/ext.h"
#include "common/mime/mime.h"
#include "common/sutils/path.h"
#include "os/internal/osservice/fsevent/fsevent_handler.h"

namespace tvl::fsevent {

std::string SpreadPipeStruct::ToJSON() const {
  nlohmann::json j{{"ugn", ugn}, {"spreadEventId", spreadEventId}};
  return j.dump();
}

// The parse is told not to throw and reports bad text as a discarded value. The typed reads after
// it can still throw, for instance on a wrong field type inside "ugn", so they sit in the try
// block and end as an Err too.
Result<SpreadPipeStruct> SpreadPipeStruct::FromJSON(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("SpreadPipeStruct: malformed JSON");
  SpreadPipeStruct s;
  try {
    auto u = j.find("ugn");
    if (u == j.end() || !u->is_object()) return Err("SpreadPipeStruct: no ugn");
    s.ugn = u->get<osentity::UserGroupNamespace>();
    auto id = j.find("spreadEventId");
    // The parser stores a non-negative integer as unsigned, so 7 and 0 pass while -7, 7.0 and "7"
    // are refused.
    if (id == j.end() || !id->is_number_unsigned()) return Err("SpreadPipeStruct: no spreadEventId");
    s.spreadEventId = id->get<uint64_t>();
  } catch (const std::exception& e) {
    return Err(std::string("SpreadPipeStruct: ") + e.what());
  }
  if (s.ugn.Owner().empty() || s.ugn.Namespace.empty()) return Err("SpreadPipeStruct: empty ugn");
  return s;
}

std::string AppEventSubject(std::string_view app_code) { return std::string(app_code) + "_event"; }

std::optional<std::string_view> FirstPipeOf(std::optional<int16_t> priority) {
  if (!priority) return std::nullopt;
  switch (*priority) {
    case 1: return kSubjHigh;
    case 2: return kSubjMid;
    case 3: return kSubjLow;
    default: return std::nullopt;
  }
}

std::string_view RetryPipeOf(std::optional<int16_t> priority) {
  if (priority && *priority == 1) return kSubjHigh;
  if (priority && *priority == 2) return kSubjMid;
  return kSubjLow;
}

// These times equal the acknowledgement waits of the high, mid and low consumers in TaskConsumers.
// Change both together: a request that may outlast its consumer's wait lets the server deliver the
// same message again while the first request still runs.
std::chrono::milliseconds DeliveryTimeoutOf(std::optional<int16_t> priority) {
  using std::chrono::seconds;
  if (priority && *priority == 1) return seconds(600);
  if (priority && *priority == 2) return seconds(300);
  return seconds(60);
}

// "/a.b/file" gives "" because the dot belongs to the folder, "/x.tar.gz" gives ".gz", and
// "/.profile" gives the whole name. Case is kept as it stands.
std::string ExtOfUFI(std::string_view ufi) {
  size_t slash = ufi.rfind('/');
  std::string_view last = slash == std::string_view::npos ? ufi : ufi.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot));
}

std::vector<std::string> MediaTypesOfExt(std::string_view ext) {
  if (ext.empty()) return {std::string(mime::kAll)};
  return mime::MimeToMediaType(mime::TypeByExtension(ext));
}

namespace {

// Both sides are rooted and cleaned first, so "Photos" and "/Photos" name the same folder. An
// empty path is turned away before that, since the added "/" would make it the root.
bool InsideAny(const std::vector<std::string>& dirs, const std::string& path) {
  if (path.empty()) return false;
  for (const auto& d : dirs)
    if (sutils::IsSubDir(sutils::CleanPath("/" + d), sutils::CleanPath("/" + path))) return true;
  return false;
}

}  // namespace

std::string CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[n] is the first byte to be dropped and is readable because s is longer than max here. With
  // max 4 and "abc" followed by a two-byte character, s[4] is a continuation byte, n falls to 3
  // and "abc" remains.
  size_t n = max;
  // Step back over continuation bytes so that no character is cut in two (the
  // database refuses a broken sequence, and the row would keep its old status).
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::optional<usermodel::AppEvent> ConvertAppEvent(const osentity::UserAppEventInfo& reg,
                                                   const osentity::FileEvent& ev, const std::string& ext,
                                                   const AppEventLookup& lookup) {
  usermodel::AppEvent row;
  // The row keeps the inode as a signed number. AppEventBody casts it back, which restores the
  // same 64 bits even for values that turn negative here.
  row.Inode = static_cast<int64_t>(ev.Inode);
  row.SrcUFI = ev.SrcUFI;
  row.UFI = ev.UFI;
  row.WithAvatar = ev.WithAvatar;
  row.AppCode = reg.AppCode;
  row.EventType = static_cast<int16_t>(reg.EventType);
  row.MediaType = reg.MediaType;
  row.Description = reg.Description;
  row.EventCode = reg.EventCode;
  row.Priority = static_cast<int16_t>(reg.Priority);
  row.Status = kAppEventWaiting;
  if (ev.Manual) return row;

  // The space's own folders win over the registration's; "/" first means the whole
  // space.
  std::vector<std::string> dirs;
  // An empty dirs switches the folder test off. Just the first entry is checked for the root:
  // {"/", "Photos"} follows the whole space, while {"Photos", "/"} goes through the test with both
  // entries.
  if (!reg.UserFollowDirs.empty()) {
    if (sutils::CleanPath("/" + reg.UserFollowDirs.front()) != "/") dirs = reg.UserFollowDirs;
  } else {
    dirs = reg.FollowDirs;
  }
  if (!dirs.empty()) {
    if (ev.Action == kAppRename) {
      bool from = InsideAny(dirs, ev.SrcFullPath), to = InsideAny(dirs, ev.FullPath);
      if (!from && !to) return std::nullopt;
      // With "/Photos" followed, a move from "/Photos/a.jpg" to "/Docs/a.jpg" reaches the app as a
      // deletion of the old UFI. The code, description and priority then come from the app's
      // delete registration; without one there is no row. A move the other way becomes an
      // addition, and a move within the folders stays a rename with both UFIs.
      if (from && !to) {
        auto r = lookup ? lookup(reg.AppCode, kAppDelete, reg.MediaType) : std::nullopt;
        if (!r) return std::nullopt;
        row.SrcUFI.clear();
        row.UFI = ev.SrcUFI;
        row.EventType = kAppDelete;
        row.Description = r->Description;
        row.EventCode = r->EventCode;
        row.Priority = static_cast<int16_t>(r->Priority);
      } else if (!from && to) {
        auto r = lookup ? lookup(reg.AppCode, kAppAdd, reg.MediaType) : std::nullopt;
        if (!r) return std::nullopt;
        row.SrcUFI.clear();
        row.EventType = kAppAdd;
        row.Description = r->Description;
        row.EventCode = r->EventCode;
        row.Priority = static_cast<int16_t>(r->Priority);
      }
    } else if (!InsideAny(dirs, ev.FullPath)) {
      return std::nullopt;
    }
  }
  // This also covers moves turned into a delete or an add above. The extension is compared as the
  // caller passes it, without folding case.
  if (!reg.ExcludeExtSet.empty() && reg.ExcludeExtSet.contains(ext)) return std::nullopt;
  return row;
}

AppReply RequestApp(const natsasync::Connection& nc, std::string_view app_code, std::string_view event_code,
                    std::string_view body, std::chrono::milliseconds timeout) {
  AppReply out;
  // The default kind of AppReply is kNoReply, so the text is all that needs setting here.
  if (!nc) {
    out.text = "no NATS connection";
    return out;
  }
  auto got = nc.Request(AppEventSubject(app_code), body, {{std::string(kHeaderEventCode), std::string(event_code)}},
                        timeout);
  if (got.kind == natsasync::RequestOutcome::kTimeout) {
    out.kind = AppReply::kTimeout;
    out.text = got.error;
    return out;
  }
  if (got.kind != natsasync::RequestOutcome::kReply) {
    out.kind = AppReply::kNoReply;
    out.text = got.error;
    return out;
  }
  out.kind = AppReply::kReply;
  out.text = CutUtf8(got.reply.Data(), kMaxResMsg);
  if (auto v = got.reply.Header(kHeaderStatus)) {
    std::string_view t(*v);
    int n = 0;
    // The whole header has to be a number: "2" sets the status, while "2x", " 2", "+2" or a value
    // too large for int leaves it empty. The outcome stays kReply in each case, so callers need to
    // handle a reply without a status.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) out.status = n;
  }
  return out;
}

std::string AppEventBody(const osentity::UserGroupNamespace& ugn, const usermodel::AppEvent& row) {
  osentity::FileEvent ev;
  ev.UGN = ugn;
  ev.SrcUFI = row.SrcUFI;
  ev.UFI = row.UFI;
  ev.Inode = static_cast<uint64_t>(row.Inode);
  // The action comes from the row, so a move that ConvertAppEvent turned into a delete or an add
  // is sent as such.
  ev.Action = row.EventType;
  ev.WithAvatar = row.WithAvatar;
  return jsonrec::Dump(ev);
}

}  // namespace tvl::fsevent
