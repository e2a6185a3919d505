/*
 * Holds one HTTP request together with the reply being built for it, and is reused from request to
 * request: Reset blanks it but keeps buffers worth keeping. Request header fields live either as
 * views with a small hash index, or as a list once someone asks for one; req_listed_ tells which
 * form lookups and edits use. The body is read through io_ into memory once, or handed out in
 * pieces, and a streamed body cannot be read whole afterwards. Handlers run through Next, and the
 * reply methods record a status, headers and a body kind for the sender to act on.
 */
#include "common/web/context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/sutils/copy_into.h"
#include "common/sutils/escape.h"
#include "common/sutils/json_depth.h"
#include "common/web/app.h"
#include "common/web/cancel.h"
#include "common/web/edge.h"
#include "common/web/internal.h"

namespace tvl::web {
namespace {
// The most room of header values a context keeps for its next request.
constexpr size_t kKeptOwnedRoom = 64u << 10;
}  // namespace

std::string PercentDecode(std::string_view s, bool plus_is_space) { return sutils::PercentDecode(s, plus_is_space); }

// The type goes by the last extension, in any letter case: "Photo.JPG" gives image/jpeg,
// "x.tar.gz" gives application/gzip. A name without a listed extension gives
// application/octet-stream.
std::string MimeByName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},                 {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},               {".mp3", "audio/mpeg"},
      {".flac", "audio/flac"},               {".wav", "audio/wav"},
      {".pdf", "application/pdf"},           {".zip", "application/zip"},
      {".gz", "application/gzip"},           {".tar", "application/x-tar"},
      {".wasm", "application/wasm"},
  };
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "conf.d/readme", so the
  // name has no extension.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, t] : kTypes)
      if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

Context::Context() : internal_(std::make_unique<Internal>()) {}
// Gives back the body memory still accounted to io_, which must therefore outlive the context
// unless Reset ran first and cleared it.
Context::~Context() {
  if (io_ && body_reserved_) io_->ReleaseBodyMemory(body_reserved_);
}

// Splits target_ at the first '?'. "/a%20b?x=1" gives raw_path_size_ 6, path_ "/a b" and
// raw_query_ "x=1". A '+' in the path stays a '+'; it means a space in the query alone.
void Context::SetTarget() {
  auto q = target_.find('?');
  std::string_view raw_path = std::string_view(target_).substr(0, q);
  raw_path_size_ = raw_path.size();
  if (q == std::string::npos) raw_query_.clear();
  else sutils::CopyInto(raw_query_, std::string_view(target_).substr(q + 1));
  if (raw_path.find('%') == std::string_view::npos)
    sutils::CopyInto(path_, raw_path);
  else
    path_ = PercentDecode(raw_path, false);
  // Pairs parsed from an earlier target must not answer for this one; QueryPairs parses again when
  // asked.
  query_.reset();
}

// Takes over a finished header list, so the request starts in the listed form and views left from
// before are dropped.
void Context::InitRequest(std::string method, std::string target, Headers headers, std::string remote_addr,
                          bool tls) {
  method_ = std::move(method);
  target_ = std::move(target);
  SetTarget();
  req_views_.clear();
  req_index_.fill(0);
  req_repeats_ = false;
  req_headers_ = std::move(headers);
  req_listed_ = true;
  remote_addr_ = std::move(remote_addr);
  tls_ = tls;
}

// Starts a request whose fields follow through AddRequestHeaderView. Views, index and body are not
// touched here, so a reused context must have gone through Reset, or fields of the previous
// request would still be found.
void Context::BeginRequest(std::string_view method, std::string_view target, std::string_view remote_addr,
                           bool tls) {
  sutils::CopyInto(method_, method);
  sutils::CopyInto(target_, target);
  SetTarget();
  sutils::CopyInto(remote_addr_, remote_addr);
  tls_ = tls;
}

// Inlined into its callers here: the hand-over of a head calls it once a field.
[[gnu::always_inline]] inline void Context::PushView(std::string_view name, size_t hash, std::string_view value) {
  req_views_.push_back({name, value});
  // The field stays in req_views_ but not in the index. FindView switches to a scan at the same
  // count, so both conditions must change together.
  if (req_views_.size() > kIndexedFields) {
    req_repeats_ = true;  // looked up by a scan from here on, which tells no repeats
    return;
  }
  // Wrapping with a mask needs a table size that is a power of two, and the probe ends only at a
  // free slot or a match, so the table needs more slots than kIndexedFields.
  size_t mask = req_index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint16_t slot = req_index_[i];
    if (!slot) {
      // A slot holds the field's position plus one, since 0 marks a free slot: the first field is
      // stored as 1.
      req_index_[i] = uint16_t(req_views_.size());
      return;
    }
    if (EqualFold(req_views_[slot - 1].name, name)) {
      req_repeats_ = true;
      return;  // the first field of a name is found
    }
  }
}

// Flattened, as SetRequestHeaders: a field's append costs no call.
[[gnu::flatten]] void Context::AddRequestHeaderView(std::string_view name, std::string_view value) {
  // Nothing is copied: the bytes behind name and value must stay in place until the views are
  // dropped. Fields are to be added before the list is built, as lookups then no longer see the
  // views.
  PushView(name, FoldHash(name), value);
}

// A removed view keeps its place with an empty name, which no lookup matches (a
// field's name is never empty): the index stays as it is, and since every field of a
// removed name goes, no later field of that name is hidden behind it.
void Context::DelRequestHeaders(std::span<const std::string_view> names) {
  if (req_listed_) {
    req_headers_.DelEach(names);
    return;
  }
  // Goes through the views rather than the index, which knows only the first field of a name, so
  // that repeated fields are removed too.
  for (auto& f : req_views_) {
    if (f.name.empty()) continue;
    for (auto want : names) {
      if (EqualFold(f.name, want)) {
        f = FieldView{};
        break;
      }
    }
  }
}

[[gnu::flatten]] void Context::DelRequestHeaders(std::span<const HeaderName> names) {
  // With repeats, clearing the one field the index finds would leave the others in place, so this
  // case takes the scanning overload.
  if (req_listed_ || req_repeats_) {
    std::array<std::string_view, 16> plain;
    // More names than the array holds are removed one by one; each inner call has a single name
    // and so fits.
    if (names.size() > plain.size()) {
      for (const auto& n : names) DelRequestHeaders(std::span<const HeaderName>(&n, 1));
      return;
    }
    for (size_t i = 0; i < names.size(); ++i) plain[i] = names[i].name();
    DelRequestHeaders(std::span<const std::string_view>(plain.data(), names.size()));
    return;
  }
  // Each name has one field at most: the one the index finds.
  for (const auto& n : names) {
    if (FieldView* f = MutableView(n)) *f = FieldView{};
  }
}

// Replaces the value of each named field or adds the field. Values are copied into req_owned_, so
// the caller's may go after the call; names are kept as views.
[[gnu::flatten]] void Context::SetRequestHeaders(std::span<const SetField> fields) {
  if (req_listed_) {
    std::array<std::pair<std::string_view, std::string_view>, 8> plain;
    if (fields.size() > plain.size()) {
      for (const auto& f : fields) req_headers_.Set(f.first.name(), f.second);
      return;
    }
    for (size_t i = 0; i < fields.size(); ++i) plain[i] = {fields[i].first.name(), fields[i].second};
    req_headers_.SetEach(std::span(plain.data(), fields.size()));
    return;
  }
  // Room for all values is taken at once and handed out by moving out forward. With sizes 3 and 5,
  // one Take(8) serves both, at offsets 0 and 3.
  size_t bytes = 0;
  for (const auto& f : fields) bytes += f.second.size();
  char* out = bytes ? req_owned_.Take(bytes) : nullptr;
  const size_t mask = req_index_.size() - 1;
  for (const auto& [name, value] : fields) {
    // The name is a constant of the program: its view lives as long as the views do.
    std::string_view kept;
    // When all values are empty, out is null and must not reach memcpy; kept then stays an empty
    // view.
    if (!value.empty()) {
      std::memcpy(out, value.data(), value.size());
      kept = std::string_view(out, value.size());
      out += value.size();
    }
    FieldView* first = nullptr;
    // Strictly less, because adding a field must still leave it within the indexed count. At the
    // limit itself, PushView adds the field and switches lookups to the scan.
    if (req_views_.size() < kIndexedFields) {
      // One probe finds the name's first field or the free slot it is indexed at.
      size_t i = name.hash() & mask;
      for (; req_index_[i]; i = (i + 1) & mask) {
        FieldView& f = req_views_[req_index_[i] - 1];
        if (EqualFold(f.name, name.name())) {
          first = &f;
          break;
        }
      }
      if (!first) {
        // This may move req_views_ to new memory, so no pointer into it is used after this point.
        req_views_.push_back({name.name(), kept});
        req_index_[i] = uint16_t(req_views_.size());
        continue;
      }
    } else if (!(first = MutableView(name))) {
      PushView(name.name(), name.hash(), kept);
      continue;
    }
    first->value = kept;
    // Without repeats the field found is the only one of its name; otherwise the later ones are
    // blanked so that the new value stands alone.
    if (!req_repeats_) continue;
    for (FieldView* f = first + 1; f != req_views_.data() + req_views_.size(); ++f)
      if (EqualFold(f->name, name.name())) *f = FieldView{};
  }
}

// Returns n bytes that stay where they are until Reset, since header views point at them. A full
// block is therefore set aside instead of being grown. Take(100) opens a block of 512; a second
// Take(100) returns offset 100; Take(400) then finds 312 left and opens another block.
char* Context::OwnedBytes::Take(size_t n) {
  if (room - used < n) {
    if (block) earlier.push_back(std::move(block));
    room = std::max<size_t>(std::bit_ceil(n), 512);
    block = std::make_unique_for_overwrite<char[]>(room);
    used = 0;
  }
  char* p = block.get() + used;
  used += n;
  return p;
}

// The last block stays for the next request unless it is large.
void Context::OwnedBytes::Reset() {
  // Frees memory that views may point at, so the views must be gone before this runs.
  earlier.clear();
  used = 0;
  if (room > kKeptOwnedRoom) {
    block.reset();
    room = 0;
  }
}

// Finds the first field of a name, in either the scan or the probe. The hash must be the one
// PushView was given for the same name, or the probe starts at the wrong slot.
const Context::FieldView* Context::FindView(std::string_view name, size_t hash) const {
  if (req_views_.size() > kIndexedFields) {
    for (const auto& f : req_views_)
      if (EqualFold(f.name, name)) return &f;
    return nullptr;
  }
  size_t mask = req_index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint16_t slot = req_index_[i];
    if (!slot) return nullptr;
    if (EqualFold(req_views_[slot - 1].name, name)) return &req_views_[slot - 1];
  }
}

// A missing field and one with an empty value both give an empty view. The view points into the
// request's storage, so it must not be kept past a change of the headers or Reset.
[[gnu::flatten]] std::string_view Context::HeaderView(std::string_view name) const {
  if (req_listed_) {
    const std::string* v = req_headers_.Find(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  const FieldView* f = FindView(name);
  return f ? f->value : std::string_view();
}

[[gnu::flatten]] std::string_view Context::HeaderView(const HeaderName& name) const {
  if (req_listed_) {
    const std::string* v = req_headers_.Find(name.name());
    return v ? std::string_view(*v) : std::string_view();
  }
  const FieldView* f = FindView(name.name(), name.hash());
  return f ? f->value : std::string_view();
}

// Builds the list from the views at the first call, repeated fields included and in their order.
// From then on lookups and edits go to the list, and the views are not read again until the next
// request.
const Headers& Context::RequestHeaders() const {
  if (!req_listed_) {
    req_headers_.Clear();
    req_headers_.Reserve(req_views_.size());
    for (const auto& f : req_views_)
      if (!f.name.empty()) req_headers_.Add(f.name, f.value);  // not a removed one
    // Marks the list as the valid form, so that a second call does not rebuild it and lose edits
    // made through MutableRequestHeaders.
    req_listed_ = true;
  }
  return req_headers_;
}

Headers& Context::MutableRequestHeaders() {
  // Called for its effect: the list must be built before a caller may change it.
  RequestHeaders();
  return req_headers_;
}

bool Context::AnsweredLater() const {
  const Reply& r = internal_->reply;
  // A takeover counts only when it carries a proxy request; a websocket or a buffered reply does
  // not count.
  if (r.kind == BodyKind::kTakeover) return r.proxy != nullptr;
  return r.kind == BodyKind::kFile || r.kind == BodyKind::kStream;
}

void Context::TellReplyEnd(const ReplyEnd& end) {
  // Cleared before the call, so that a Reset during or after it does not tell the end a second
  // time.
  reply_end_armed_ = false;
  reply_end_->ReplyEnded(*this, end);
}

void Context::Reset() {
  // Comes first because the listener is given this context and may still look at the request.
  if (reply_end_armed_) EndReply({});
  if (io_ && body_reserved_) io_->ReleaseBodyMemory(body_reserved_);
  body_reserved_ = 0;
  method_.clear();
  target_.clear();
  raw_path_size_ = 0;
  path_.clear();
  raw_query_.clear();
  query_.reset();
  // Index entries exist only where views were pushed, so a request without views saves clearing
  // the table.
  if (!req_views_.empty()) {
    req_views_.clear();
    req_index_.fill(0);
  }
  req_repeats_ = false;
  if (req_owned_.used) {
    if (req_owned_.earlier.empty() && req_owned_.room <= kKeptOwnedRoom) req_owned_.used = 0;  // the usual case
    else req_owned_.Reset();
  }
  req_headers_.Clear();
  req_listed_ = false;
  params_.clear();
  remote_addr_.clear();
  tls_ = false;
  tunnelled_ = false;
  // Must follow the release of the body memory above; with io_ null and the count at 0, the
  // destructor does not release it again.
  io_ = nullptr;
  body_.reset();
  body_streamed_ = false;
  body_too_large_ = false;
  language_.reset();
  // The values go in the order set; their places stay for the next request, unless
  // a request set many.
  constexpr size_t kKeptValues = 16;
  for (size_t i = 0; i < values_used_; ++i) values_[i].second.reset();
  values_used_ = 0;
  if (values_.size() > kKeptValues) values_.clear();
  app_ = nullptr;
  chain_ = nullptr;
  chain_pos_ = 0;
  aborted_ = false;
  status_ = 200;
  res_headers_.Clear();
  res_body_.clear();
  written_ = false;
  started_ = {};
  Internal& in = *internal_;
  in.on_connection = in.multiplexed = in.recovered = false;
  // The reply's parts are built anew only when a request set one (most replies are
  // a buffer and set none): every writer of a part sets a kind other than the
  // buffer, and a return to the buffer notes it. A forward sets only the kind and
  // the request (HandOver notes any other part set before it): its request goes to
  // the spare, unless it carried a given body (which would stay with it), and the
  // reply is a buffer again. The stop source stays unless it was stopped.
  if (in.reply.proxy) {
    if (in.reply.proxy->body != ProxyRequest::Body::kGiven) in.spare_proxy = std::move(in.reply.proxy);
    else in.reply.proxy.reset();
    if (in.reply.kind == BodyKind::kTakeover && !in.reply_parts) in.reply.kind = BodyKind::kBuffer;
  }
  if (in.reply.kind != BodyKind::kBuffer || in.reply_parts) {
    in.reply = Reply{};
    in.reply_parts = false;
  }
  // A stop request cannot be taken back, so a stopped source is replaced; otherwise the next
  // request would start out cancelled.
  if (!in.stop.stop_possible() || in.stop.stop_requested()) in.stop = std::stop_source();
}

void Context::MarkOnConnection() { internal_->on_connection = true; }

std::stop_source& Context::StopSource() { return internal_->stop; }

// A body in memory takes precedence over io_ in BodyView, ReadBody and ReceiveBody.
void Context::SetPresetBody(std::string body) { body_ = std::move(body); }

// Parsed at first use and kept until the target changes. "a=1&&b&c=x+y" gives (a, "1"), (b, "")
// and (c, "x y"): empty parts are skipped and a key without '=' gets an empty value.
const std::vector<std::pair<std::string, std::string>>& Context::QueryPairs() const {
  if (!query_) {
    query_.emplace();
    std::string_view q = raw_query_;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view part = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      query_->emplace_back(PercentDecode(k, true), PercentDecode(v, true));
    }
  }
  return *query_;
}

// The first pair of the key wins. A key that is present but empty gives "", not def.
std::string Context::Query(std::string_view key, std::string_view def) const {
  for (const auto& [k, v] : QueryPairs())
    if (k == key) return v;
  return std::string(def);
}

bool Context::HasQuery(std::string_view key) const {
  for (const auto& kv : QueryPairs())
    if (kv.first == key) return true;
  return false;
}

std::vector<std::string> Context::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryPairs())
    if (k == key) out.push_back(v);
  return out;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::string_view Context::RemoteIPView() const {
  std::string_view a = remote_addr_;
  if (!a.empty() && a.front() == '[') {
    auto end = a.find(']');
    return a.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }
  auto colon = a.rfind(':');
  return colon == std::string_view::npos ? a : a.substr(0, colon);
}

// A missing, empty or non-numeric field, such as "12a", gives nullopt, which the body readers
// treat as a length not known beforehand.
std::optional<uint64_t> Context::ContentLength() const {
  std::string_view v = HeaderView(HeaderName("Content-Length"));
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

Result<std::string> Context::Body(size_t limit) {
  auto v = BodyView(limit);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

// Reads the body once and keeps it in body_, so repeated calls return the same bytes. The view
// holds until the body is consumed, replaced or reset.
Result<std::string_view> Context::BodyView(size_t limit) {
  if (body_) {
    // Checked on each call, since a later caller may allow less than the one that read the body.
    if (body_->size() > limit) {
      body_too_large_ = true;
      return Err("request body too large");
    }
    return std::string_view(*body_);
  }
  // Pieces already handed out are not kept, so the whole body can no longer be given.
  if (body_streamed_) return Err("request body already read as a stream");
  auto cl = ContentLength();
  // Refused before a byte is read. The body is not marked as streamed here, so a later call with a
  // higher limit can still read it.
  if (cl && *cl > limit) {
    body_too_large_ = true;
    return Err("request body too large");
  }
  std::string out;
  if (io_) {
    // Read straight into the string, sized (and accounted) from the length when
    // there is one, else grown as the body comes.
    auto reserve = [&](size_t n) {
      if (!io_->ReserveBodyMemory(n)) return false;
      // The tally stays even when the read then fails; Reset or the destructor gives it back.
      body_reserved_ += n;
      return true;
    };
    auto fail = [&](Error e) -> Result<std::string_view> {
      body_streamed_ = true;  // the rest stays unread
      return std::unexpected(std::move(e));
    };
    if (cl) {
      size_t want = size_t(*cl);
      if (!reserve(want)) return fail(Error("server busy: too many request bodies in memory"));
      out.resize(want);
      size_t got = 0;
      while (got < want) {
        auto n = io_->ReadBody(out.data() + got, want - got);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        got += *n;
      }
      out.resize(got);
    } else {
      size_t cap = 0;
      for (;;) {
        if (out.size() == cap) {
          // Room doubles from 16384 but stops one byte past the limit, which tells a body of
          // exactly limit bytes from a longer one. With limit 20000 the steps are 16384 and 20001;
          // a body that fills all 20001 finds no further growth below and is refused.
          size_t want = std::min(limit + 1, std::max<size_t>(16384, cap * 2));
          if (want <= cap) {
            body_too_large_ = true;
            return fail(Error("request body too large"));
          }
          // Only the growth is reserved, as the earlier room is already accounted.
          if (!reserve(want - cap)) return fail(Error("server busy: too many request bodies in memory"));
          cap = want;
        }
        size_t old = out.size();
        out.resize(cap);
        auto n = io_->ReadBody(out.data() + old, cap - old);
        if (!n) return fail(n.error());
        // The string was stretched to cap to be read into; this cuts it back to the bytes that
        // came, so that its size is the next read position.
        out.resize(old + *n);
        if (*n == 0) break;
      }
      if (out.size() > limit) {
        body_too_large_ = true;
        return fail(Error("request body too large"));
      }
    }
  }
  body_ = std::move(out);
  return std::string_view(*body_);
}

// Consumes the body: bytes taken from memory are erased, so the next call goes on behind them and
// 0 means the end. A later BodyView sees just the rest of a body held in memory.
Result<size_t> Context::ReadBody(char* buf, size_t n) {
  if (body_) {
    // A preset or already-read body is handed out from memory.
    size_t take = std::min(n, body_->size());
    std::copy_n(body_->data(), take, buf);
    body_->erase(0, take);
    return take;
  }
  body_streamed_ = true;
  if (!io_) return size_t(0);
  return io_->ReadBody(buf, n);
}

// Passes the body to sink.write in order, in pieces of at most piece_size, and returns its length.
// Reading and writing overlap by one piece, so a started read must be finished before the buffers
// may go.
Result<uint64_t> Context::ReceiveBody(const BodySink& sink) {
  auto too_large = [this]() -> Result<uint64_t> {
    body_too_large_ = true;
    body_streamed_ = true;
    return Err("request body too large");
  };
  if (body_) {
    // A preset or small body, already in memory.
    std::string b = std::move(*body_);
    body_.reset();
    body_streamed_ = true;
    if (b.size() > sink.limit) return too_large();
    // With 10 bytes and a piece size of 4, the sink gets 4, 4 and 2 bytes; the stop request is
    // looked at before each.
    for (size_t at = 0; at < b.size(); at += sink.piece_size) {
      if (sink.stop.stop_requested()) return Err("request body reading stopped");
      if (auto w = sink.write(std::string_view(b).substr(at, sink.piece_size)); !w) return std::unexpected(w.error());
    }
    return b.size();
  }
  if (auto cl = ContentLength(); cl && *cl > sink.limit) return too_large();
  body_streamed_ = true;
  if (!io_) return uint64_t(0);
  const size_t piece = std::max<size_t>(sink.piece_size, 1);
  // Two pieces: the connection fills one while the sink writes the other.
  std::array<std::unique_ptr<char[]>, 2> bufs{std::make_unique_for_overwrite<char[]>(piece),
                                              std::make_unique_for_overwrite<char[]>(piece)};
  uint64_t total = 0;
  int cur = 0;
  io_->StartBodyRead(bufs[0].get(), piece);
  for (;;) {
    auto n = io_->FinishBodyRead();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    // Compared by subtraction, which cannot wrap because total never exceeds the limit. No read is
    // pending at this point, so returning is allowed.
    if (*n > sink.limit - total) return too_large();
    // A full piece may have more behind it: ask for it before writing this one.
    const bool more = *n == piece;
    if (more) io_->StartBodyRead(bufs[1 - cur].get(), piece);
    tvl::Status st = sink.stop.stop_requested() ? tvl::Status(Err("request body reading stopped"))
                                           : sink.write(std::string_view(bufs[cur].get(), *n));
    if (!st) {
      if (more) (void)io_->FinishBodyRead();  // the buffer is ours again only then
      return std::unexpected(st.error());
    }
    total += *n;
    if (!more) return total;
    cur = 1 - cur;
  }
}

Result<nlohmann::json> Context::ReadJSON(size_t limit) {
  auto body = BodyView(limit);
  if (!body) return std::unexpected(body.error());
  // Refused before any decoder recurses into it.
  if (!sutils::JSONDepthWithin(*body))
    return Err(fmt::format("JSON body nested deeper than {} levels", sutils::kMaxJSONDepth));
  // The application's own reader replaces the parser below; it gets a body whose size and depth
  // were already checked.
  if (app_ && app_->json_reader()) return app_->json_reader()(*this, *body);
  // Parsing without exceptions: malformed input comes back as a discarded value, which becomes an
  // error result.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Err("malformed JSON body");
  return j;
}

void Context::StripIdentityHeaders() { DelRequestHeaders(std::span<const std::string_view>(kIdentityHeaders)); }

const std::string& Context::Language() {
  // Worked out once per request; an empty result is kept too, so the language function is not
  // asked again.
  if (!language_) {
    if (app_ && app_->language_func())
      language_ = app_->language_func()(*this);
    else
      language_ = std::string();
  }
  return *language_;
}

// Replaces the value of a known key or adds a pair. Only the first values_used_ places are live;
// those behind keep old keys from earlier requests, which is why lookups stop at that count.
void Context::Set(std::string key, std::any value) {
  for (size_t i = 0; i < values_used_; ++i) {
    auto& [k, v] = values_[i];
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  if (values_used_ < values_.size()) {
    auto& [k, v] = values_[values_used_];
    k = std::move(key);
    v = std::move(value);
  } else {
    values_.emplace_back(std::move(key), std::move(value));
  }
  ++values_used_;
}

// The pointer ends with the next Reset, and a Set may replace the value or move the places, so it
// should not be kept across either.
const std::any* Context::Get(std::string_view key) const {
  for (size_t i = 0; i < values_used_; ++i)
    if (values_[i].first == key) return &values_[i].second;
  return nullptr;
}

// Runs the rest of the chain. A handler may call Next itself to run the later ones inside its own
// call; the outer loop then finds the position at the end. One that does not call it is simply
// followed by the next, unless the request was aborted.
void Context::Next() {
  while (chain_ && chain_pos_ < chain_->size() && !aborted_) {
    // The position moves on before the handler runs; otherwise a nested Next would start the same
    // handler again.
    const Handler* h = (*chain_)[chain_pos_++];
    (*h)(*this);
  }
}

void Context::JSON(int status, const nlohmann::json& value) {
  if (app_ && app_->json_writer()) {
    app_->json_writer()(*this, status, value);
    return;
  }
  WriteCompactJSON(*this, status, value);
}

// Back to a buffered reply: a part set before (a file replaced by an error) is
// noted, so that Reset clears it.
void Context::BackToBuffer() {
  Reply& r = internal_->reply;
  if (r.kind != BodyKind::kBuffer) internal_->reply_parts = true;
  r.kind = BodyKind::kBuffer;
}

// Replaces a reply recorded before. An empty content_type leaves a Content-Type set earlier as it
// is.
void Context::Data(int status, std::string_view content_type, std::string body) {
  status_ = status;
  BackToBuffer();
  if (!content_type.empty()) res_headers_.Set("Content-Type", content_type);
  res_body_ = std::move(body);
  written_ = true;
}

// Drops the body but keeps the reply headers, which Redirect relies on for its Location.
void Context::Empty(int status) {
  status_ = status;
  BackToBuffer();
  res_body_.clear();
  written_ = true;
}

void Context::Redirect(int status, std::string_view location) {
  res_headers_.Set("Location", location);
  Empty(status);
}

// Only records the path and options; the file is not opened here, and the status stays as set
// before.
void Context::File(const std::string& path, const FileOptions& opts) {
  Reply& reply = internal().reply;
  reply.kind = BodyKind::kFile;
  reply.file_path = path;
  reply.file_opts = opts;
  res_body_.clear();
  written_ = true;
}

// The producer is stored, not run, so whatever it captures must live beyond the handler that
// called this.
void Context::Stream(int status, std::string_view content_type, StreamProducer producer) {
  status_ = status;
  Reply& reply = internal().reply;
  reply.kind = BodyKind::kStream;
  reply.producer = std::move(producer);
  if (!content_type.empty()) res_headers_.Set("Content-Type", content_type);
  res_body_.clear();
  written_ = true;
}

// Needs a GET with "Upgrade: websocket" (any letter case) and a key. Otherwise the reply is
// already an empty 400 when false is returned, and the handlers are not kept.
bool Context::UpgradeWebSocket(WebSocketHandlers handlers) {
  if (!EqualFold(HeaderView(HeaderName("Upgrade")), "websocket") || method_ != "GET" || HeaderView("Sec-WebSocket-Key").empty()) {
    Empty(400);
    return false;
  }
  Reply& reply = internal().reply;
  reply.kind = BodyKind::kWebSocket;
  reply.ws = std::move(handlers);
  status_ = 101;
  written_ = true;
  return true;
}

// Without a connection behind the context there is no client to lose, so the answer is false.
bool Context::ClientGone() const { return io_ && io_->ClientGone(); }

// Take the token anew for each request: Reset replaces a source that was stopped, and an old token
// would stay stopped.
std::stop_token RequestStopToken(Context& ctx) { return ctx.StopSource().get_token(); }

}  // namespace tvl::web
