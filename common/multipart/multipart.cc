#include "common/multipart/multipart.h"
#include "common/sutils/fileio.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

std::string Boundary(std::string_view content_type) {
  for (auto& [k, v] : Params(content_type)) {
    if (k == "boundary") return v;
  }
  return {};
}

Result<Form> Form::Parse(std::string_view content_type, std::string body_in) {
  const std::string type = Lower(sutils::TrimSpace(content_type.substr(0, content_type.find(';')), " \t"));
  if (type != "multipart/form-data") return Err("not a multipart form: " + std::string(content_type));
  const std::string boundary = Boundary(content_type);
  if (boundary.empty() || boundary.size() > 70) return Err("multipart form without a valid boundary");
  Form form;
  form.body_ = std::make_shared<const std::string>(std::move(body_in));
  const std::string_view body(*form.body_);
  const std::string dash = "--" + boundary;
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
    const bool no_headers = body.substr(at, 2) == "\r\n";
    if (!no_headers && head_end == std::string_view::npos) return Err("multipart part without its header block");
    const size_t data_start = no_headers ? at + 2 : head_end + 4;
    Part part;
    std::string_view headers = no_headers ? std::string_view() : body.substr(at, head_end - at);
    while (!headers.empty()) {
      const size_t e = headers.find("\r\n");
      std::string_view line = headers.substr(0, e);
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

}  // namespace tvl::multipart
