// The factory (mode 1) and assembly (mode 12) stages of a new appliance: the finish
// routes that move the device to the next stage and power it off, and the start-up
// helpers of those modes (SSH for the test scripts, the factory mDNS record, the
// model fix of the board configuration).
//
// The production line's test script reports its progress in a small state file under
// the root (path: setting "TVL_AUTOTEST_STATE_FILE"), one word: "running", "passed" or
// "failed". The finish routes read it at every request; a missing or unreadable file
// counts as a test that has not passed.
//
// The routes answer only callers on the loopback interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/network_service.h"

namespace tvl::factory {

inline constexpr std::string_view kAutoTestStateSetting = "TVL_AUTOTEST_STATE_FILE";
inline constexpr std::string_view kAutoTestStateDefault = "/userdata/tarvelle/factory/autotest-state";
inline constexpr std::string_view kRouteBoardFinish = "/board/finish";
inline constexpr std::string_view kRouteCombineFinish = "/combine/finish";
inline constexpr std::string_view kBoardConfigFile = "/oem/board-config";
inline constexpr std::string_view kFactoryMDNSType = "_tvl-factory._tcp";
inline constexpr std::string_view kBrandModelFix = "VANTERHOLM";
// The brand's home page in the built-in configurations (a setting; this its default).
inline constexpr std::string_view kHomepageSetting = "TVL_VANTERHOLM_HOMEPAGE";
inline constexpr std::string_view kHomepageDefault = "https://www.vanterholm.com";

inline constexpr std::string_view kMsgTestRunning = "等待自动化测试完成";
inline constexpr std::string_view kMsgTestFailed = "自动化测试失败";
inline constexpr std::string_view kMsgModeAbnormal = "系统状态异常";
inline constexpr std::string_view kMsgAssemblySet = "组装状态设置成功";
inline constexpr std::string_view kMsgInitialSet = "初始化状态设置成功";
inline constexpr std::string_view kMsgModeSetErr = "模式设置错误,请重新自动化测试";

struct AutoTestState {
  bool running = false;
  bool passed = false;
};
// The state file's word: "running" -> running; "passed" -> passed; else neither.
AutoTestState ReadAutoTestState();

// How long a finish waits before it powers the device off (3 s; tests shorten it).
void SetPowerOffDelayForTesting(std::chrono::milliseconds d);

// Registers the finish route of each set (any method) on the "/os" group, behind the
// loopback check.
void RegisterFactoryRoutes(web::RouteGroup& os);
void RegisterCombineRoutes(web::RouteGroup& os);

// Starts "ssh" and then "ssh.socket" with one 10 s deadline for both; failures ignored.
void StartSSHForTest();
// Registers the factory mDNS record (serial in its TXT record) with the network
// service; logged and skipped while there is none.
void AddFactoryMDNS(const std::shared_ptr<osservice::NetworkService>& network);
// The record AddFactoryMDNS registers.
osentity::MDNSInfo FactoryMDNSInfo();

// The model fix of factory mode: when the loaded board configuration's brand is
// "VANTERHOLM", writes the built-in configuration of the DMI product name.
void ModelFixIfBrand();
// The fix itself: "ZQ9" the first configuration, anything else the second. Returns
// the model name written, "" when the DMI query failed.
std::string DoModelFix();
// The built-in configuration of a model name ("ZQ9" or "ZQ9 MAX").
std::string BuiltInBoardConfig(std::string_view name);

}  // namespace tvl::factory
