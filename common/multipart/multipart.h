// A form posted as "multipart/form-data": its parts by name, their file names and
// contents, read from a whole request body.
//
//   auto form = multipart::Form::Parse(ctx.Header("Content-Type"), std::move(*body));
//   if (!form) ...;
//   if (const auto* f = form->File("config")) Use(f->data);
//
// Parts keep views into the body, which the form holds; they stay valid while the form
// (or a copy or move of it) lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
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

}  // namespace tvl::multipart
