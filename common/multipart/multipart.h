// A form posted as "multipart/form-data": its parts by name, their file names and
// contents, read from a whole request body.
//
//   auto form = multipart::Form::Parse(ctx.Header("Content-Type"), std::move(*body));
//   if (!form) ...;
//   if (const auto* f = form->File("config")) Use(f->data);
//
// Parts keep views into the body, which the form holds; they stay valid while the form
// (or a copy or move of it) lives.
//
// A large form is taken piece by piece instead: StreamParser reads the same framing
// from bytes that arrive in pieces of any size and hands each part's bytes on as they
// pass; SpooledForm, built on it, writes the file parts a route names into files.
//
//   multipart::SpooledForm form(dir + "/.upload-", {"oem"});
//   auto parser = multipart::StreamParser::Make(ctx.Header("Content-Type"), form.Callbacks());
//   web::BodySink sink{.write = [&](std::string_view b) { return parser->Write(b); }};
//   if (!ctx.ReceiveBody(sink) || !parser->Finish()) ...;
//   if (const auto* f = form.GetFile("oem")) Use(f->path);  // then form.Place(...)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::multipart {

struct Part {
  std::string name;          // the "name" of its Content-Disposition
  std::string filename;      // "filename"; empty for a plain field
  bool has_filename = false;  // a file upload (an empty file name counts)
  std::string content_type;  // its own Content-Type; empty when none
  std::string_view data;     // the contents, exactly as sent
};

class Form {
 public:
  // Errors: not a multipart content type, no boundary, or a body that does not follow
  // the form's framing (a missing closing boundary, a part without its header block).
  static Result<Form> Parse(std::string_view content_type, std::string body);

  // The first file part of that name, or null.
  const Part* File(std::string_view name) const;
  // The first part of that name (file or field), or null.
  const Part* Get(std::string_view name) const;
  const std::vector<Part>& Parts() const { return parts_; }

 private:
  std::shared_ptr<const std::string> body_;
  std::vector<Part> parts_;
};

// The "boundary" parameter of a multipart content type; empty when there is none.
std::string Boundary(std::string_view content_type);

// Reads a form from bytes that arrive in pieces, with the framing Form::Parse reads:
// the same bodies are taken or refused, and the callbacks see the same parts. Each
// part gives begin (its headers; data empty), then its bytes in order in one or more
// data calls (none for an empty part), then end. A callback's error ends the reading.
// Memory held: one header block and the few bytes that may start a boundary.
class StreamParser {
 public:
  struct Callbacks {
    std::function<Status(const Part&)> begin;
    std::function<Status(std::string_view)> data;
    std::function<Status()> end;
  };
  struct Limits {
    uint64_t part = UINT64_MAX;   // bytes of one part's contents
    uint64_t body = UINT64_MAX;   // bytes of the whole body
    size_t header_block = 64u << 10;  // bytes of one part's header block
  };

  // Errors: not a multipart content type, no valid boundary.
  static Result<StreamParser> Make(std::string_view content_type, Callbacks cb);
  static Result<StreamParser> Make(std::string_view content_type, Callbacks cb, Limits limits);

  // The next bytes of the body. Errors: the framing is broken, a limit is passed (no
  // byte past it reaches a callback), a callback failed. After an error every call
  // returns it again.
  Status Write(std::string_view bytes);
  // The body has ended: an error unless the closing boundary was read.
  Status Finish();

 private:
  enum class State { kStart, kPreamble, kBoundaryLine, kPadding, kHeaders, kData, kDone };
  StreamParser() = default;
  // Consumes what it can of `in` (the whole body's end when `end`); returns the bytes used.
  Result<size_t> Run(std::string_view in, bool end);
  Status Fail(Error e);

  Callbacks cb_;
  Limits limits_;
  std::string dash_, delim_;
  State state_ = State::kStart;
  std::string carry_;  // bytes kept for the next Write
  uint64_t body_bytes_ = 0, part_bytes_ = 0;
  size_t parts_ = 0;
  std::optional<Error> failed_;
};

// A form received through a StreamParser: each file part of a name the caller lists
// (the first of that name) goes to a new file "<temp_prefix><name>-<random>" (mode
// 0600 while it is written), each field of a listed name (the first) is kept in
// memory, every other part is read past. The files still there when the form goes are
// removed; Place moves one into place.
class SpooledForm {
 public:
  struct File {
    std::string filename, content_type;
    std::string path;  // the file the bytes went to
    uint64_t size = 0;
  };
  SpooledForm(std::string temp_prefix, std::vector<std::string> files, std::vector<std::string> fields = {});
  ~SpooledForm();
  SpooledForm(const SpooledForm&) = delete;
  SpooledForm& operator=(const SpooledForm&) = delete;

  // The callbacks that fill this form; valid while it lives.
  StreamParser::Callbacks Callbacks();

  // The file part of that name, complete, or null.
  const File* GetFile(std::string_view name) const;
  // The field of that name, or null.
  const std::string* Field(std::string_view name) const;
  // The name of the part whose file could not be made or written, and why.
  const std::optional<std::pair<std::string, Error>>& WriteFailure() const { return write_failure_; }

  // Gives the file `mode`, syncs it and renames it over `dest` (a link there is
  // replaced, not followed); the form no longer removes it.
  Status Place(std::string_view name, const std::string& dest, mode_t mode);

 private:
  struct Spool;
  bool Listed(const std::vector<std::string>& names, std::string_view name) const;

  std::string prefix_;
  std::vector<std::string> file_names_, field_names_;
  std::vector<std::unique_ptr<Spool>> kept_;  // the complete parts, in order
  std::unique_ptr<Spool> open_;               // the part being received, when it is kept
  std::optional<std::pair<std::string, Error>> write_failure_;
};

}  // namespace tvl::multipart
