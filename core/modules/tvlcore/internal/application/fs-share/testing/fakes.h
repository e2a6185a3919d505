// Test doubles of the share facade's environment, shared by its tests:
//
//   MemoryStore      the rows in memory (insertion order), with a switch that holds
//                    every name taken;
//   CommandRecorder  the outside programs: every call recorded (program, arguments,
//                    whether it had a deadline) and answered by a rule;
//   FakeShareType    an implementation with every capability, recording each call.
//
// All are thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/modules/tvlcore/internal/application/fs-share/capabilities.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"

namespace tvl::core::fsshare::testing {

class MemoryStore final : public VuserStore {
 public:
  Result<std::optional<Vuser>> Get(const std::string& user) override;
  Status Put(const Vuser& v) override;
  Status Delete(const std::string& user) override;
  std::vector<Vuser> All() override;

  // The record as stored, without counting a read.
  std::optional<Vuser> Peek(const std::string& user);
  size_t Size();
  // Every Get answers with a record of another owner (no name is ever free).
  std::atomic<bool> all_taken{false};
  std::atomic<int> gets{0};

 private:
  std::mutex mu_;
  std::vector<Vuser> rows_;
};

// One recorded call: "program arg arg ..." and whether a deadline was set.
struct RecordedCall {
  std::string line;
  bool deadline = false;
  bool operator==(const RecordedCall&) const = default;
};

class CommandRecorder {
 public:
  // How a call is answered; unset: success with no output.
  using Rule = std::function<sutils::CmdOutput(const sutils::Command&)>;
  explicit CommandRecorder(Rule rule = {}) : rule_(std::move(rule)) {}

  // The runner for ShareEnv::run.
  std::function<sutils::CmdOutput(const sutils::Command&)> Runner();
  std::vector<RecordedCall> Calls();
  std::vector<std::string> Lines();
  void Clear();

  // Answers.
  static sutils::CmdOutput Success(std::string out = "");
  static sutils::CmdOutput Failure(int status, std::string err, std::string out = "");

 private:
  Rule rule_;
  std::mutex mu_;
  std::vector<RecordedCall> calls_;
};

// An implementation with all capabilities: every call is appended to `log` as
// "<type> <Method>[ <user>]", and answered with the error set in `fail` for that
// method name (Ok otherwise); `on` may run something inside a call first.
class FakeShareType final : public VuserShareFS,
                            public AddVuserHandler,
                            public DelVuserHandler,
                            public EnableVuserHandler,
                            public DisableVuserHandler,
                            public IsServiceActiveHandler,
                            public ReloadSrvHandler,
                            public StartSrvHandler,
                            public StopSrvHandler,
                            public CleanAllHandler {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    void Add(std::string s);
    std::vector<std::string> Lines();
  };
  FakeShareType(std::string type, std::shared_ptr<Log> log) : type_(std::move(type)), log_(std::move(log)) {}

  Status Init() override { return Call("Init"); }
  Status AddVuser(const Vuser& v) override { return Call("AddVuser", v.User); }
  Status DelVuser(const Vuser& v) override { return Call("DelVuser", v.User); }
  Status EnableVuser(const Vuser& v) override { return Call("EnableVuser", v.User); }
  Status DisableVuser(const Vuser& v) override { return Call("DisableVuser", v.User); }
  bool IsServiceActive() override { return Call("IsServiceActive").has_value(); }
  Status ReloadSrv() override { return Call("ReloadSrv"); }
  Status StartSrv() override { return Call("StartSrv"); }
  Status StopSrv() override { return Call("StopSrv"); }
  Status CleanAll() override { return Call("CleanAll"); }

  std::map<std::string, std::string> fail;   // method -> error text
  std::function<void(const std::string& method)> on;

 private:
  Status Call(const std::string& method, const std::string& user = "");

  std::string type_;
  std::shared_ptr<Log> log_;
};

// Fake implementations of the six types on one shared log, and the lookup for
// ShareEnv::implementation.
struct FakeShareTypes {
  std::shared_ptr<FakeShareType::Log> log = std::make_shared<FakeShareType::Log>();
  std::map<std::string, std::unique_ptr<FakeShareType>, std::less<>> types;
  FakeShareTypes();
  std::function<VuserShareFS*(std::string_view)> Lookup();
};

}  // namespace tvl::core::fsshare::testing
