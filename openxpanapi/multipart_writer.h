// A multipart/form-data body (RFC 7578) written as a stream of known length: fields are
// held in memory, file parts are read from their files while the body is sent.
//
//   MultipartWriter w;                    // a random boundary
//   w.AddField("name", "value");
//   w.AddFile("file", "block.bin", path, size);
//   w.Close();
//   req.source = w.Source();  req.content_type = w.FormDataContentType();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/curlhttp/client.h"

namespace tvl::openapi {

class MultipartWriter {
 public:
  // A random boundary of 60 hexadecimal digits.
  MultipartWriter();
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" + the boundary.
  std::string FormDataContentType() const;

  void AddField(std::string_view name, std::string_view value);
  // A file part of `size` bytes read from `path` when sent, with the content type
  // "application/octet-stream".
  void AddFile(std::string_view field, std::string_view filename, std::string path, int64_t size);
  // Writes the closing boundary; nothing may be added afterwards.
  void Close();

  // The body's exact length in bytes.
  int64_t Length() const;
  // The body as a source that can be read again from its start. A file that ends
  // early or cannot be opened fails the read.
  curlhttp::BodySource Source() const;
  // The body in memory, files included (tests and small bodies).
  Result<std::string> Bytes() const;

 private:
  struct FileSegment {
    std::string path;
    int64_t size = 0;
  };
  using Segment = std::variant<std::string, FileSegment>;
  void Text(std::string s);

  std::string boundary_;
  bool first_ = true;
  std::vector<Segment> segments_;
};

}  // namespace tvl::openapi
