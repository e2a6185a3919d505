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
#include <optional>
#include <vector>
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

inline constexpr std::string_view kRouteBoardConfig = "/board/config";
inline constexpr std::string_view kRouteOEM = "/oem";
inline constexpr std::string_view kOEMDir = "/oem";
inline constexpr std::string_view kLogoFile = "/oem/manufacturer-logo.png";
inline constexpr std::string_view kPrimaryVisualFile = "/oem/manufacturer-primary-visual.png";
inline constexpr std::string_view kOEMPackageFile = "/oem/oem.package.tar.gz";
// Largest uploads read: a board configuration with its two images, an OEM package.
inline constexpr size_t kBoardConfigBodyLimit = 64u << 20;
inline constexpr size_t kOEMBodyLimit = 512u << 20;

inline constexpr std::string_view kMsgConfigUploadFail = "版型配置上传失败";
inline constexpr std::string_view kMsgConfigFormatErr = "版型配置格式错误";
inline constexpr std::string_view kMsgLogoMissing = "Logo配置但未上传";
inline constexpr std::string_view kMsgLogoSaveFail = "Logo文件保存失败";
inline constexpr std::string_view kMsgPvMissing = "主视觉配置但未上传";
inline constexpr std::string_view kMsgPvSaveFail = "主视觉文件保存失败";
inline constexpr std::string_view kMsgConfigSaveFail = "版型配置保存失败";
inline constexpr std::string_view kMsgOEMUploadFail = "OEM上传失败";
inline constexpr std::string_view kMsgOEMSaveFail = "OEM包保存失败: ";
inline constexpr std::string_view kMsgOEMEmpty = "OEM包保存失败: 文件大小为0";
inline constexpr std::string_view kMsgOEMUnsafe = "OEM包内容不安全: ";
inline constexpr std::string_view kMsgOEMModeSetErr = "模式设置错误";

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
// The factory set also takes the board configuration (POST "/board/config") and the OEM
// package (POST "/oem"), both multipart forms; the two never write "/oem" at once.
void RegisterFactoryRoutes(web::RouteGroup& os);
void RegisterCombineRoutes(web::RouteGroup& os);

// How long UploadOEM waits before it asks the update tool to restart the service (1 s;
// tests shorten it), and the restart itself (default: the update tool's client).
void SetOEMRestartForTesting(std::chrono::milliseconds delay, std::function<void()> restart);

// The entry of an OEM package that would land outside the OEM folder (an absolute
// path, a "..", a link whose target leaves it), or "" when every entry stays inside.
// An unreadable package is an error.
Result<std::string> UnsafeOEMEntry(const std::string& package);

// Screen texts on the HDMI output: the image (empty: the default background) with the
// text over it, until the next call. Each runs in a background task: every running
// screen pipeline is ended first (ClearImageOnWayland), then one is started.
inline constexpr std::string_view kDefaultScreenImage = "/root/.config/tarvelle1920x1080.png";
void DisplayStrOnly(const std::string& image, const std::string& text);
void DisplaySuccessStrOnly(const std::string& image, const std::string& text);
void DisplayErrorStrOnly(const std::string& image, const std::string& text);
void ClearImageOnWayland();
// The arguments of the screen pipeline: every value quoted for the pipeline syntax,
// so no text or path can add elements or properties.
std::vector<std::string> ScreenPipeline(const std::string& image, std::string_view text,
                                        std::optional<uint32_t> color, std::string_view font);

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
