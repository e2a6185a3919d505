// Shared fixtures of the update tool's tests: a sandbox root, settings, the local
// HTTPS registry (platform/sim/registry) started for real on 127.0.0.1, a small OS
// service on 127.0.0.1 that records notices, an identity store made with fresh keys,
// and a raw websocket client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sutils/root.h"
#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "common/web/server.h"

namespace tvl::kup::testing {

// A temporary folder that becomes the sandbox root (a ScopedRoot); removed (and the
// previous root restored) at destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& Path() const { return dir_; }
  // Writes a file below the root (appliance path), making its folders.
  void Write(const std::string& appliance_path, const std::string& text, int mode = 0644) const;
  std::string Read(const std::string& appliance_path) const;

 private:
  std::string dir_;
  sutils::ScopedRoot scoped_root_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_, saved_;
  bool had_ = false;
};

// A temporary folder removed at destruction.
std::string MakeTempDir(const std::string& tag);

// Polls `cond` every 10 ms until it holds or `limit` passes; returns its last value.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The local registry: a test CA, packages packed from module folders, and the HTTPS
// server on 127.0.0.1 with a free port. Stopped (SIGTERM, then SIGKILL) at destruction.
class LocalRegistry {
 public:
  static std::unique_ptr<LocalRegistry> Start();
  ~LocalRegistry();
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string CAFile() const { return dir_ + "/certs/ca.pem"; }
  std::string DataDir() const { return dir_ + "/data"; }
  // Runs the package script with this description (see platform/sim/registry/pack).
  void Pack(const nlohmann::json& description) const;
  // Writes mode.json (faults); an empty object switches every fault off.
  void SetMode(const nlohmann::json& mode) const;
  // The requests seen so far, and forgetting them.
  std::vector<nlohmann::json> Requests() const;
  void ClearRequests() const;
  // The file of a package.
  std::string PackagePath(const std::string& name) const { return DataDir() + "/packages/" + name; }

 private:
  LocalRegistry() = default;
  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
};

// Points the update tool's API and download clients at `reg` (trusting its test CA)
// with 10 ms pauses between retries, for the tests of the registry client and routes.
void UseLocalRegistryClients(const LocalRegistry& reg);

// Points the process's shared libcurl clients (common/curlhttp: the registry and cloud
// calls of the core) at `reg`'s test CA, 5 s to connect and 20 s a call, and starts
// `reg` afresh: no fault switched on, no request recorded.
void UseLocalRegistryOnSharedClients(const LocalRegistry& reg);

// Runs the registry's package script into `data_dir` (no server) and returns the
// index it wrote: {"releases": [{"moduleName", "package", "diff": DiffCheck}...]}.
nlohmann::json PackInto(const std::string& data_dir, const nlohmann::json& description);

// A stand-in OS service on 127.0.0.1 (free port): records the bodies posted to
// "/os/notify/publish/to/all" and answers the readiness probe after `ready_delay`.
class FakeOsService {
 public:
  FakeOsService();
  ~FakeOsService();
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<nlohmann::json> Notices() const;
  void SetReadyDelay(std::chrono::milliseconds d) { ready_delay_ms_ = d.count(); }
  void SetReadyStatus(int status) { ready_status_ = status; }
  void SetNoticeCode(std::string code);

 private:
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> notices_;
  std::string notice_code_ = "A00200";
  std::atomic<long> ready_delay_ms_{0};
  std::atomic<int> ready_status_{200};
};

// A free TCP port on 127.0.0.1 with nothing listening on it (just released).
int FreePort();

// Identity store helpers: a fresh RSA key (PEM PKCS#1) of `bits`, and the entry
// encryption as the OS service writes it (pieces of at most k-11 bytes, each one
// PKCS#1 v1.5 block of k bytes).
std::string MakeRsaKeyPem(int bits = 2048);
std::string EncryptEntry(const std::string& key_pem, const std::string& plaintext, size_t piece = 0);

// A raw websocket client over a loopback socket (5 s timeouts).
class WsClient {
 public:
  // Connects and performs the handshake on `path` with extra header lines
  // ("Name: value\r\n"...). Check Ok() / Status().
  WsClient(int port, const std::string& path, const std::string& extra_headers = "");
  ~WsClient();
  bool Ok() const { return status_ == 101; }
  int Status() const { return status_; }
  // The next text message; "" with ok=false when the connection closed or timed out.
  std::string Read(bool* ok = nullptr);
  // True when the server closes the connection (close frame or EOF) within the limit.
  bool WaitClosed(std::chrono::milliseconds limit);
  void Close();

 private:
  int fd_ = -1;
  int status_ = 0;
  bool closed_ = false;  // EOF, a connection error or a close frame was seen
};

}  // namespace tvl::kup::testing
