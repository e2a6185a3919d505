// Helpers of the module server tests: free ports, raw HTTP exchanges, a loaded server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/modserver/server.h"
#include "common/web/tests/test_util.h"
#include "common/sutils/testing/ports.h"

namespace tvl::web::modserver::testing {

inline int FreePort() {
  return sutils::testing::FreeServerPort();
}

// One request with "Connection: close"; the raw reply ("" when nothing answers).
inline std::string Get(int port, const std::string& path, const std::string& method = "GET",
                       const std::string& extra = "") {
  return web::testing::RawExchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                             "Connection: close\r\n\r\n");
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char t[] = "/tmp/modserver.XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A configuration with one server "srv0" on 127.0.0.1:<port>, the admin endpoint
// on 127.0.0.1:<admin> (0 = disabled) and `routes`.
inline nlohmann::json OneServer(int port, int admin, nlohmann::json routes) {
  nlohmann::json c = {
      {"servers",
       {{"srv0", {{"listen", nlohmann::json::array({{{"address", "127.0.0.1:" + std::to_string(port)}}})},
                  {"routes", std::move(routes)}}}}}};
  if (admin) c["admin"] = {{"listen", "127.0.0.1:" + std::to_string(admin)}};
  else c["admin"] = {{"disabled", true}};
  return c;
}

// Holds the threads that pass it until opened; `entered` counts those that reached it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Pass() {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered >= n; });
  }
};

inline nlohmann::json Static(const std::string& body, int status = 200) {
  return {{"handler", "static_response"}, {"body", body}, {"status_code", status}};
}

}  // namespace tvl::web::modserver::testing
