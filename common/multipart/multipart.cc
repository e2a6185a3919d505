/*
 * Reads multipart/form-data bodies in two ways that share the header and boundary helpers:
 * Form::Parse walks a whole body held in memory, and StreamParser runs a state machine over
 * pieces, carrying over the bytes it can't decide on yet. StreamParser::Make comes first, then
 * Write for each piece in order, then Finish, which turns anything incomplete into an error.
 * SpooledForm supplies the callbacks for such a parser: begin picks a part and opens its file,
 * data fills it, end moves it to the kept parts, where GetFile, Field and Place find it.
 */
#include "common/multipart/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/sutils/fileio.h"

namespace tvl::multipart {
namespace {

// More parts than any form of the appliance holds; a body past it is refused.
constexpr size_t kMaxParts = 1000;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The parameters after the first ";" of a header value: name (lower case) -> value,
// quoted strings unquoted with their backslash escapes.
std::vector<std::pair<std::string, std::string>> Params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const size_t eq = v.find('=', i);
    const size_t semi = v.find(';', i);
    // A parameter without "=" is passed over: in "form-data; x; name=a" the first "=" lies past
    // the next ";", so the scan goes on from there. With no ";" left, i becomes npos and the loop
    // ends.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string key = Lower(sutils::TrimSpace(v.substr(i, eq - i), " \t"));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      i = v.find(';', i);
    } else {
      const size_t end = v.find(';', i);
      const size_t n = end == std::string_view::npos ? std::string_view::npos : end - i;
      value = std::string(sutils::TrimSpace(v.substr(i, n), " \t"));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The fields of a part's header block (its lines without the blank line after them).
Status ReadHeaders(std::string_view headers, Part& part) {
  while (!headers.empty()) {
    const size_t e = headers.find("\r\n");
    std::string_view line = headers.substr(0, e);
    // The last line has no line end, as the callers cut the block before it; the view then becomes
    // empty and ends the loop.
    headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Err("malformed multipart part header");
    const std::string name = Lower(sutils::TrimSpace(line.substr(0, colon), " \t"));
    const std::string_view value = sutils::TrimSpace(line.substr(colon + 1), " \t");
    if (name == "content-disposition") {
      for (auto& [k, v] : Params(value)) {
        if (k == "name") part.name = v;
        if (k == "filename") {
          part.filename = v;
          part.has_filename = true;
        }
      }
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  return Ok();
}

// The boundary of a form's content type. Errors: not "multipart/form-data", no
// boundary or one longer than 70 characters.
Result<std::string> FormBoundary(std::string_view content_type) {
  const std::string type = Lower(sutils::TrimSpace(content_type.substr(0, content_type.find(';')), " \t"));
  if (type != "multipart/form-data") return Err("not a multipart form: " + std::string(content_type));
  std::string boundary = Boundary(content_type);
  if (boundary.empty() || boundary.size() > 70) return Err("multipart form without a valid boundary");
  return boundary;
}

// Where `in` may hold the start of `delim` at its end: the first position from which
// the rest of `in` is a beginning of `delim`, or in.size(). Bytes before it cannot be
// part of a delimiter that the next bytes complete.
size_t PossibleStart(std::string_view in, std::string_view delim) {
  // The callers have already searched for the whole delimiter, so the longest tail to look at is
  // one byte shorter. With the delimiter "\r\n--b0" and the input "abc\r\n-", from is 6 - 5 = 1
  // and the result is 3: "abc" can be released and "\r\n-" is kept.
  const size_t from = in.size() - std::min(in.size(), delim.size() - 1);
  for (size_t p = from; p < in.size(); ++p) {
    if (in[p] == delim[0] && delim.starts_with(in.substr(p))) return p;
  }
  return in.size();
}

size_t Find(std::string_view in, std::string_view what) {
  const void* p = ::memmem(in.data(), in.size(), what.data(), what.size());
  return p == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(p) - in.data());
}

}  // namespace

std::string Boundary(std::string_view content_type) {
  for (auto& [k, v] : Params(content_type)) {
    if (k == "boundary") return v;
  }
  return {};
}

Result<Form> Form::Parse(std::string_view content_type, std::string body_in) {
  auto boundary = FormBoundary(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  Form form;
  // The body lives behind a shared pointer so that its bytes keep their address when the form is
  // moved or copied; a plain string member could hold a short body inside itself and leave the
  // parts' views dangling.
  form.body_ = std::make_shared<const std::string>(std::move(body_in));
  const std::string_view body(*form.body_);
  const std::string dash = "--" + *boundary;
  // The line end before a boundary belongs to the delimiter, not to the contents: for the boundary
  // "b0", "1\r\n--b0" gives the data "1".
  const std::string delim = "\r\n" + dash;

  // The first boundary starts the body or a line of it (a preamble may come first).
  size_t at;
  if (body.starts_with(dash)) {
    at = dash.size();
  } else {
    at = body.find(delim);
    if (at == std::string_view::npos) return Err("multipart form without its boundary");
    at += delim.size();
  }
  while (true) {
    if (body.substr(at, 2) == "--") return form;  // the closing boundary
    // Transport padding, then the line end.
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos || sutils::TrimSpace(body.substr(at, eol - at), " \t").size() != 0) {
      return Err("malformed multipart boundary line");
    }
    at = eol + 2;
    const size_t head_end = body.find("\r\n\r\n", at);
    // A blank line right after the boundary line means a part without headers. It needs its own
    // check, since the search for "\r\n\r\n" may then stop at a blank line inside the contents or
    // find nothing.
    const bool no_headers = body.substr(at, 2) == "\r\n";
    if (!no_headers && head_end == std::string_view::npos) return Err("multipart part without its header block");
    const size_t data_start = no_headers ? at + 2 : head_end + 4;
    Part part;
    if (!no_headers) {
      if (auto st = ReadHeaders(body.substr(at, head_end - at), part); !st) return std::unexpected(st.error());
    }
    const size_t next = body.find(delim, data_start);
    if (next == std::string_view::npos) return Err("multipart form without its closing boundary");
    part.data = body.substr(data_start, next - data_start);
    if (form.parts_.size() >= kMaxParts) return Err("multipart form with too many parts");
    form.parts_.push_back(std::move(part));
    at = next + delim.size();
  }
}

const Part* Form::File(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.has_filename && p.name == name) return &p;
  }
  return nullptr;
}

const Part* Form::Get(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// ---------------------------------------------------------------- streamed

Result<StreamParser> StreamParser::Make(std::string_view content_type, Callbacks cb) {
  return Make(content_type, std::move(cb), Limits{});
}

Result<StreamParser> StreamParser::Make(std::string_view content_type, Callbacks cb, Limits limits) {
  auto boundary = FormBoundary(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  StreamParser p;
  p.cb_ = std::move(cb);
  p.limits_ = limits;
  p.dash_ = "--" + *boundary;
  p.delim_ = "\r\n" + p.dash_;
  return p;
}

Status StreamParser::Fail(Error e) {
  failed_ = e;
  carry_.clear();
  return std::unexpected(std::move(e));
}

Status StreamParser::Write(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  // Subtracting can't overflow as adding could, and body_bytes_ never passes the limit because it
  // grows only after this check. With a limit of 10 and 8 bytes read, a piece of 3 is refused
  // whole, as 3 > 2.
  if (bytes.size() > limits_.body - body_bytes_) return Fail(Error("multipart body too large"));
  body_bytes_ += bytes.size();
  // With nothing carried over, the caller's bytes are parsed in place and only the unused tail is
  // copied. Otherwise the new bytes join the old ones, so a boundary or header block cut between
  // two pieces is seen whole. Either way the view given to the data callback is good only during
  // that call.
  if (carry_.empty()) {
    auto used = Run(bytes, false);
    if (!used) return Fail(used.error());
    carry_.assign(bytes.substr(*used));
  } else {
    carry_.append(bytes);
    auto used = Run(carry_, false);
    if (!used) return Fail(used.error());
    carry_.erase(0, *used);
  }
  return Ok();
}

Status StreamParser::Finish() {
  if (failed_) return std::unexpected(*failed_);
  const std::string rest = std::move(carry_);
  carry_.clear();
  if (auto used = Run(rest, true); !used) return Fail(used.error());
  if (state_ != State::kDone) return Fail(Error("multipart form without its closing boundary"));
  return Ok();
}

// Each turn looks at the bytes from `at` on and either moves to another state or returns. A count
// short of in.size() means the rest must come again with more bytes after it. With `end` no more
// will come, so incomplete framing is an error instead of a reason to wait.
Result<size_t> StreamParser::Run(std::string_view in, bool end) {
  size_t at = 0;
  for (;;) {
    const std::string_view v = in.substr(at);
    switch (state_) {
      case State::kStart:
        // The first boundary starts the body or a line of it (a preamble may come first).
        if (v.size() < dash_.size() && !end) return at;
        if (v.starts_with(dash_)) {
          at += dash_.size();
          state_ = State::kBoundaryLine;
        } else {
          state_ = State::kPreamble;
        }
        break;
      case State::kPreamble: {
        const size_t i = Find(v, delim_);
        if (i == std::string_view::npos) {
          if (end) return Err("multipart form without its boundary");
          return at + PossibleStart(v, delim_);
        }
        at += i + delim_.size();
        state_ = State::kBoundaryLine;
        break;
      }
      case State::kBoundaryLine:
        // Two bytes are needed to tell the closing "--" from padding; a single "-" has to wait.
        if (v.size() < 2 && !end) return at;
        if (v.starts_with("--")) {
          state_ = State::kDone;  // the closing boundary; what follows is read past
          return in.size();
        }
        state_ = State::kPadding;
        break;
      case State::kPadding: {
        // Transport padding, then the line end.
        size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        // The padding seen so far is used up, while a "\r" at the very end is kept until the next
        // byte shows whether "\n" follows. Past this test v[i + 1] exists whenever v[i] is "\r".
        if (i == v.size() || (i + 1 == v.size() && v[i] == '\r')) {
          if (end) return Err("malformed multipart boundary line");
          return at + i;
        }
        if (v[i] != '\r' || v[i + 1] != '\n') return Err("malformed multipart boundary line");
        at += i + 2;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        if (v.size() < 2 && !end) return at;
        Part part;
        size_t used = 2;  // a part without headers: its data follows the line end
        if (!v.starts_with("\r\n")) {
          const size_t head_end = Find(v, "\r\n\r\n");
          if (head_end == std::string_view::npos || head_end > limits_.header_block) {
            // A block of exactly header_block bytes is complete after 4 more, so up to
            // header_block + 3 bytes may still become one. With a limit of 10, 13 bytes without
            // the blank line wait and 14 are refused. A block that was found but is too long is
            // past this size too.
            if (v.size() > limits_.header_block + 3) return Err("multipart part header block too large");
            if (end) return Err("multipart part without its header block");
            return at;
          }
          if (auto st = ReadHeaders(v.substr(0, head_end), part); !st) return std::unexpected(st.error());
          used = head_end + 4;
        }
        if (parts_ >= kMaxParts) return Err("multipart form with too many parts");
        ++parts_;
        part_bytes_ = 0;
        if (cb_.begin) {
          if (auto st = cb_.begin(part); !st) return std::unexpected(st.error());
        }
        at += used;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        const size_t i = Find(v, delim_);
        const bool found = i != std::string_view::npos;
        if (!found && end) return Err("multipart form without its closing boundary");
        const size_t n = found ? i : PossibleStart(v, delim_);
        if (n > limits_.part - part_bytes_) return Err("multipart part too large");
        part_bytes_ += n;
        if (n > 0 && cb_.data) {
          if (auto st = cb_.data(v.substr(0, n)); !st) return std::unexpected(st.error());
        }
        // The n bytes are already handed on, so they must count as used or they would be delivered
        // twice. A possible start of the delimiter stays in the carry.
        if (!found) return at + n;
        if (cb_.end) {
          if (auto st = cb_.end(); !st) return std::unexpected(st.error());
        }
        at += n + delim_.size();
        state_ = State::kBoundaryLine;
        break;
      }
      case State::kDone:
        return in.size();
    }
  }
}

// ---------------------------------------------------------------- spooled

struct SpooledForm::Spool {
  std::string name;
  bool is_file = false;
  File file;
  // Stays open after the part ends, because Place still needs it to set the mode and to sync.
  int fd = -1;
  std::string value;  // a field's bytes
  bool placed = false;

  ~Spool() {
    if (fd >= 0) ::close(fd);
    // The path is set only once open has made the file, so a Spool whose open failed removes
    // nothing, such as an existing file that O_EXCL ran into.
    if (is_file && !placed && !file.path.empty()) ::unlink(file.path.c_str());
  }
};

namespace {

Error SysErr(const std::string& path, int err) { return Error(fmt::format("{}: {}", path, std::strerror(err))); }

}  // namespace

SpooledForm::SpooledForm(std::string temp_prefix, std::vector<std::string> files, std::vector<std::string> fields)
    : prefix_(std::move(temp_prefix)), file_names_(std::move(files)), field_names_(std::move(fields)) {}

SpooledForm::~SpooledForm() = default;

bool SpooledForm::Listed(const std::vector<std::string>& names, std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// open_ links the three callbacks: begin sets it for a wanted part and leaves it null for any
// other, and then data and end do nothing. They capture this, which holds because the form can't
// be copied or moved.
StreamParser::Callbacks SpooledForm::Callbacks() {
  StreamParser::Callbacks cb;
  cb.begin = [this](const Part& part) -> Status {
    open_.reset();
    // Files and fields are counted apart: a file part and a field of the same name can both be
    // kept, but a second file part of that name is passed over.
    const bool seen = std::any_of(kept_.begin(), kept_.end(), [&](const auto& s) {
      return s->name == part.name && s->is_file == part.has_filename;
    });
    if (seen || !Listed(part.has_filename ? file_names_ : field_names_, part.name)) return Ok();
    auto s = std::make_unique<Spool>();
    s->name = part.name;
    s->is_file = part.has_filename;
    if (s->is_file) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      s->file.filename = part.filename;
      s->file.content_type = part.content_type;
      // Only a listed name gets here, so the path is built from a name the caller chose, never
      // from the file name in the part.
      const std::string path = fmt::format("{}{}-{:016x}", prefix_, part.name, rng());
      s->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (s->fd < 0) {
        write_failure_.emplace(part.name, SysErr(path, errno));
        return std::unexpected(write_failure_->second);
      }
      s->file.path = path;
    }
    open_ = std::move(s);
    return Ok();
  };
  cb.data = [this](std::string_view bytes) -> Status {
    if (!open_) return Ok();
    if (!open_->is_file) {
      open_->value.append(bytes);
      return Ok();
    }
    open_->file.size += bytes.size();
    while (!bytes.empty()) {
      const ssize_t n = ::write(open_->fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_failure_.emplace(open_->name, SysErr(open_->file.path, errno));
        return std::unexpected(write_failure_->second);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  };
  cb.end = [this]() -> Status {
    // Only now can GetFile and Field see the part. One cut off before its end stays in open_, and
    // its file goes with the form.
    if (open_) kept_.push_back(std::move(open_));
    return Ok();
  };
  return cb;
}

const SpooledForm::File* SpooledForm::GetFile(std::string_view name) const {
  for (const auto& s : kept_) {
    if (s->is_file && s->name == name) return &s->file;
  }
  return nullptr;
}

const std::string* SpooledForm::Field(std::string_view name) const {
  for (const auto& s : kept_) {
    if (!s->is_file && s->name == name) return &s->value;
  }
  return nullptr;
}

Status SpooledForm::Place(std::string_view name, const std::string& dest, mode_t mode) {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& s) { return s->is_file && s->name == name; });
  if (it == kept_.end()) return Err(fmt::format("no file part \"{}\"", name));
  Spool& s = **it;
  if (s.placed) return Err(fmt::format("file part \"{}\" already placed", name));
  // Mode and contents are settled before the rename, so dest does not appear with the temporary
  // mode or unsynced data. Unlike the mode given to open, fchmod's is not cut by the umask.
  if (::fchmod(s.fd, mode) != 0 || ::fsync(s.fd) != 0) return std::unexpected(SysErr(s.file.path, errno));
  // rename works only within one filesystem, so the temporary prefix must lie on the same one as
  // dest. After a failure placed stays false, and the file is still removed with the form.
  if (::rename(s.file.path.c_str(), dest.c_str()) != 0) return std::unexpected(SysErr(dest, errno));
  s.placed = true;
  s.file.path = dest;
  return Ok();
}

}  // namespace tvl::multipart
