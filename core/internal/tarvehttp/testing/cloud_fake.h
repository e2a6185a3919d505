// The cloud-drive providers' stand-in (platform/sim/clouddrive) for tests: started on a
// free port of 127.0.0.1 with a throw-away test CA, stopped by its pid.
//
//   auto fake = CloudFake::Start();
//   auto acc = fake->Account("alipan", "nick");          // tokens and the drive folder
//   std::string url = fake->Link("alipan", "nick", "/a.bin", "GET");
//   fake->SetMode({{"rules", {{{"path", "/oauth"}, {"status", 503}}}}});
//   auto seen = fake->Requests();                         // the record, in order
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/curlhttp/client.h"
#include "common/sutils/cmd.h"

// Passed to posix_spawn so that the child gets the test's environment.
extern char** environ;

namespace tvl::core::tarvehttp::testing {

class CloudFake {
 public:
  // Works in a fixed order: folder, certificates, child process, port, control client. The pointer
  // returned is never null; when the folder or the process can't be made, it comes back early
  // without a control client, so Control and the calls built on it must not be used then.
  static std::unique_ptr<CloudFake> Start() {
    std::unique_ptr<CloudFake> f(new CloudFake);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/tvl-cloudfake-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp";
      return f;
    }
    // Set only once the folder exists; the destructor takes an empty dir_ as nothing to remove.
    f->dir_ = tmpl;
    const char* src = std::getenv("TARVELLE_SOURCE_DIR");
    const std::string sim = std::string(src ? src : ".") + "/platform/sim";
    auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(sim + "/registry/mkcerts", {f->dir_ + "/certs"}),
                                                 std::chrono::seconds(60)));
    EXPECT_TRUE(st.has_value()) << "mkcerts: " << (st ? "" : st.error().Text());
    std::filesystem::create_directories(f->DataDir());
    const std::string port_file = f->dir_ + "/port";
    std::vector<std::string> args = {"/usr/bin/python3", sim + "/clouddrive/clouddrive.py", "--dir", f->DataDir(),
                                     "--cert", f->dir_ + "/certs/server.pem", "--key", f->dir_ + "/certs/server.key",
                                     "--host", "127.0.0.1", "--port", "0", "--port-file", port_file};
    // argv points into the strings of args, so args must not change or go away until the spawn is
    // done. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its output goes to a file of its folder; no descriptor of the test crosses over.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in this order: descriptor 1 must be the log before 2 is made a
    // copy of it, and closing from 3 upwards leaves just these three open.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (f->dir_ + "/clouddrive.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself. pid_ is set only after this check, so the
    // destructor signals a real child or none.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the cloud-drive stand-in";
      return f;
    }
    f->pid_ = pid;
    // The child is started with port 0 and its real port is learned from the port file, looked for
    // every 20 ms for up to 30 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(port_file);
    in >> f->port_;
    // A missing or unreadable port file also ends here, because port_ then stays 0; the child's
    // log goes into the failure text.
    if (f->port_ <= 0) {
      std::ifstream log(f->dir_ + "/clouddrive.log");
      ADD_FAILURE() << "the cloud-drive stand-in did not start: " << std::string(std::istreambuf_iterator<char>(log), {});
    }
    curlhttp::ClientConfig c;
    // The child's certificate comes from the test's own CA, which the control client has to be
    // told about to accept it.
    c.ca_file = f->CAFile();
    c.timeout = std::chrono::seconds(20);
    f->control_ = std::make_unique<curlhttp::Client>(c);
    return f;
  }

  ~CloudFake() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // waitpid with WNOHANG gives 0 while the child still runs and its pid once it has ended and
      // been reaped. After 5 seconds SIGKILL follows, and the blocking wait then leaves no zombie.
      while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Comes after the child's end, since the child keeps its log and data in this folder. The
    // error code overload reports a failed removal without throwing from the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string BaseURL() const { return "https://" + Host(); }
  std::string CAFile() const { return dir_ + "/certs/ca.pem"; }
  std::string DataDir() const { return dir_ + "/data"; }

  // A control call; the answer's JSON (null when it is none).
  nlohmann::json Control(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr) {
    curlhttp::Request r;
    r.method = method;
    r.url = BaseURL() + target;
    if (!body.is_null()) {
      r.body = body.dump();
      r.content_type = "application/json";
    }
    auto res = control_->Do(r);
    // A failed call or a status other than 200 fails the test but doesn't stop it; without an
    // answer the result is null.
    EXPECT_TRUE(res.has_value()) << target << ": " << (res ? "" : res.error().msg);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << target << ": " << res->body;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
  }
  // Makes (or resets) an account: {"access_token","refresh_token","expires_in","drive"}.
  nlohmann::json Account(const std::string& provider, const std::string& name) {
    return Control("POST", "/_sim/account", {{"provider", provider}, {"name", name}});
  }
  // A content link of a path in the account's drive.
  std::string Link(const std::string& provider, const std::string& name, const std::string& path,
                   const std::string& method) {
    auto j = Control("POST", "/_sim/link", {{"provider", provider}, {"name", name}, {"path", path}, {"method", method}});
    // An answer that is no object, or has no "url", gives the empty string.
    return j.is_object() ? j.value("url", "") : "";
  }
  // Writes the faults (an empty object switches them off).
  void SetMode(const nlohmann::json& mode) const {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // rename puts it in place. A reader thus finds the old faults or the new ones, never half a
    // file.
    std::ofstream(DataDir() + "/mode.json.tmp", std::ios::trunc) << mode.dump();
    std::filesystem::rename(DataDir() + "/mode.json.tmp", DataDir() + "/mode.json");
  }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(DataDir() + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A line that does not parse still takes its place in the list, as a discarded value. With
      // no record file the list is empty.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  void ClearRequests() const {
    // The error code keeps a record file that isn't there yet from throwing.
    std::error_code ec;
    std::filesystem::remove(DataDir() + "/requests.jsonl", ec);
  }

 private:
  // Private, so that objects come from Start alone; this is also why Start uses new, as
  // make_unique could not reach it.
  CloudFake() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<curlhttp::Client> control_;
};

}  // namespace tvl::core::tarvehttp::testing
