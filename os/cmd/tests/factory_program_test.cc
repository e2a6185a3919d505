// The factory and assembly route sets, the kernel parameters and the congestion route
// through the real program as `make run` starts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using ::testing::HasSubstr;

nlohmann::json Call(int port, const std::string& method, const std::string& target) {
  RawReply r = Request(port, method, target);
  EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

TEST(FactoryProgramTest, BoardFinishMovesToAssemblyAndPowersOff) {
  TempRoot root;
  root.Write("/tarvelle-mode", "1");
  int port = FreePort();
  OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  // The board configuration arrives as a multipart form.
  const std::string yaml = "main-board:\n  name: \"T2\"\n  manufacturer:\n    logo: false\n";
  const std::string form = "--b1\r\nContent-Disposition: form-data; name=\"config\"; filename=\"c.yaml\"\r\n\r\n" +
                           yaml + "\r\n--b1--\r\n";
  auto cfg = RawExchange(port, "POST /os/board/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: multipart/form-data; boundary=b1\r\nContent-Length: " +
                                   std::to_string(form.size()) + "\r\n\r\n" + form);
  auto cfg_json = nlohmann::json::parse(cfg.body, nullptr, false);
  ASSERT_FALSE(cfg_json.is_discarded()) << cfg.body;
  EXPECT_EQ(cfg_json["code"], "A00200") << cfg.body;
  EXPECT_EQ(cfg_json["data"]["MainBoardConf"]["name"], "T2") << cfg.body;
  EXPECT_EQ(root.Read("/oem/board-config"), yaml);

  // No test result yet: refused, nothing changes.
  auto refused = Call(port, "POST", "/os/board/finish");
  EXPECT_EQ(refused["code"], "A00500");
  EXPECT_EQ(refused["msg"], "自动化测试失败");
  root.Write("/userdata/tarvelle/factory/autotest-state", "passed\n");
  auto done = Call(port, "GET", "/os/board/finish");
  EXPECT_EQ(done["code"], "A00200") << done.dump();
  EXPECT_EQ(root.Read("/tarvelle-mode"), "12");
  EXPECT_TRUE(WaitUntil([&] { return root.Read("/sim/power.log").find("shutdown -h now") != std::string::npos; },
                        std::chrono::seconds(15)));
  // The kernel parameters of the start went to the stand-in, under the root.
  EXPECT_THAT(root.Read("/sim/sysctl.log"), HasSubstr("net.core.default_qdisc=fq"));
  EXPECT_EQ(p.Stop(), 0);
}

TEST(FactoryProgramTest, CombineFinishWaitsForTheRunningTest) {
  TempRoot root;
  root.Write("/tarvelle-mode", "12");
  root.Write("/userdata/tarvelle/factory/autotest-state", "running");
  int port = FreePort();
  OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  auto r = Call(port, "PUT", "/os/combine/finish");
  EXPECT_EQ(r["code"], "A00500");
  EXPECT_EQ(r["msg"], "等待自动化测试完成");
  // The factory set's route is not served in assembly mode.
  EXPECT_EQ(Request(port, "POST", "/os/board/finish").status, 404);
  EXPECT_EQ(root.Read("/tarvelle-mode"), "12");
  EXPECT_EQ(p.Stop(), 0);
}

// On the virtual appliance (its disks, an idle udev monitor) the service ends on
// SIGTERM in the factory and the assembly mode as in every other: its handlers stop,
// and nothing holds the exit.
TEST(FactoryProgramTest, EndsOnSigtermInFactoryAndAssemblyMode) {
  for (const char* mode : {"1", "12"}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    TempRoot root;
    ASSERT_TRUE(SimInit(root));
    root.Write("/tarvelle-mode", mode);
    int port = FreePort();
    OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
    ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
    // The monitor of disk events runs, waiting for the next event.
    ASSERT_TRUE(WaitUntil([&] { return root.OsLog().find("[System Service] init success.") != std::string::npos; },
                          std::chrono::seconds(15)));
    EXPECT_EQ(p.Stop(), 0) << root.OsLog();
    EXPECT_NE(root.OsLog().find("完成退出清理逻辑"), std::string::npos);
  }
}

// ---------------------------------------------------------------- uploads

// Posts a multipart body with a declared length (`declared`, else its own size) or
// chunked, sent from a thread of its own so that a reply that comes before the whole
// body was read still arrives. Waits at most two minutes for the reply.
RawReply PostForm(int port, const std::string& target, const std::string& type, const std::string& body,
                  bool chunked, std::optional<uint64_t> declared = std::nullopt) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + type +
                     "\r\n";
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                  : "Content-Length: " + std::to_string(declared.value_or(body.size())) + "\r\n\r\n";
  auto send_all = [fd](std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::thread sender([&] {
    if (!send_all(head)) return;
    if (!chunked) return (void)send_all(body);
    // Chunks of an odd size, so their edges fall anywhere in the form's framing.
    constexpr size_t kChunk = (64u << 10) + 3;
    for (size_t at = 0; at < body.size(); at += kChunk) {
      const std::string_view c = std::string_view(body).substr(at, kChunk);
      std::ostringstream size;
      size << std::hex << c.size() << "\r\n";
      if (!send_all(size.str()) || !send_all(c) || !send_all("\r\n")) return;
    }
    (void)send_all("0\r\n\r\n");
  });
  RawReply r = ReadReply(fd, std::chrono::minutes(2));
  ::shutdown(fd, SHUT_RDWR);  // a sender still blocked in send stops
  sender.join();
  ::close(fd);
  return r;
}

constexpr const char* kFormType = "multipart/form-data; boundary=\"up load\"";

// One part of a form: a file when filename is set.
std::string FormPart(const std::string& name, const std::string& data, const std::string& filename = "") {
  std::string disposition = "form-data; name=\"" + name + "\"";
  if (!filename.empty()) disposition += "; filename=\"" + filename + "\"";
  return "--up load\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/octet-stream\r\n\r\n" +
         data + "\r\n";
}
constexpr const char* kFormEnd = "--up load--\r\n";

// Bytes that neither compress nor repeat, the same in every run.
std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The upload files the routes make beside "/oem" while a form arrives.
std::vector<std::string> UploadLeftovers(const TempRoot& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root.path())) {
    if (e.path().filename().string().starts_with("oem.")) out.push_back(e.path().filename().string());
  }
  return out;
}

// The uploads take their bodies as they arrive: files larger than any body read
// whole reach their places byte for byte, over-limit and malformed forms are answered
// as before and leave the folder and its neighbourhood as they were.
TEST(FactoryProgramTest, UploadsStreamIntoPlaceAndBadFormsLeaveNothing) {
  TempRoot root;
  root.Write("/tarvelle-mode", "1");
  root.Write("/oem/tarvelle-sn", "SN-9\n");
  root.Write("/oem/old-file", "old");
  int port = FreePort();
  OSProgram p(root, {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port)}, {"test"});
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  auto unchanged = [&] {
    EXPECT_EQ(root.Read("/oem/old-file"), "old");
    EXPECT_EQ(root.Read("/oem/tarvelle-sn"), "SN-9\n");
    EXPECT_FALSE(std::filesystem::exists(root / "/oem/manufacturer-logo.png"));
    EXPECT_FALSE(std::filesystem::exists(root / "/oem/board-config"));
    EXPECT_EQ(UploadLeftovers(root), std::vector<std::string>{});
  };

  const std::string yaml = "main-board:\n  name: \"T9\"\n  manufacturer:\n    logo: true\n  primary-visual: true\n";
  const std::string logo = Noise((9u << 20) + 1, 1);  // past the 8 MiB of a body read whole
  const std::string pv = Noise((1u << 20) - 1, 2);
  struct Bad {
    std::string name, route, type, body;
    bool chunked;
    std::optional<uint64_t> declared;
    std::string msg;  // "": refused by the web layer, 413 without an envelope
  } bad[] = {
      {"package over the declared limit", "/os/oem", kFormType, FormPart("oem", "x", "p.tgz") + kFormEnd, false,
       (512ull << 20) + 1, ""},
      {"board configuration over the limit, chunked", "/os/board/config", kFormType,
       FormPart("config", yaml, "c.yaml") + FormPart("logo", Noise(65u << 20, 3), "l.png") + kFormEnd, true,
       std::nullopt, ""},
      {"package without the closing boundary", "/os/oem", kFormType,
       FormPart("oem", Noise((1u << 20) + 3, 4), "p.tgz"), false, std::nullopt, "OEM上传失败"},
      {"not a form", "/os/oem", "application/octet-stream", Noise(1000, 5), true, std::nullopt, "OEM上传失败"},
      {"images cut off", "/os/board/config", kFormType,
       FormPart("config", yaml, "c.yaml") + FormPart("logo", logo, "l.png") + "--up load\r\nContent-Disp", true,
       std::nullopt, "版型配置上传失败"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = PostForm(port, b.route, b.type, b.body, b.chunked, b.declared);
    if (b.msg.empty()) {
      EXPECT_EQ(r.status, 413) << r.body;
    } else {
      auto j = Json(r);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(Code(j), "A00500") << r.status << " " << r.body;
      EXPECT_EQ(j.is_object() ? j.value("msg", "") : "", b.msg) << r.body;
    }
    unchanged();
  }

  // The board configuration with both images, chunked: each image byte for byte.
  auto cfg = PostForm(port, "/os/board/config", kFormType,
                      FormPart("note", "a field") + FormPart("logo", logo, "l.png") + FormPart("config", yaml, "c.yaml") +
                          FormPart("pv", pv, "v.png") + kFormEnd,
                      true);
  auto cfg_json = Json(cfg);
  EXPECT_EQ(Code(cfg_json), "A00200") << cfg.body;
  EXPECT_EQ(cfg_json["data"]["MainBoardConf"]["name"], "T9") << cfg.body;
  EXPECT_EQ(root.Read("/oem/board-config"), yaml);
  EXPECT_TRUE(root.Read("/oem/manufacturer-logo.png") == logo) << "logo bytes differ";
  EXPECT_TRUE(root.Read("/oem/manufacturer-primary-visual.png") == pv) << "primary visual bytes differ";
  EXPECT_EQ(UploadLeftovers(root), std::vector<std::string>{});

  // An OEM package of 12 MiB, length-declared: unpacked into the folder, which holds
  // exactly its contents afterwards.
  const std::string big = Noise(12u << 20, 6);
  root.Write("/pkg-src/big.bin", big);
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("tar", {"-czf", root / "/pkg.tgz", "-C", root / "/pkg-src", "big.bin"})));
  const std::string package = root.Read("/pkg.tgz");
  ASSERT_GT(package.size(), 12u << 20);
  auto oem = PostForm(port, "/os/oem", kFormType, FormPart("oem", package, "p.tgz") + kFormEnd, false);
  EXPECT_EQ(Code(Json(oem)), "A00200") << oem.body;
  EXPECT_TRUE(root.Read("/oem/big.bin") == big) << "unpacked bytes differ";
  EXPECT_FALSE(std::filesystem::exists(root / "/oem/old-file")) << "the folder holds only the package";
  EXPECT_FALSE(std::filesystem::exists(root / "/oem/oem.package.tar.gz"));
  EXPECT_EQ(UploadLeftovers(root), std::vector<std::string>{});
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace tvl::cmd
