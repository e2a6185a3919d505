// NFS-Ganesha, vsftpd and minidlna for real, started by the systemctl stand-in inside
// each case's own sandbox root's mount and network namespaces, fed by the share
// facade, and reached by real clients inside the same network namespace: libnfs-utils
// (this kernel has no NFS client), curl in active FTP mode, HTTP and UPnP requests.
// Nothing of them reaches this machine's network.
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/own_processes.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/wait.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/daemon_fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using sutils::testing::WaitUntil;

const UGN kAlice{"alice", "", "main"};

class RealDaemonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/share-real.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    // The FTP users' own accounts walk down to their folders.
    ::chmod(root_.c_str(), 0755);
    scoped_root_.emplace(root_);
    ShareEnv env;
    env.store = store_;
    env.pools = [](const UGN&) { return std::vector<std::string>{"syspool"}; };
    env.mounted = [](const UGN&, std::string_view, std::string_view) { return false; };
    scoped_share_.emplace(std::move(env));
    scoped_daemon_.emplace(testing::FixedDaemonEnv("5d1e0c77-8b2a-4f6e-a9d3-0c4b7e91ab12"));
  }
  void TearDown() override {
    EXPECT_TRUE(sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("simctl", {"stop-all"}), 120s)));
    scoped_daemon_.reset();
    scoped_share_.reset();
    scoped_root_.reset();
    sutils::testing::EndProcessesOfRoot(root_);
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // A program inside the root's namespaces (the clients' side of the network).
  sutils::CmdOutput InNet(std::vector<std::string> argv) {
    std::vector<std::string> args{"exec", "--net", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("simns", args), 60s));
  }
  // A folder of alice's main space on syspool with one file; its host path.
  std::string Folder(const std::string& name, const std::string& file, const std::string& text) {
    const std::string p = root_ + "/home/alice/main/syspool/" + name;
    stdfs::create_directories(p);
    std::ofstream(p + "/" + file, std::ios::binary) << text;
    return p;
  }
  std::string Local(const std::string& name, const std::string& text) {
    const std::string p = root_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string Read(const std::string& host) {
    auto r = sutils::ReadFile(host);
    return r ? *r : "<missing>";
  }
  std::string Pidof(const std::string& name) {
    auto out = sutils::RunCmdWithRes(sutils::Cmd("pidof", {name}));
    return out.ok() ? std::string(sutils::TrimSpace(out.out)) : "";
  }

  std::string root_;
  std::optional<sutils::ScopedRoot> scoped_root_;
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::optional<ScopedShareEnv> scoped_share_;
  std::optional<ScopedDaemonEnv> scoped_daemon_;
  TvlShareFS& fs_ = ShareFS();
};

TEST_F(RealDaemonsTest, GaneshaServesTheExportsAndFollowsEveryChange) {
  Folder("a", "hello.txt", "hello over nfs\n");
  const std::string b = Folder("b", "other.txt", "second export\n");
  // Not running: the reload starts it.
  ASSERT_TRUE(fs_.AddVuser(kAlice, "nfs", "EXPORTA1", "EXPORTA1", true, "/ufi/pool-raw/syspool/a",
                           {{"mountPoint", "/a"}}));
  ASSERT_TRUE(fs_.IsServiceActive("nfs"));
  auto cat = InNet({"nfs-cat", "nfs://127.0.0.1/a/hello.txt"});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_EQ(cat.out, "hello over nfs\n");

  // Running: a new export comes with SIGHUP, the same daemon serves it.
  const std::string pid = Pidof("ganesha.nfsd");
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(fs_.AddVuser(kAlice, "nfs", "EXPORTB1", "EXPORTB1", true, "/ufi/pool-raw/syspool/b",
                           {{"mountPoint", "/b"}}));
  EXPECT_TRUE(WaitUntil([&] { return InNet({"nfs-cat", "nfs://127.0.0.1/b/other.txt"}).out == "second export\n"; },
                        30s, 200ms));
  EXPECT_EQ(Pidof("ganesha.nfsd"), pid);

  // The first export goes; the second keeps its id and stays mounted.
  ASSERT_TRUE(fs_.DelVuser(kAlice, "nfs", "EXPORTA1"));
  const std::string conf = Read(sutils::RootPath(kGaneshaConf));
  EXPECT_NE(conf.find("Export_Id = 101;\n\n\t## Exported path (mandatory)\n\tPath = '" + b + "';"), std::string::npos)
      << conf;
  EXPECT_EQ(conf.find("Export_Id = 100;"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return !InNet({"nfs-cat", "nfs://127.0.0.1/a/hello.txt"}).ok(); }, 30s, 200ms));
  EXPECT_EQ(InNet({"nfs-cat", "nfs://127.0.0.1/b/other.txt"}).out, "second export\n");
  EXPECT_EQ(Pidof("ganesha.nfsd"), pid);

  // A second ganesha.nfsd of this appliance: the signal step cannot tell which.
  auto other = sutils::RunCmdWithRes(
      sutils::Cmd("bash", {"-c", "(exec -a ganesha.nfsd sleep 120) </dev/null >/dev/null 2>&1 & echo $!"}));
  ASSERT_TRUE(other.ok()) << other.err;
  const pid_t other_pid = std::atoi(other.out.c_str());
  ASSERT_TRUE(WaitUntil([&] { return Pidof("ganesha.nfsd").find(' ') != std::string::npos; }));
  auto twice = fs_.AddVuser(kAlice, "nfs", "EXPORTA2", "EXPORTA2", true, "/ufi/pool-raw/syspool/a",
                            {{"mountPoint", "/a"}});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().msg.starts_with("无法解析 PID: ")) << twice.error().msg;
  ASSERT_TRUE(sutils::SignalOwnProcess(other_pid, SIGKILL));
  ASSERT_TRUE(WaitUntil([&] { return Pidof("ganesha.nfsd") == pid; }));

  // Clients write too, once the grace period after ganesha's start (90 s) is over.
  const std::string up = Local("up.txt", "written by a client\n");
  sutils::CmdOutput cp;
  // (A try refused in the grace period leaves the file made but empty: it goes first.)
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        stdfs::remove(b + "/up.txt", ec);
        return (cp = InNet({"nfs-cp", up, "nfs://127.0.0.1/b/up.txt"})).ok();
      },
      150s, 1s))
      << cp.err << cp.out;
  EXPECT_EQ(Read(b + "/up.txt"), "written by a client\n");

  // No export left: the daemon stops, and rpcbind with it.
  ASSERT_TRUE(fs_.DelVuser(kAlice, "nfs", "EXPORTA2"));
  ASSERT_TRUE(fs_.DelVuser(kAlice, "nfs", "EXPORTB1"));
  EXPECT_FALSE(fs_.IsServiceActive("nfs"));
  EXPECT_EQ(Pidof("ganesha.nfsd"), "");
  EXPECT_EQ(Pidof("rpcbind"), "");
}

TEST_F(RealDaemonsTest, VsftpdLetsTheUsersInToTheirFoldersOnly) {
  const std::string films = Folder("films", "welcome.txt", "welcome over ftp\n");
  ASSERT_TRUE(fs_.AddVuser(kAlice, "ftp", "alice.201", "246810", true, "/ufi/pool-raw/syspool/films", nullptr));
  ASSERT_TRUE(fs_.AddVuser(kAlice, "ftp", "alice.202", "135791", true, "/ufi/pool-raw/syspool/films", nullptr));
  ASSERT_TRUE(fs_.IsServiceActive("ftp"));
  auto ftp = [&](const std::string& login, std::vector<std::string> more) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "--ftp-port", "-", "--user", login};
    argv.insert(argv.end(), more.begin(), more.end());
    return InNet(argv);
  };
  auto got = ftp("alice.201:246810", {"ftp://127.0.0.1/welcome.txt"});
  ASSERT_TRUE(got.ok()) << got.err;
  EXPECT_EQ(got.out, "welcome over ftp\n");
  auto put = ftp("alice.201:246810", {"-T", Local("up.txt", "uploaded\n"), "ftp://127.0.0.1/up.txt"});
  ASSERT_TRUE(put.ok()) << put.err;
  EXPECT_EQ(Read(films + "/up.txt"), "uploaded\n");
  // Confined to its folder: the folder is its root, nothing above it is reachable.
  auto list = ftp("alice.201:246810", {"--list-only", "ftp://127.0.0.1/%2F"});
  ASSERT_TRUE(list.ok()) << list.err;
  std::vector<std::string> names;
  for (std::string_view rest = list.out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    names.emplace_back(sutils::TrimSpace(rest.substr(0, nl)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"up.txt", "welcome.txt"}));
  EXPECT_FALSE(ftp("alice.201:246810", {"ftp://127.0.0.1/%2Fetc/passwd"}).ok());

  struct Case {
    std::string login;
    bool in;
  } before[] = {{"alice.201:000000", false}, {"alice.202:135791", true}, {"root:246810", false}};
  for (const auto& c : before) EXPECT_EQ(ftp(c.login, {"ftp://127.0.0.1/welcome.txt"}).ok(), c.in) << c.login;
  // Disabled: refused after the reload, the other user still in.
  ASSERT_TRUE(fs_.DisableVuser(kAlice, "ftp", "alice.202"));
  EXPECT_FALSE(ftp("alice.202:135791", {"ftp://127.0.0.1/welcome.txt"}).ok());
  EXPECT_TRUE(ftp("alice.201:246810", {"ftp://127.0.0.1/welcome.txt"}).ok());

  // Without enabled users vsftpd stops.
  ASSERT_TRUE(fs_.DelVuser(kAlice, "ftp", "alice.201"));
  EXPECT_FALSE(fs_.IsServiceActive("ftp"));
  EXPECT_EQ(Pidof("vsftpd"), "");
  ASSERT_TRUE(fs_.DelVuser(kAlice, "ftp", "alice.202"));
}

TEST_F(RealDaemonsTest, MinidlnaDescribesItselfAndListsTheMediaFolders) {
  ASSERT_TRUE(DLNA::Instance().Init());
  auto reloads = sutils::ReadFile(root_ + "/run/sim/daemon-reload.log");
  ASSERT_TRUE(reloads);
  EXPECT_EQ(std::count(reloads->begin(), reloads->end(), '\n'), 1);
  EXPECT_TRUE(stdfs::exists(sutils::RootPath(kMinidlnaUnit)));
  EXPECT_FALSE(fs_.IsServiceActive("dlna"));

  // Two tiny WAV files (8 kHz mono, 100 ms of silence), one a folder.
  std::string wav = std::string("RIFF") + std::string("\x64\x06\0\0", 4) + "WAVEfmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                    std::string("\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 12) + "data" + std::string("\x40\x06\0\0", 4) +
                    std::string(1600, '\0');
  Folder("films", "clip.wav", wav);
  Folder("songs", "tune.wav", wav);
  ASSERT_TRUE(fs_.AddVuser(kAlice, "dlna", "dlna-alice", "dlna-alice", true, "",
                           {{"ufis", {"/ufi/pool-raw/syspool/films", "/ufi/pool-raw/syspool/songs"}}}));
  ASSERT_TRUE(fs_.IsServiceActive("dlna"));

  auto desc = InNet({"curl", "-sS", "--max-time", "20", "http://127.0.0.1:40200/rootDesc.xml"});
  ASSERT_TRUE(desc.ok()) << desc.err;
  EXPECT_NE(desc.out.find("<friendlyName>TVL-Box-AB12</friendlyName>"), std::string::npos) << desc.out;
  // minidlna reports the first 16 characters of its serial.
  EXPECT_NE(desc.out.find("<serialNumber>5d1e0c77-8b2a-4</serialNumber>"), std::string::npos) << desc.out;

  // The folders view of the content directory lists both media folders once scanned.
  const std::string browse = Local(
      "browse.xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
      "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>64</ObjectID><BrowseFlag>"
      "BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>50"
      "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>");
  std::string listing;
  EXPECT_TRUE(WaitUntil(
      [&] {
        listing = InNet({"curl", "-sS", "--max-time", "20", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", "--data-binary",
                         "@" + browse, "http://127.0.0.1:40200/ctl/ContentDir"})
                      .out;
        return listing.find("dc:title&gt;films&lt;") != std::string::npos &&
               listing.find("dc:title&gt;songs&lt;") != std::string::npos;
      },
      30s, 200ms))
      << listing;

  ASSERT_TRUE(fs_.DelVuser(kAlice, "dlna", "dlna-alice"));
  EXPECT_FALSE(fs_.IsServiceActive("dlna"));
  EXPECT_EQ(Pidof("minidlnad"), "");
}

}  // namespace
}  // namespace tvl::core::fsshare
