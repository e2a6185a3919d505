/*
 * Drives the factory routes and helpers against a sandboxed root: requests go through a route
 * server, and the checks compare the JSON reply with the files, system mode and simulator logs
 * left under root_. Many tests are tables run in a loop, so each row has to set up or clear the
 * state that the row before may have left. Process-wide hooks shorten the power-off delay and
 * replace the OEM restart, and effects that come after the reply are polled for. The helpers build
 * multipart bodies, board YAML and tar packages, and SmallDisk makes large writes fail.
 */
#include "os/cmd/factory/factory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/osentity/system_mode.h"
#include "common/product/board_config.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/testing/route_server.h"

namespace tvl::factory {
namespace {

namespace fs = std::filesystem;

class FactoryRoot : public sutils::testing::SandboxRootTest {
 protected:
  // The delay is 20 ms so that a power-off falls well inside the waits below, both the polling in
  // ShutdownRecorded and the fixed pause that shows none was scheduled.
  void SetUp() override {
    SandboxRootTest::SetUp();
    SetPowerOffDelayForTesting(std::chrono::milliseconds(20));
  }
  // Looks at the simulated power log up to 250 times, 20 ms apart, so it gives up after about 5 s.
  // The power-off comes a delay after the request, so a single read right after the reply would
  // race with it.
  bool ShutdownRecorded() {
    for (int i = 0; i < 250; ++i) {
      if (Read("/sim/power.log").find("shutdown -h now") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(FactoryRoot, FinishRoutesByTestStateAndMode) {
  web::testing::RouteServer server("/os", [](web::RouteGroup& g) {
    RegisterFactoryRoutes(g);
    RegisterCombineRoutes(g);
  });
  struct Case {
    std::string name;
    std::string route;
    // One row stores "passed" with a trailing newline and must still succeed, so the route may not
    // compare the raw file text.
    std::string state;  // "" = no state file
    int mode;
    std::string code, msg;
    // Differs from mode in just the two accepted rows, 1 to 12 for the board step and 12 to 2 for
    // the combine step. A repeated finish finds the later mode already set, answers A00500 and
    // leaves it there.
    int mode_after;
    bool powers_off;
  } cases[] = {
      {"board: no test result", "/board/finish", "", 1, "A00500", "自动化测试失败", 1, false},
      {"board: test running", "/board/finish", "running", 1, "A00500", "等待自动化测试完成", 1, false},
      {"board: test failed", "/board/finish", "failed", 1, "A00500", "自动化测试失败", 1, false},
      {"board: passed", "/board/finish", "passed\n", 1, "A00200", "ok", 12, true},
      {"board: again", "/board/finish", "passed", 12, "A00500", "组装状态设置成功", 12, false},
      {"combine: running", "/combine/finish", "running", 12, "A00500", "等待自动化测试完成", 12, false},
      {"combine: passed", "/combine/finish", "passed", 12, "A00200", "ok", 2, true},
      {"combine: again", "/combine/finish", "passed", 2, "A00500", "初始化状态设置成功", 2, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The log has to go before each row because ShutdownRecorded searches all of its text, and a
    // shutdown from an earlier row would count for this one. Removing the state file gives the row
    // with an empty state a missing file rather than the previous row's value.
    fs::remove(root_ + "/sim/power.log", ec);
    fs::remove(root_ + std::string(kAutoTestStateDefault), ec);
    if (!c.state.empty()) Write(std::string(kAutoTestStateDefault), c.state);
    ASSERT_TRUE(osentity::SetSystemMode(c.mode)) << c.name;
    // The method follows from the row's name: names starting with "board" use GET, all others
    // POST. A new board row must keep that prefix.
    auto r = server.Call(c.name.starts_with("board") ? "GET" : "POST", c.route);
    EXPECT_EQ(r.json.value("code", ""), c.code) << c.name;
    EXPECT_EQ(r.json.value("msg", ""), c.msg) << c.name;
    // On a non-const JSON object operator[] yields null for an absent key, so a missing "data"
    // passes as well as an explicit null.
    EXPECT_TRUE(r.json["data"].is_null()) << c.name;
    EXPECT_EQ(*osentity::GetSystemMode(), c.mode_after) << c.name;
    if (c.powers_off) {
      EXPECT_TRUE(ShutdownRecorded()) << c.name;
    } else {
      // Absence cannot be polled for, so the test waits three times the 20 ms delay before it
      // concludes that no power-off was scheduled. Read gives "<missing>" for a file that does not
      // exist.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_EQ(Read("/sim/power.log"), "<missing>") << c.name;
    }
  }
}

// The model comes from the DMI product name. An empty or unknown name ends as "ZQ9 MAX", while the
// brand, channel, disk slots and LEDs checked here are the same for each row.
TEST_F(FactoryRoot, ModelFixByDMIProductName) {
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
  fs::create_directories(root_ + "/oem");
  struct Case {
    std::string product;
    std::string model;
  } cases[] = {{"ZQ9", "ZQ9"}, {"ZQ9 MAX", "ZQ9 MAX"}, {"", "ZQ9 MAX"}, {"Other Box", "ZQ9 MAX"}};
  for (const auto& c : cases) {
    // The simulator's state is read, edited and written back whole, so everything else that
    // "simctl init" put there survives the change of product name.
    auto st = nlohmann::json::parse(Read("/sim/state.json"));
    st["dmi"]["system_product"] = c.product;
    Write("/sim/state.json", st.dump());
    EXPECT_EQ(DoModelFix(), c.model) << c.product;
    auto conf = product::ParseBoardConfig(Read("/oem/board-config"));
    ASSERT_TRUE(conf) << c.product;
    const auto& b = conf->MainBoardConf;
    EXPECT_EQ(b.Name, c.model);
    EXPECT_EQ(b.BrandName, "VANTERHOLM");
    EXPECT_EQ(b.Channel, "1002");
    EXPECT_TRUE(b.Manufacturer.Logo);
    EXPECT_TRUE(b.PrimaryVisual);
    // The size is asserted, not just expected, because the indexing below would read past the end
    // of a shorter list. Index 4 carries slot number 5.
    ASSERT_EQ(b.Sata.size(), 5u);
    EXPECT_EQ(b.Sata[0].HCTL, "4:0:0:0");
    EXPECT_EQ(b.Sata[4].SlotNum, 5);
    ASSERT_EQ(b.Leds.size(), 6u);
    EXPECT_EQ(b.Leds[5].Label, "system");
    EXPECT_EQ(b.Leds[5].Red.Register, "12");
  }
  (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
}

TEST_F(FactoryRoot, FactoryMDNSRecordCarriesTheSerial) {
  // The blank before and the newline after the serial are deliberate: the record must carry the
  // trimmed "SN-42".
  Write("/oem/tarvelle-sn", " SN-42\n");
  auto info = FactoryMDNSInfo();
  EXPECT_EQ(info.Type, "_tvl-factory._tcp");
  EXPECT_EQ(info.Port, 40000);
  EXPECT_EQ(info.ID, "");
  EXPECT_EQ(info.Text, (std::map<std::string, std::string>{{"sn", "SN-42"}}));
  AddFactoryMDNS(nullptr);  // no network service: logged and skipped
}

// ---------------------------------------------------------------- uploads

// A multipart form of (field, file name, bytes) files.
struct Upload {
  std::string field, filename, data;
};
// Form writes this same boundary by hand, so the two must change together. File data is not
// escaped and therefore must not contain the delimiter line.
constexpr const char* kFormType = "multipart/form-data; boundary=xXfactoryXx";
// Builds the body as one delimiter line, headers and data per file, then the closing delimiter.
// The CRLF after the data belongs to the next delimiter, so the receiver gets the bytes unchanged.
// Field and file names are pasted in as they are and must not contain quotes.
std::string Form(const std::vector<Upload>& files) {
  std::string out;
  for (const auto& f : files) {
    out += "--xXfactoryXx\r\nContent-Disposition: form-data; name=\"" + f.field + "\"; filename=\"" + f.filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.data + "\r\n";
  }
  return out + "--xXfactoryXx--\r\n";
}

// The two flags state whether the board wants a logo and a primary visual, which decides whether
// the route insists on those parts being uploaded.
std::string BoardYaml(bool logo, bool pv) {
  return std::string("main-board:\n  name: \"T1\"\n  brandName: \"ACME\"\n  manufacturer:\n    name: \"ACME\"\n") +
         "    logo: " + (logo ? "true" : "false") + "\n  primary-visual: " + (pv ? "true" : "false") + "\n";
}

TEST_F(FactoryRoot, BoardConfigWithAndWithoutImages) {
  web::testing::RouteServer server("/os", [](web::RouteGroup& g) { RegisterFactoryRoutes(g); });
  // The explicit length keeps the NUL inside the data: 8 signature bytes, the NUL and 6 letters
  // make 15. Built from the bare literal, the string would stop after 8 bytes and could not show
  // that binary content survives.
  const std::string png("\x89PNG\r\n\x1a\n\0binary", 15);
  struct Case {
    std::string name;
    std::vector<Upload> files;
    std::string code, msg;
    // These flags pin the order of the work. The YAML is judged first, then the logo is saved,
    // then the visual, and the configuration goes last, so a missing visual leaves the logo on
    // disk but no board-config.
    bool logo_written, pv_written, config_written;
  } cases[] = {
      {"no configuration", {{"logo", "l.png", png}}, "A00500", "版型配置上传失败", false, false, false},
      {"empty configuration", {{"config", "c.yaml", ""}}, "A00500", "版型配置上传失败", false, false, false},
      {"not YAML of the record", {{"config", "c.yaml", "main-board: [1, 2"}}, "A00500", "版型配置格式错误", false, false,
       false},
      {"logo wanted, none sent", {{"config", "c.yaml", BoardYaml(true, false)}}, "A00500", "Logo配置但未上传", false,
       false, false},
      {"logo written before the missing visual",
       {{"config", "c.yaml", BoardYaml(true, true)}, {"logo", "l.png", png}},
       "A00500", "主视觉配置但未上传", true, false, false},
      {"no images wanted", {{"config", "c.yaml", BoardYaml(false, false)}}, "A00200", "ok", false, false, true},
      {"both images",
       {{"config", "c.yaml", BoardYaml(true, true)}, {"logo", "l.png", png}, {"pv", "v.png", png + "pv"}},
       "A00200", "ok", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder stops files of one row from satisfying the next, and it means the
    // route has to create /oem itself.
    fs::remove_all(root_ + "/oem");
    auto r = server.Call("POST", "/board/config", web::testing::RouteServer::Owner{}, Form(c.files), kFormType);
    EXPECT_EQ(r.json.value("code", ""), c.code) << r.body;
    EXPECT_EQ(r.json.value("msg", ""), c.msg) << r.body;
    EXPECT_EQ(fs::exists(root_ + "/oem/manufacturer-logo.png"), c.logo_written);
    EXPECT_EQ(fs::exists(root_ + "/oem/manufacturer-primary-visual.png"), c.pv_written);
    EXPECT_EQ(fs::exists(root_ + "/oem/board-config"), c.config_written);
    if (c.logo_written) { EXPECT_EQ(Read("/oem/manufacturer-logo.png"), png) << "bytes unchanged"; }
    // The visual has "pv" appended to the logo's bytes, so swapping the two files would be
    // noticed.
    if (c.pv_written) { EXPECT_EQ(Read("/oem/manufacturer-primary-visual.png"), png + "pv"); }
    if (c.config_written) {
      // Rows that expect a written configuration must list the config part first, since files[0]
      // is taken as the uploaded text.
      EXPECT_EQ(Read("/oem/board-config"), c.files[0].data) << "the uploaded text, not the parsed record";
      EXPECT_EQ((fs::status(root_ + "/oem/board-config").permissions() & fs::perms::all), fs::perms(0664));
      EXPECT_EQ(r.json["data"]["MainBoardConf"]["name"], "T1") << r.body;
      EXPECT_FALSE(r.json["data"]["MainBoardConf"].contains("leds"));
    }
  }
}

// Makes an OEM package with Python's tarfile: regular files and links of any name.
std::string Package(const std::string& dir, const std::string& spec) {
  const std::string out = dir + "/pkg.tar.gz";
  // The spec is split on ';' into entries and each entry on '|' into kind, name and value, so none
  // of these may contain either character. Kind f is a regular file holding the value, s a
  // symbolic link to it, and any other kind a hard link. For example, "f|a.txt|1;s|l|a.txt" packs
  // a one-byte file and a link to it. The names are stored as given, which lets absolute and
  // climbing paths into the archive.
  const std::string script =
      "import io,sys,tarfile\n"
      "t=tarfile.open(sys.argv[1],'w:gz')\n"
      "for e in sys.argv[2].split(';'):\n"
      "  kind,name,val=e.split('|')\n"
      "  i=tarfile.TarInfo(name)\n"
      "  if kind=='f':\n"
      "    b=val.encode(); i.size=len(b); t.addfile(i,io.BytesIO(b))\n"
      "  else:\n"
      "    i.type=tarfile.SYMTYPE if kind=='s' else tarfile.LNKTYPE; i.linkname=val; t.addfile(i)\n"
      "t.close()\n";
  // ASSERT_TRUE cannot be used in a function that returns a value. A failed run is recorded here
  // and the caller goes on with whatever could be read, or an empty string.
  EXPECT_TRUE(sutils::RunCmd(sutils::Cmd("python3", {"-c", script, out, spec})));
  return sutils::ReadFile(out).value_or("");
}

TEST_F(FactoryRoot, OEMPackageReplacesTheFolderOnlyWhenEveryEntryStaysInside) {
  web::testing::RouteServer server("/os", [](web::RouteGroup& g) { RegisterFactoryRoutes(g); });
  // Atomic because the restart hook runs on another thread while the test polls the count.
  std::atomic<int> restarts{0};
  SetOEMRestartForTesting(std::chrono::milliseconds(1), [&] { restarts++; });
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  // Restores the mode as well as the folder, because an accepted package moves it from 1 to 2.
  auto reset = [&] {
    fs::remove_all(root_ + "/oem");
    Write("/oem/tarvelle-sn", "SN-7\n");
    Write("/oem/old-file", "old");
    Write("/tarvelle-mode", "1");
  };
  auto upload = [&](const std::string& bytes) {
    return server.Call("POST", "/oem", web::testing::RouteServer::Owner{}, Form({{"oem", "p.tgz", bytes}}),
                       kFormType);
  };

  struct Hostile {
    std::string name, spec;
  } hostile[] = {
      {"absolute path", "f|/etc/evil|x"},
      {"climbing path", "f|a/../../evil|x"},
      {"link out of the folder", "s|out|../../etc"},
      {"absolute link", "s|out|/etc/passwd"},
      {"hard link out", "h|hl|../x"},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    reset();
    // A harmless ok.txt precedes the bad entry. Its absence afterwards, with old-file still in
    // place, shows that one bad entry rejects the whole package rather than just itself.
    auto r = upload(Package(work, "f|ok.txt|fine;" + h.spec));
    EXPECT_EQ(r.json.value("code", ""), "A00500") << r.body;
    EXPECT_EQ(Read("/oem/old-file"), "old") << "the folder is untouched";
    EXPECT_EQ(Read("/oem/tarvelle-sn"), "SN-7\n");
    EXPECT_FALSE(fs::exists(root_ + "/oem/ok.txt"));
    EXPECT_TRUE(Read("/tarvelle-mode").starts_with("1"));
  }

  reset();
  auto empty = upload("");
  EXPECT_EQ(empty.json.value("msg", ""), "OEM上传失败") << empty.body;
  EXPECT_EQ(Read("/oem/old-file"), "old");
  auto garbage = upload("not a package");
  EXPECT_EQ(garbage.json.value("code", ""), "A00500") << garbage.body;
  EXPECT_EQ(Read("/oem/old-file"), "old");
  // By now five hostile packages, an empty part and a file that is no archive have been refused,
  // and none of them may have asked for a restart.
  EXPECT_EQ(restarts.load(), 0);

  // A good package: the folder holds exactly its contents, links inside it kept.
  reset();
  auto ok = upload(Package(work, "f|board-config|main-board:\n  name: OEM\n;f|img/logo.png|PNG;s|current|img/logo.png"));
  ASSERT_EQ(ok.json.value("code", ""), "A00200") << ok.body;
  EXPECT_EQ(Read("/oem/board-config"), "main-board:\n  name: OEM\n");
  // Reading through the link shows that its relative target still resolves once the folder is in
  // its final place.
  EXPECT_EQ(Read("/oem/current"), "PNG");
  EXPECT_FALSE(fs::exists(root_ + "/oem/old-file")) << "files not in the package are gone";
  EXPECT_FALSE(fs::exists(root_ + "/oem/oem.package.tar.gz")) << "the package itself is gone";
  EXPECT_FALSE(fs::exists(root_ + "/oem.upload"));
  EXPECT_TRUE(Read("/tarvelle-mode").starts_with("2"));
  // Polls for up to 2 s. The hook's delay is just 1 ms, but it fires independently of the reply.
  // The check that follows also rules out a second restart seen by then.
  for (int i = 0; i < 200 && restarts.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(restarts.load(), 1);
  // The hook holds a reference to the local counter, so it must be dropped before the test
  // returns.
  SetOEMRestartForTesting(std::chrono::milliseconds(1000), nullptr);
}

// While it lives, no file of this process grows past 1 MiB: a write past it fails
// (EFBIG) as on a full disk.
struct SmallDisk {
  rlimit old{};
  void (*old_handler)(int) = nullptr;
  SmallDisk() {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error that the route can handle.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Just the soft limit is lowered. Lowering the hard limit too would keep an unprivileged
    // process from raising it again in the destructor.
    rlimit small = old;
    small.rlim_cur = 1u << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit goes back before the handler, so no write can meet the small limit while the signal
  // is deadly again.
  ~SmallDisk() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

// A part the disk refuses is answered as a failed save of it; nothing is left of it
// and the folder stays as it was.
TEST_F(FactoryRoot, AnUploadTheDiskRefusesLeavesNothing) {
  web::testing::RouteServer server("/os", [](web::RouteGroup& g) { RegisterFactoryRoutes(g); });
  // 3 MiB and 7 bytes, 3145735 in all, is about three times the limit, so the write fails partway
  // and leaves something to clean up.
  const std::string big((3u << 20) + 7, 'x');
  struct Case {
    std::string name, route;
    // The primary visual row sends the image before the configuration, so the outcome may not
    // depend on the order of the parts.
    std::vector<Upload> files;
    std::string msg_start;
  } cases[] = {
      {"package", "/oem", {{"oem", "p.tgz", big}}, "OEM包保存失败: "},
      {"logo", "/board/config", {{"config", "c.yaml", BoardYaml(true, false)}, {"logo", "l.png", big}}, "Logo文件保存失败"},
      {"primary visual", "/board/config", {{"pv", "v.png", big}, {"config", "c.yaml", BoardYaml(false, true)}},
       "主视觉文件保存失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/oem");
    Write("/oem/old-file", "old");
    web::testing::RouteServer::Reply r;
    {
      // The limit covers the whole process, so it is confined to the call; the checks and the
      // test's own output run without it.
      SmallDisk disk;
      r = server.Call("POST", c.route, web::testing::RouteServer::Owner{}, Form(c.files), kFormType);
    }
    EXPECT_EQ(r.json.value("code", ""), "A00500") << r.body;
    EXPECT_TRUE(r.json.value("msg", "").starts_with(c.msg_start)) << r.body;
    std::vector<std::string> entries;
    // Collects everything in the root whose name starts with "oem", which also catches temporary
    // files beside the folder, and then the folder's contents. Directory order is unspecified,
    // hence the sort before comparing.
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with("oem")) entries.push_back(e.path().filename().string());
    }
    for (const auto& e : fs::directory_iterator(root_ + "/oem")) entries.push_back("oem/" + e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"oem", "oem/old-file"})) << "nothing beside or in the folder";
  }
}

// ---------------------------------------------------------------- screen texts

TEST(ScreenPipeline, EveryValueIsQuotedForThePipelineSyntax) {
  EXPECT_EQ(sutils::QuoteLaunchValue("plain"), "\"plain\"");
  // Quotes and backslashes gain a backslash, while '!' stays as it is because inside quotes it no
  // longer separates elements.
  EXPECT_EQ(sutils::QuoteLaunchValue("a \"b\" \\ c ! d"), "\"a \\\"b\\\" \\\\ c ! d\"");
  auto a = ScreenPipeline("/x y.png", "hi", 4294901760u, "JetBrainsMono-Medium, 20");
  std::string joined;
  // Each argument is followed by a blank so that the expected text can run across several of them.
  // The location is matched in two pieces, which leaves open what precedes "/x y.png".
  for (const auto& s : a) joined += s + " ";
  EXPECT_NE(joined.find("multifilesrc location=\""), std::string::npos) << joined;
  EXPECT_NE(joined.find("/x y.png\" index=0 loop=0 ! decodebin ! videoconvert ! textoverlay color=4294901760 "
                        "text=\"hi\" font-desc=\"JetBrainsMono-Medium, 20\" ! kmssink "),
            std::string::npos)
      << joined;
  auto plain = ScreenPipeline("", "hi", std::nullopt, "JetBrainsMono-Medium, 30");
  for (const auto& s : plain) EXPECT_FALSE(s.starts_with("color=")) << "no colour property";
}

TEST_F(FactoryRoot, ScreenTextWithQuotesReachesTheRealParserIntact) {
  // A small PNG as the default background.
  const std::string png = root_ + "/root/.config/tarvelle1920x1080.png";
  fs::create_directories(fs::path(png).parent_path());
  // Writes a 16 by 16 RGB image by hand, with a length and a checksum for each chunk, so Python
  // needs no imaging library.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd(
      "python3", {"-c",
                  "import struct,sys,zlib\n"
                  "w=h=16\n"
                  "raw=b''.join(b'\\x00'+b'\\x20\\x40\\x80'*w for _ in range(h))\n"
                  "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
                  "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))"
                  "+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\n",
                  png})));
  // Unquoted, the '!' would end the text element and "fakesink name=x" would become an element of
  // its own. The quotes and the backslash test the escaping itself.
  const std::string text = "disk \"3\" failed ! fakesink name=x \\ end";
  DisplayErrorStrOnly("", text);
  std::string log;
  // Waits up to 30 s for the "exit " entry, which marks the end of the pipeline.
  for (int i = 0; i < 1500 && log.find("exit ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = Read("/sim/screen.log");
  }
  ASSERT_NE(log.find("exit "), std::string::npos) << "the pipeline ran: " << log;
  EXPECT_NE(log.find("exit 0"), std::string::npos) << "the real parser took the pipeline: " << log;
  // The first log line is the argument list as a JSON array. Parsing with exceptions off turns a
  // malformed line into a non-array value, so the assertion fails with the log shown.
  auto args = nlohmann::json::parse(log.substr(0, log.find('\n')), nullptr, false);
  ASSERT_TRUE(args.is_array()) << log;
  std::vector<std::string> got = args;
  EXPECT_NE(std::find(got.begin(), got.end(), "text=" + sutils::QuoteLaunchValue(text)), got.end()) << log;
  EXPECT_NE(std::find(got.begin(), got.end(), "color=4294901760"), got.end()) << log;
}

TEST(OEMPackage, EntriesThatLeaveTheFolderAreNamed) {
  char tmpl[] = "/tmp/tvl-oem-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  struct Case {
    // The name UnsafeOEMEntry must report, empty when each entry stays inside. A symbolic link is
    // judged from its own folder: "../../a.txt" from d/e/l lands on a.txt at the top and passes,
    // but from d/l it climbs above the top and is named.
    std::string spec, bad;
  } cases[] = {
      {"f|a.txt|1;f|d/b.txt|2;s|d/l|../a.txt", ""},
      {"s|d/e/l|../../a.txt", ""},
      {"s|d/l|../../a.txt", "d/l"},
      {"f|./x|1;f|../y|1", "../y"},
      {"h|d/h|a.txt", ""},
  };
  for (const auto& c : cases) {
    const std::string bytes = Package(dir, c.spec);
    ASSERT_TRUE(sutils::WriteFile(dir + "/p.tgz", bytes, 0600));
    auto bad = UnsafeOEMEntry(dir + "/p.tgz");
    ASSERT_TRUE(bad) << c.spec;
    EXPECT_EQ(*bad, c.bad) << c.spec;
  }
  ASSERT_TRUE(sutils::WriteFile(dir + "/p.tgz", "garbage", 0600));
  // An unreadable archive gives no value at all, which callers must tell apart from the empty
  // string of a package with no offending entry.
  EXPECT_FALSE(UnsafeOEMEntry(dir + "/p.tgz"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tvl::factory
