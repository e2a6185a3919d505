// Test helper: while it lives, every message of the common log at any level goes to
// a text of its own; the logger before it comes back when it goes (also when a test
// stops early).
//
//   log::testing::LogCapture cap;
//   ... the code under test ...
//   EXPECT_EQ(cap.Text().find("secret"), std::string::npos);
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace tvl::log::testing {

class LogCapture {
 public:
  LogCapture() : before_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(text_));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Gives the log back to the logger before (once).
  void Stop() {
    if (before_) spdlog::set_default_logger(std::move(before_));
    before_.reset();
  }
  // What was logged so far.
  std::string Text() {
    spdlog::default_logger()->flush();
    return text_.str();
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::logger> before_;
};

}  // namespace tvl::log::testing
