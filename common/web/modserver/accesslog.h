// The module server's access log: one JSON line per request, written to a file
// that rolls by size. Rolled files are named by the time of the roll, gzipped when
// asked, and pruned by count and age. Credentials never reach the file: the
// redacted headers and query parameters are left out of the line.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sutils/redact.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::web::modserver {

struct RollOptions {
  std::string file;
  uint64_t roll_size = 10u << 20;  // bytes; 0 = never roll
  bool gzip = true;
  bool local_time = true;  // roll names in local time (else UTC)
  int keep = 10;           // rolled files kept; 0 = all
  int keep_days = 7;       // days a rolled file is kept; 0 = no limit
};

// Reads the "logs" entry of a configuration ({"file", "roll_size_mb", "roll_gzip",
// "roll_local_time", "roll_keep", "roll_keep_days"}).
Result<RollOptions> RollOptionsFromJson(const nlohmann::json& j);

// Appends whole lines; thread-safe. Files are created 0640.
class RollingFile {
 public:
  explicit RollingFile(RollOptions o);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  Status Open();
  // Writes `line` and a line end; rolls first when the file would pass its size.
  void Write(std::string_view line);
  const RollOptions& Options() const { return o_; }

 private:
  void RollLocked();
  void PruneLocked();
  RollOptions o_;
  std::mutex mu_;
  std::FILE* f_ = nullptr;
  uint64_t size_ = 0;
};

struct Redaction {
  std::vector<std::string> headers;  // names, any case
  std::vector<std::string> query;    // parameter names, exact
};

// The line of one request: time, request (remote address, protocol, method, host,
// URI and headers, minus the redacted ones), status, size and duration.
std::string AccessLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                       const std::string& logger);

// `target` without the redacted query parameters (the one redaction of every log).
using sutils::RedactTarget;

}  // namespace tvl::web::modserver
