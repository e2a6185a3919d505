// The update tool's command line: restart the system, install, reinstall or update
// modules, switch on support mode, and run the local service.
//
// Results go to standard output and failures to standard error; a command ends with
// status 0, or 1 when it fails ("error: <text>" on standard error). The "being built"
// answers of the registry end with status 0; a failed install ends with status 1.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::kup::kupcli {

inline constexpr const char* kProgramName = "Tarvelle Apt";
inline constexpr const char* kUsage = "Tarvelle软件包管理器";
inline constexpr const char* kVersion = "0.1.1.0001";

inline constexpr const char* kMsgInstalled = "安装成功";
inline constexpr const char* kMsgBuilding = "升级包构建中,请稍后重试";
inline constexpr const char* kMsgBuildingRetry = "升级包构建中,正在重试";
inline constexpr const char* kMsgNoUpdate = "无需升级";
inline constexpr const char* kMsgNoPackage = "差分包不存在";
inline constexpr const char* kMsgNoInfo = "安装信息不存在";
inline constexpr const char* kMsgInfoUnreadable = "安装信息内容错误";
inline constexpr const char* kMsgInfoMalformed = "安装信息格式错误";

// The receiver of the command actions. Each returns the command's exit status.
class TarveApt {
 public:
  TarveApt(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  int Install(const std::string& package, const std::string& info);
  int ReInstall(const std::string& module);
  int Update(const std::string& module, bool wait);
  int Recovery(const std::string& id);
  int EditSources();
  int Restart();
  int Server();

 private:
  int Fail(const Error& e);
  int InstallDiff(const std::string& module, const std::string& src, bool force, bool wait);

  std::ostream& out_;
  std::ostream& err_;
};

// Builds the command table and runs it on the arguments (argv[0] included). The one
// argument "--print-routes" prints the service's routes instead, one a line (method,
// path, checks, the file and line of the registration), and starts nothing.
// `prepare` (may be empty) runs just before a command's action or the route list, so
// a command line that does not parse, or that only asks for a help or the version,
// touches nothing.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<void()>& prepare = {});

}  // namespace tvl::kup::kupcli
