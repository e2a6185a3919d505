/*
 * Takes a new appliance through its production stages over HTTP, and prepares the screen, SSH,
 * mDNS and model configuration used there. Each route runs LoopbackOnly ahead of its own handler;
 * an upload is then spooled beside the OEM folder, checked, and only after that moved in under
 * g_oem_lock. A finish reads the test state, changes the system mode under g_factory_lock and
 * schedules a power-off; an OEM upload also sets the mode but schedules a service restart. Both
 * delays run in background tasks, which gives the reply time to go out first.
 */
#include "os/cmd/factory/factory.h"

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/concurrent/safe_go.h"
#include "common/kuputils/kuputils.h"
#include "common/multipart/multipart.h"
#include "common/log/log.h"
#include "common/osentity/system_mode.h"
#include "common/product/board_config.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::factory {

namespace {

std::mutex g_factory_lock;  // one finish at a time, from the mode check to the reply
std::mutex g_oem_lock;      // the board configuration and the OEM package write "/oem" one at a time
std::atomic<long> g_power_off_delay_ms{3000};
std::atomic<long> g_oem_restart_delay_ms{1000};
std::mutex g_oem_restart_mu;
std::function<void()> g_oem_restart;  // empty: the update tool's client

// A variable that is set but empty counts as unset and yields the fallback. The name is copied
// into a string because getenv needs a terminating NUL, which a string_view does not promise.
std::string Setting(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Refusals leave with HTTP status 200 as well, so a caller has to read the code in the body to
// tell success from failure.
void Answer(web::Context& ctx, std::string_view code, std::string_view msg) {
  ctx.JSON(200, restjson::Response<>{std::string(code), std::nullopt, std::string(msg)});
}

void Fail(web::Context& ctx, std::string_view msg) { Answer(ctx, codes::kFail, msg); }

// The routes of these sets serve the production line's tools on the device itself.
void LoopbackOnly(web::Context& ctx) {
  const std::string ip = ctx.RemoteIP();
  if (ip.starts_with("127.") || ip == "::1" || ip == "::ffff:127.0.0.1") return;
  ctx.JSON(403, restjson::Response<>{std::string(codes::kForbidden), std::nullopt, "forbidden"});
  ctx.Abort();
}

void PowerOffLater() {
  // The delay is read when the power-off is scheduled, so a later change does not affect one
  // already waiting. Finish calls this before it answers, and the wait is what lets that answer
  // leave.
  const auto delay = std::chrono::milliseconds(g_power_off_delay_ms.load());
  concurrent::SafeGo([delay] {
    std::this_thread::sleep_for(delay);
    if (auto st = sutils::RunCmd(sutils::Cmd("shutdown", {"-h", "now"})); !st) {
      TVL_LOGE("shutdown failed: {}", st.error().Text());
    }
  });
}

void AnswerData(web::Context& ctx, const nlohmann::json& data) {
  ctx.JSON(200, restjson::Response<nlohmann::json>{std::string(codes::kSuccess), data, "ok"});
}

// Receives the request's multipart form into `form`: the body, at most `limit` bytes,
// goes from the connection through the parser as it arrives.
Status ReceiveForm(web::Context& ctx, size_t limit, multipart::SpooledForm& form) {
  auto parser = multipart::StreamParser::Make(ctx.HeaderView("Content-Type"), form.Callbacks());
  if (!parser) return std::unexpected(parser.error());
  web::BodySink sink;
  sink.limit = limit;
  sink.write = [&](std::string_view piece) { return parser->Write(piece); };
  if (auto n = ctx.ReceiveBody(sink); !n) return std::unexpected(n.error());
  return parser->Finish();
}

// The folder's uploads are received beside it, so nothing in it changes before a form
// is complete and valid; each is then renamed into place.
std::string UploadPrefix() { return sutils::RootPath(std::string(kOEMDir)) + ".upload-"; }

// One image of the board configuration: required when `wanted`, moved whole into its
// fixed path with mode 0664 (a link there is replaced, never followed).
bool SaveImage(web::Context& ctx, multipart::SpooledForm& form, std::string_view field, bool wanted,
               std::string_view path, std::string_view missing, std::string_view failed) {
  if (!wanted) return true;
  const multipart::SpooledForm::File* f = form.GetFile(field);
  // An empty part is treated like an absent one. The reply is written in here, so after false the
  // caller must return without answering again.
  if (f == nullptr || f->size == 0) {
    Fail(ctx, missing);
    return false;
  }
  if (auto st = form.Place(field, sutils::RootPath(std::string(path)), 0664); !st) {
    TVL_LOGE("save {}: {}", path, st.error().Text());
    Fail(ctx, failed);
    return false;
  }
  return true;
}

void BoardConfig(web::Context& ctx) {
  multipart::SpooledForm form(UploadPrefix(), {"config", "logo", "pv"});
  if (auto st = ReceiveForm(ctx, kBoardConfigBodyLimit, form); !st) {
    // A part the disk would not take is a failed save of that part.
    if (const auto& w = form.WriteFailure()) {
      TVL_LOGE("board configuration upload: {}", w->second.Text());
      if (w->first == "logo") return Fail(ctx, kMsgLogoSaveFail);
      if (w->first == "pv") return Fail(ctx, kMsgPvSaveFail);
      return Fail(ctx, kMsgConfigSaveFail);
    }
    // Reached when the form failed for a reason other than a disk write, such as a bad header, a
    // body over the limit or a broken connection.
    return Fail(ctx, kMsgConfigUploadFail);
  }
  const multipart::SpooledForm::File* cfg = form.GetFile("config");
  if (cfg == nullptr || cfg->size == 0) return Fail(ctx, kMsgConfigUploadFail);
  auto text = sutils::ReadFile(cfg->path);
  if (!text) return Fail(ctx, kMsgConfigUploadFail);
  // Parsing comes before the lock and before any change to the folder, so a malformed
  // configuration leaves everything in "/oem" as it was.
  auto parsed = product::ParseBoardConfig(*text);
  if (!parsed) return Fail(ctx, kMsgConfigFormatErr);
  // Taken only after the body has been received, so a slow upload does not block the other route.
  // It is held until the handler returns.
  std::lock_guard l(g_oem_lock);
  (void)sutils::MkdirAll(sutils::RootPath(std::string(kOEMDir)), 0755);
  const auto& board = parsed->MainBoardConf;
  if (!SaveImage(ctx, form, "logo", board.Manufacturer.Logo, kLogoFile, kMsgLogoMissing, kMsgLogoSaveFail)) return;
  if (!SaveImage(ctx, form, "pv", board.PrimaryVisual, kPrimaryVisualFile, kMsgPvMissing, kMsgPvSaveFail)) return;
  // The configuration goes in last: if an image it asks for is missing or cannot be saved, the
  // earlier configuration file is still in place. A logo placed before a failing primary visual
  // stays.
  if (auto st = form.Place("config", sutils::RootPath(std::string(kBoardConfigFile)), 0664); !st) {
    TVL_LOGE("save board configuration: {}", st.error().Text());
    return Fail(ctx, kMsgConfigSaveFail);
  }
  nlohmann::json data;
  // The reply is built from the parsed configuration, not from the uploaded text, so it shows how
  // the device understood the file.
  product::to_json(data, *parsed);
  AnswerData(ctx, data);
}

void RestartLater() {
  const auto delay = std::chrono::milliseconds(g_oem_restart_delay_ms.load());
  std::function<void()> restart;
  {
    std::lock_guard l(g_oem_restart_mu);
    // Copied under the mutex and called without it, so the callback may itself call
    // SetOEMRestartForTesting without a deadlock, and replacing it later does not disturb a
    // waiting task.
    restart = g_oem_restart;
  }
  concurrent::SafeGo([delay, restart] {
    std::this_thread::sleep_for(delay);
    if (restart) return restart();
    if (auto st = kuputils::Handler()->RestartTarvelle(); !st) TVL_LOGE("restart after OEM upload: {}", st.error().Text());
  });
}

void UploadOEM(web::Context& ctx) {
  multipart::SpooledForm form(UploadPrefix(), {"oem"});
  if (auto st = ReceiveForm(ctx, kOEMBodyLimit, form); !st) {
    if (const auto& w = form.WriteFailure()) return Fail(ctx, std::string(kMsgOEMSaveFail) + w->second.Text());
    return Fail(ctx, kMsgOEMUploadFail);
  }
  const multipart::SpooledForm::File* pkg = form.GetFile("oem");
  if (pkg == nullptr || pkg->size == 0) return Fail(ctx, kMsgOEMUploadFail);
  // Held from the package check to the reply, so a board configuration cannot be written between
  // the removal of the folder and the unpacking.
  std::lock_guard l(g_oem_lock);
  // The package is checked before the folder is touched: a package with an entry
  // that would land outside "/oem" leaves the folder (and the serial in it) as it was.
  const std::string dir = sutils::RootPath(std::string(kOEMDir));
  auto unsafe = UnsafeOEMEntry(pkg->path);
  // A false result here means the check itself could not be completed; the name of an offending
  // entry comes back as a value and is handled next.
  if (!unsafe) return Fail(ctx, std::string(kMsgOEMSaveFail) + unsafe.error().Text());
  if (!unsafe->empty()) {
    TVL_LOGW("OEM package refused: entry {}", *unsafe);
    return Fail(ctx, std::string(kMsgOEMUnsafe) + *unsafe);
  }
  std::error_code ec;
  // Removes what an earlier package left. The new package is still spooled beside the folder, so
  // it survives; placing it first would delete it here. The error code form keeps a failed removal
  // from throwing.
  std::filesystem::remove_all(dir, ec);
  if (auto st = sutils::MkdirAll(dir, 0755); !st) return Fail(ctx, std::string(kMsgOEMSaveFail) + st.error().Text());
  const std::string package = sutils::RootPath(std::string(kOEMPackageFile));
  if (auto st = form.Place("oem", package, 0664); !st) return Fail(ctx, std::string(kMsgOEMSaveFail) + st.error().Text());
  // Deletes the archive from "/oem" on every return after this point, once tar has finished with
  // it. It is declared after the lock guard and so destroyed before it: the file is gone by the
  // time g_oem_lock is released.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } package_gone{package};
  (void)sutils::RunCmd(sutils::Cmd("tar", {"-zxf", package, "-C", dir}));
  // The mode is stored before the restart is scheduled. If that fails, no restart follows, though
  // the new folder content is already in place.
  if (auto st = osentity::SetSystemMode(osconst::kModeInitial); !st) return Fail(ctx, kMsgOEMModeSetErr);
  RestartLater();
  Answer(ctx, codes::kSuccess, "ok");
}

// The shared finish: from mode `from_done` (already reached: `done_msg`) to `target`.
void Finish(web::Context& ctx, osconst::Mode target, std::string_view done_msg) {
  // Read afresh for each request. A missing state file gives neither flag, so it ends in the
  // test-failed reply and not in the running one.
  const AutoTestState t = ReadAutoTestState();
  if (t.running) return Fail(ctx, kMsgTestRunning);
  if (!t.passed) return Fail(ctx, kMsgTestFailed);
  // With two finishes at once, the second waits here, then finds the target mode already set and
  // stops at the comparison below, so only one power-off is scheduled.
  std::lock_guard l(g_factory_lock);
  auto mode = osentity::GetSystemMode();
  if (!mode) return Fail(ctx, kMsgModeAbnormal);
  // Only the target is compared: any other current mode is moved to it. A repeated finish gets
  // done_msg with the failure code and changes nothing.
  if (*mode == target) return Fail(ctx, done_msg);
  if (auto st = osentity::SetSystemMode(target); !st) return Fail(ctx, kMsgModeSetErr);
  PowerOffLater();
  Answer(ctx, codes::kSuccess, "ok");
}

// Prints the product name from the "System Information" section. The flag s is set by that heading
// and cleared by the next unindented line, so a "Product Name" of another section, such as the
// base board, is not taken. Blanking the first two fields and stripping the leading spaces turns
// "Product Name: ZQ9 MAX" into "ZQ9 MAX".
constexpr std::string_view kModelFixScript =
    "dmidecode -t system | awk '/^System Information/{s=1;next} s&&/^[^ \\t]/{s=0} "
    "s&&$1==\"Product\"&&$2==\"Name:\"{$1=\"\";$2=\"\";sub(/^ +/,\"\");print;exit}'";

}  // namespace

AutoTestState ReadAutoTestState() {
  auto text = sutils::ReadFile(sutils::RootPath(Setting(kAutoTestStateSetting, kAutoTestStateDefault)));
  AutoTestState s;
  if (!text) return s;
  // Trimming lets a script write the word with a trailing newline: "passed\n" counts as passed.
  // The comparison is exact, so "Passed" does not.
  const std::string_view word = sutils::TrimSpace(*text);
  s.running = word == "running";
  s.passed = word == "passed";
  return s;
}

void SetPowerOffDelayForTesting(std::chrono::milliseconds d) { g_power_off_delay_ms = d.count(); }

// An empty function brings back the default restart through kuputils. Both values apply to
// restarts scheduled after the call.
void SetOEMRestartForTesting(std::chrono::milliseconds delay, std::function<void()> restart) {
  g_oem_restart_delay_ms = delay.count();
  std::lock_guard l(g_oem_restart_mu);
  g_oem_restart = std::move(restart);
}

// Walks the entry headers only and unpacks nothing. The scan ends at the first offending entry,
// whose name is returned.
Result<std::string> UnsafeOEMEntry(const std::string& package) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, package.c_str(), 1 << 16) != ARCHIVE_OK) {
    // The message belongs to the archive object, so it is copied into a string before
    // archive_read_free releases it.
    std::string e = archive_error_string(a) ? archive_error_string(a) : "unreadable package";
    archive_read_free(a);
    return Err(e);
  }
  // A path stays inside when it is relative and never climbs; a symbolic link's target
  // is read from the link's own folder.
  auto inside = [](const std::filesystem::path& p) {
    // Counts depth over the normalized path. For a link in "lib", the target "../y" gives
    // "lib/../y", normalized to "y", and passes; "../../y" gives "../y", takes the depth to -1 and
    // is refused.
    if (p.is_absolute()) return false;
    int depth = 0;
    for (const auto& part : p.lexically_normal()) {
      if (part == "..") {
        if (--depth < 0) return false;
      } else if (part != "." && !part.empty()) {
        ++depth;
      }
    }
    return true;
  };
  // Stricter than inside: one ".." component is enough to refuse, so "a/../b" fails although it
  // stays within the folder. Whole components are compared, so a file named "..x" passes.
  auto never_climbs = [](const std::filesystem::path& p) {
    for (const auto& part : p) {
      if (part == "..") return false;
    }
    return !p.is_absolute();
  };
  std::string bad;
  struct archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name_c = archive_entry_pathname(e);
    const std::filesystem::path name(name_c ? name_c : "");
    if (name.empty() || !never_climbs(name)) {
      bad = name.string();
      break;
    }
    // A hard link names its target from the root of the archive, not from the entry's folder, so
    // the target is held to the same rule as an entry name.
    if (const char* h = archive_entry_hardlink(e); h != nullptr && !never_climbs(h)) {
      bad = name.string();
      break;
    }
    if (const char* s = archive_entry_symlink(e); s != nullptr && archive_entry_filetype(e) == AE_IFLNK) {
      // Joining with an absolute target discards the parent folder, so a link to "/etc" becomes
      // "/etc" and is refused as absolute.
      if (!inside(name.parent_path() / s)) {
        bad = name.string();
        break;
      }
    }
  }
  std::string err;
  // Anything but a clean end of the archive is an error, so a truncated package is not taken for a
  // good one. An entry with an empty name also ends here: it leaves bad empty while r is still
  // ARCHIVE_OK, and would otherwise look like a pass.
  if (bad.empty() && r != ARCHIVE_EOF) err = archive_error_string(a) ? archive_error_string(a) : "unreadable package";
  archive_read_free(a);
  if (!err.empty()) return Err(err);
  return bad;
}

void RegisterFactoryRoutes(web::RouteGroup& os) {
  const web::Handler loopback = web::Named("LoopbackOnly", LoopbackOnly);
  os.Handle("POST", kRouteBoardConfig, {loopback, BoardConfig});
  os.Handle("POST", kRouteOEM, {loopback, UploadOEM});
  // Ends the factory stage by moving the device on to assembly, whose own finish is registered by
  // RegisterCombineRoutes.
  os.AnyMethod(kRouteBoardFinish, {loopback, [](web::Context& ctx) {
                                     Finish(ctx, osconst::kModeAssembly, kMsgAssemblySet);
                                   }});
}

void RegisterCombineRoutes(web::RouteGroup& os) {
  // Ends the assembly stage with kModeInitial, the same mode a successful OEM upload sets.
  os.AnyMethod(kRouteCombineFinish, {web::Named("LoopbackOnly", LoopbackOnly), [](web::Context& ctx) {
                                       Finish(ctx, osconst::kModeInitial, kMsgInitialSet);
                                     }});
}

std::vector<std::string> ScreenPipeline(const std::string& image, std::string_view text,
                                        std::optional<uint32_t> color, std::string_view font) {
  const std::string path = sutils::RootPath(image.empty() ? std::string(kDefaultScreenImage) : image);
  std::vector<std::string> a{"multifilesrc", "location=" + sutils::QuoteLaunchValue(path), "index=0", "loop=0"};
  a.insert(a.end(), {"!", "decodebin", "!", "videoconvert", "!", "textoverlay"});
  // gst-launch applies a property to the element named before it, so the color, text and font must
  // come after "textoverlay" and ahead of the next "!". Without a color, the element's default is
  // used.
  if (color) a.push_back("color=" + std::to_string(*color));
  a.push_back("text=" + sutils::QuoteLaunchValue(text));
  a.push_back("font-desc=" + sutils::QuoteLaunchValue(font));
  a.insert(a.end(), {"!", "kmssink"});
  return a;
}

// Matches by program name, so it ends each gst-launch-1.0 process it may signal, whoever started
// it. killall fails when none is running, which is normal for the first screen, so the result is
// ignored.
void ClearImageOnWayland() { (void)sutils::RunCmd(sutils::Cmd("killall", {"gst-launch-1.0"})); }

namespace {

void ShowOnScreen(const std::string& image, const std::string& text, std::optional<uint32_t> color,
                  std::string_view font) {
  // The arguments are built before the task starts and captured by value, so the caller's strings
  // need not outlive this call.
  concurrent::SafeGo([args = ScreenPipeline(image, text, color, font)] {
    ClearImageOnWayland();
    (void)sutils::RunCmd(sutils::Cmd("gst-launch-1.0", args));
  });
}

}  // namespace

void DisplayStrOnly(const std::string& image, const std::string& text) {
  ShowOnScreen(image, text, std::nullopt, "JetBrainsMono-Medium, 30");
}
void DisplaySuccessStrOnly(const std::string& image, const std::string& text) {
  // The color is 0xFF00FF00 as alpha, red, green, blue: opaque green.
  ShowOnScreen(image, text, 4278255360u, "JetBrainsMono-Medium, 30");
}
void DisplayErrorStrOnly(const std::string& image, const std::string& text) {
  // The color is 0xFFFF0000, opaque red, and the font is smaller than on the other two screens.
  ShowOnScreen(image, text, 4294901760u, "JetBrainsMono-Medium, 20");
}

void StartSSHForTest() {
  // Computed once, outside the loop: if the first unit takes 7 s to start, the second has 3 s
  // left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const char* unit : {"ssh", "ssh.socket"}) {
    auto c = sutils::Cmd("systemctl", {"start", unit});
    c.deadline = deadline;
    (void)sutils::RunCmd(std::move(c));
  }
}

osentity::MDNSInfo FactoryMDNSInfo() {
  osentity::MDNSInfo info;
  info.Type = std::string(kFactoryMDNSType);
  info.Port = 40000;
  info.Text = {{"sn", osutils::GetSN()}};
  return info;
}

void AddFactoryMDNS(const std::shared_ptr<osservice::NetworkService>& network) {
  if (!network) {
    TVL_LOGI("factory mDNS record skipped: no network service");
    return;
  }
  (void)network->AddMDNSService(FactoryMDNSInfo());
}

// Builds the YAML by hand, so the spaces in these literals are its structure. The name goes
// between double quotes unescaped, so it must hold no quote or backslash.
std::string BuiltInBoardConfig(std::string_view name) {
  std::string y = "main-board:\n";
  y += "  name: \"" + std::string(name) + "\"\n";
  y += "  homepage: \"" + Setting(kHomepageSetting, kHomepageDefault) + "\"\n";
  y += "  osName: \"VANTERHOLM OS\"\n  brandName: \"VANTERHOLM\"\n  brandNameEn: \"VANTERHOLM\"\n";
  y += "  channel: \"1002\"\n  manufacturer:\n    name: \"VANTERHOLM\"\n    logo: true\n";
  y += "  primary-visual: true\n  interfaces: []\n  sata:\n";
  // The order sets the slot numbers: "4:0:0:0" is slot 1 and "0:0:0:0" is slot 5. The LED loop
  // uses the same index, which keeps each disk's light matched to its slot.
  const char* hctls[] = {"4:0:0:0", "3:0:0:0", "2:0:0:0", "1:0:0:0", "0:0:0:0"};
  for (int i = 0; i < 5; ++i) y += fmt::format("    - hctl: \"{}\"\n      slotNum: {}\n", hctls[i], i + 1);
  y += "  resetBtn:\n    gpio: \"\"\n    register: \"\"\n    on: \"\"\n    off: \"\"\n  leds:\n";
  for (int i = 0; i < 6; ++i) {
    // Five disk lights come first, then the system light. Each takes two consecutive registers,
    // blue then red: 1 and 2 for the first, 11 and 12 for the system light.
    std::string label = i < 5 ? fmt::format("hctl:{}", hctls[i]) : "system";
    y += fmt::format(
        "    - label: \"{}\"\n      blue:\n        register: \"{}\"\n        on: \"1\"\n        off: \"0\"\n"
        "      red:\n        register: \"{}\"\n        on: \"1\"\n        off: \"0\"\n",
        label, 2 * i + 1, 2 * i + 2);
  }
  return y;
}

std::string DoModelFix() {
  auto res = sutils::RunScriptWithRes(kModelFixScript);
  // Returns before the write, so a failed query leaves the present board configuration alone.
  if (!res.ok()) return "";
  const std::string product(sutils::TrimSpace(res.out));
  // The default for any name not matched exactly, an empty one included: a product reported as
  // "ZQ9 PRO" gets the ZQ9 MAX configuration.
  std::string model = "ZQ9 MAX";
  if (product == "ZQ9") {
    TVL_LOGD("设置Vantrholm ZQ9型号配置");
    model = "ZQ9";
  } else if (product == "ZQ9 MAX") {
    TVL_LOGD("设置Vantrholm ZQ9 MAX型号配置");
  } else {
    TVL_LOGD("设置Vantrholm 默认型号配置");
  }
  (void)sutils::WriteFileAtomic(sutils::RootPath(kBoardConfigFile), BuiltInBoardConfig(model), 0664);
  return model;
}

void ModelFixIfBrand() {
  auto board = product::LoadConfig();
  // Stops when loading fails, when there is no configuration, or when the brand differs, in that
  // order, so the brand is read only from a configuration that exists.
  if (!board || !*board || (*board)->BrandName != kBrandModelFix) return;
  DoModelFix();
}

}  // namespace tvl::factory
