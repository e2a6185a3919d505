// The LAN share routes of NFS, FTP, SFTP, Time Machine and DLNA and the generic share
// routes through the real tarvellecore program as the run script starts it: the
// virtual users they make are served by the real daemons in the sandbox root's
// namespaces (vsftpd, NFS-Ganesha, smbd, minidlna, the core's own SFTP server) and
// fetched with their real clients (curl, libnfs-utils, smbclient, OpenSSH's sftp).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/testing/pg_env.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/cmd/sharefs/tests/share_program_fixture.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/sftp_client.h"

namespace tvl::core::sharefs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Envelope;
using json = nlohmann::json;

// Switches LAN shares on and off through the HTTP routes of a running core and checks each outcome
// both in the reply and through a real client. Folder makes a directory on disk and returns the
// UFI that the routes take, Send calls a route, Info reads the stored records back, and Login or
// the record's ext gives the client what it needs to connect. The answers of the OS service are
// set in os_ before the requests that depend on them. Within a test the steps build on each other,
// since the core, its store and its daemons keep their state from one request to the next.
constexpr const char* kSpace = "/ufi/pool-raw/syspool";

class LanSharesProgramTest : public testing::ShareProgramTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because root_ and os_ are used right after it. The macro returns
    // on a fatal failure there, and GoogleTest then skips the test body too.
    ASSERT_NO_FATAL_FAILURE(ShareProgramTest::SetUp());
    // The accounts of the FTP and Time Machine users walk down to their folders.
    ::chmod(root_.c_str(), 0755);
    os_.Set("/os/device/uuid", Envelope("A00200", "5d1e0c77-8b2a-4f6e-a9d3-0c4b7e91ab12"));
    // The braces nest as array, element, then key and value pairs, so this is an array holding one
    // object: an interface whose ipv4 is empty.
    os_.Set("/os/ethernet/network/info", Envelope("A00200", json::array({{{"name", "eth0"}, {"ipv4", ""}}})));
  }

  // A folder of a space on the system pool with one file; its UFI.
  std::string Folder(const std::string& name, const std::string& file = "", const std::string& text = "",
                     const std::string& space = "home/ann/main/syspool") {
    // Only the directory on disk depends on `space`; the returned UFI does not. With
    // "home/group/common/syspool" the folder "media" lies under the group's tree, yet its UFI is
    // still /ufi/pool-raw/syspool/media. The request must therefore name the matching namespace,
    // or the UFI means a folder of ann's.
    const stdfs::path p = root_ / space / name;
    stdfs::create_directories(p);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // daemon is asked for it. Without a file name the folder stays empty.
    if (!file.empty()) std::ofstream(p / file, std::ios::binary) << text;
    return std::string(kSpace) + "/" + name;
  }
  // A program of the root's namespaces (the clients' side of the appliance's network).
  sutils::CmdOutput InNet(std::vector<std::string> argv) {
    // The "--" ends the options of simns, so that a client's own flags such as -sS reach the
    // client.
    std::vector<std::string> args{"exec", "--net", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    // The limit keeps a hanging client from blocking the test run. It is longer than the 20
    // seconds curl gets in Ftp, so curl reports its own timeout first.
    auto c = sutils::WithTimeout(sutils::Cmd("simns", args), 60s);
    c.env = RootEnv();
    return sutils::RunCmdWithRes(c);
  }
  // The process id the media server wrote at its start.
  std::string DlnaPid() {
    // The id is compared as text to tell a restarted daemon from one that ran on.
    return std::string(sutils::TrimSpace(testing::FileText((root_ / "run/minidlna/minidlna.pid").string())));
  }
  sutils::CmdOutput Ftp(const std::string& login, const std::string& url) {
    // "--ftp-port -" selects active mode, where the server opens the data connection back to the
    // client, and "-" uses the client's address on the control connection. With -sS curl prints
    // errors but no progress, so `err` says why a fetch failed.
    return InNet({"curl", "-sS", "--max-time", "20", "--ftp-port", "-", "--user", login, url});
  }
  // The caller's records of a type's info route.
  json Info(const std::string& type, const std::string& ns = "") {
    // The shape of the data depends on the type: a list of records for ftp, nfs and sftp, one
    // object for netatalk and dlna, and null for each of them when nothing is shared. A bad code
    // is only an EXPECT, so the caller still gets the data.
    auto r = Send("POST", "/tvl/fs/" + type + "/info", "", ns);
    EXPECT_EQ(r.code, "A00200") << r.body;
    return r.data;
  }
  // The record of a list bound to the folder (the store keeps no order of creation).
  static json Of(const json& list, const std::string& ufi) {
    // The first match wins, so a folder should have one record in the list. A null list simply
    // runs no round.
    for (const auto& v : list)
      if (v.value("ufi", "") == ufi) return v;
    // This is a JSON null and not an error. Calling value() on it would throw, so a caller should
    // check is_object() first.
    return nullptr;
  }
  // curl's --user form, for example "ann.042:123456". A missing field becomes an empty string and
  // shows up as a failed login.
  static std::string Login(const json& v) { return v.value("user", "") + ":" + v.value("password", ""); }
  // The core again, now with the device's key, which its SFTP server needs.
  void RestartWithDeviceKey() {
    // The core is stopped before the key is written, so that the new process finds the key from
    // its start.
    core_.Stop();
    // With -traditional openssl writes the PKCS#1 form ("BEGIN RSA PRIVATE KEY") where OpenSSL 3
    // would write PKCS#8 by default.
    auto key = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("openssl", {"genrsa", "-traditional", "-out",
                                (root_ / "userdata/tarvelle/.secret/key.pem").string(), "2048"}),
        60s));
    ASSERT_TRUE(key.ok()) << key.err;
    auto* pg = db::testing::SharedPg();
    // The old output must go before the start, or the wait below could match a line written by the
    // previous run.
    stdfs::remove(root_ / "stdout.txt");
    // The environment points the new process at the PgBouncer in front of the shared PostgreSQL.
    core_.Start(root_, os_.Base(),
                {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg->bouncer_port)}});
    // The SFTP server comes up beside the routes.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      // Readiness is read from the core's own log line, so rewording that line makes this wait run
      // into its 60 second deadline.
      if (testing::FileText((root_ / "stdout.txt").string()).find("SFTP 服务监听") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    // FAIL returns from this helper only. The caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop its own test.
    FAIL() << "no SFTP server; the core wrote:\n" << core_.StderrTail();
  }
};

// Four types, three operations and two languages give 24 refusals. The UFI itself is valid, so it
// is the namespace that gets them refused, and even the reading info route is closed.
TEST_F(LanSharesProgramTest, TheGroupSpaceIsRefusedExceptForDlnaWhichItsMembersShare) {
  for (const char* type : {"ftp", "nfs", "sftp", "netatalk"}) {
    for (const char* op : {"enable", "disable", "info"}) {
      // The first element is spelled as std::pair so that the list's type can be deduced; the
      // braced one after it converts to that type.
      for (auto [lang, msg] : {std::pair{"en-US", "Operation in common space is not allowed"}, {"zh-CN", "禁止在公共空间进行操作"}}) {
        SCOPED_TRACE(std::string(type) + "/" + op + " " + lang);
        auto r = Send("POST", std::string("/tvl/fs/") + type + "/" + op + "?ufi=" + kSpace, "", "common", lang);
        EXPECT_EQ(r.code, "A00500") << r.body;
        EXPECT_EQ(r.msg, msg);
      }
    }
  }
  // ann switches DLNA on for a folder of the group space; bob sees and ends the same.
  const std::string media = Folder("media", "song.mp3", "not really a song", "home/group/common/syspool");
  auto r = Send("POST", "/tvl/fs/dlna/enable", json{{"ufis", {media}}}.dump(), "common");
  ASSERT_EQ(r.code, "A00200") << r.body;
  const json seen = Info("dlna", "common");
  // The record belongs to "group" and not to ann, who made it. That is why another member finds
  // the same one below.
  EXPECT_EQ(seen["ugn"], json::parse(R"({"username":"group","groupname":"group","namespace":"common"})"));
  EXPECT_EQ(seen["ext"]["ufis"], json::array({media}));
  // The token check must name bob before the first request that carries his token.
  os_.Set("/os/user/token/validate",
          Envelope("A00200", {{"username", "bob"}, {"token", "tok-bob"}, {"expireAt", 4102444800000}}));
  auto bob = Send("POST", "/tvl/fs/dlna/info", "", "common", "en-US", "tok-bob");
  ASSERT_EQ(bob.code, "A00200") << bob.body;
  // The whole record is compared, owner and folders included, so bob sees ann's very record and
  // not one of his own.
  EXPECT_EQ(bob.data, seen);
  EXPECT_EQ(Send("POST", "/tvl/fs/dlna/disable", "", "common", "en-US", "tok-bob").code, "A00200");
  EXPECT_EQ(Info("dlna", "common"), nullptr);
  // Nothing left to switch off.
  r = Send("POST", "/tvl/fs/dlna/disable", "", "common");
  // Switching DLNA off twice is an error, whereas the FTP route answers success for a folder that
  // has no users.
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "当前空间未开启DLNA");
}

// One daemon and one store go through the whole life of two folders' users, so every count below
// depends on the steps before it.
TEST_F(LanSharesProgramTest, FtpUsersPerFolderServedByVsftpd) {
  const std::string films = Folder("films", "welcome.txt", "welcome over ftp\n");
  const std::string music = Folder("music", "list.txt", "the music list\n");
  ASSERT_EQ(Send("POST", "/tvl/fs/ftp/enable?ufi=" + films).code, "A00200");
  json users = Info("ftp");
  // A fatal check, because the first element is read next.
  ASSERT_EQ(users.size(), 1u) << users.dump();
  const json first = users[0];
  EXPECT_EQ(first["ufi"], films);
  // regex_match covers the whole string: "ann.042" fits while "ann.1042" does not. The password is
  // exactly six digits.
  EXPECT_TRUE(std::regex_match(first.value("user", ""), std::regex("ann\\.[0-9]{3}"))) << first.dump();
  EXPECT_TRUE(std::regex_match(first.value("password", ""), std::regex("[0-9]{6}"))) << first.dump();
  EXPECT_EQ(Send("GET", "/tvl/fs/share/status?type=ftp").data, true);
  auto got = Ftp(Login(first), "ftp://127.0.0.1/welcome.txt");
  ASSERT_TRUE(got.ok()) << got.err;
  // The URL names no folder, so getting this text also shows that the login lands in the shared
  // folder itself.
  EXPECT_EQ(got.out, "welcome over ftp\n");

  // The first row relies on films being shared already, and the second on welcome.txt being a file
  // on disk. Those two UFIs are well formed and get A00500. The other three get A00400: one lacks
  // the /ufi prefix, one names a pool ann has no space on, and one has ".." in place of a pool.
  struct Refusal {
    std::string ufi, code, en, zh;
  } refusals[] = {
      {films, "A00500", "Sharing is already enabled for this path", "该路径共享已开启"},
      {films + "/welcome.txt", "A00500", "File operation not supported", "不支持对文件操作"},
      {"pool-raw/syspool", "A00400", "Parameter error", "参数错误"},
      {"/ufi/pool-raw/otherpool/films", "A00400", "Parameter error", "参数错误"},
      {"/ufi/pool-raw/../films", "A00400", "Parameter error", "参数错误"},
  };
  for (const auto& c : refusals) {
    for (const char* lang : {"en-US", "zh-CN"}) {
      SCOPED_TRACE(c.ufi + " " + lang);
      auto r = Send("POST", "/tvl/fs/ftp/enable?ufi=" + c.ufi, "", "", lang);
      EXPECT_EQ(r.code, c.code) << r.body;
      EXPECT_EQ(r.msg, std::string(lang) == "en-US" ? c.en : c.zh);
    }
  }
  // None of the ten refused requests added a user.
  EXPECT_EQ(Info("ftp").size(), 1u);

  // Another folder: a second user, both enabled at once from two requests make one.
  std::vector<std::thread> at_once;
  // The vector has its full size before a thread starts and each thread writes its own element, so
  // no lock is needed.
  std::vector<Reply> replies(2);
  for (size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run; everything
    // else is shared by reference.
    at_once.emplace_back([&, i] { replies[i] = Send("POST", "/tvl/fs/ftp/enable?ufi=" + music); });
  }
  // Both threads must have ended before the replies are read.
  for (auto& t : at_once) t.join();
  std::vector<std::string> codes{replies[0].code, replies[1].code};
  // Either request may win. Sorting turns both possible orders into the same pair, one success and
  // one refusal as already shared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"A00200", "A00500"})) << replies[0].body << replies[1].body;
  users = Info("ftp");
  ASSERT_EQ(users.size(), 2u) << users.dump();
  const json of_music = Of(users, music);
  ASSERT_TRUE(of_music.is_object()) << users.dump();
  got = Ftp(Login(of_music), "ftp://127.0.0.1/list.txt");
  ASSERT_TRUE(got.ok()) << got.err;
  EXPECT_EQ(got.out, "the music list\n");

  // The first user disabled: the folder gets a new one; disabling the folder ends both.
  ASSERT_EQ(Send("POST", "/tvl/fs/share/vuser/disable?type=ftp&vUsername=" + first.value("user", "")).code, "A00200");
  // The daemon itself must turn the login away, not just the record change.
  EXPECT_FALSE(Ftp(Login(first), "ftp://127.0.0.1/welcome.txt").ok());
  ASSERT_EQ(Send("POST", "/tvl/fs/ftp/enable?ufi=" + films).code, "A00200");
  users = Info("ftp");
  // One user of music and the new one of films: the disabled user no longer appears, though films
  // had two users over time.
  ASSERT_EQ(users.size(), 2u) << users.dump();
  const json second = Of(users, films);
  // A fresh name means that the credentials handed out before stay dead after the folder is shared
  // again.
  EXPECT_NE(second["user"], first["user"]);
  EXPECT_EQ(Send("GET", "/tvl/fs/share/vuser/list?type=ftp").data.size(), 2u) << "the list shows enabled users";
  // This route goes by folder, where the call above went by user name.
  ASSERT_EQ(Send("POST", "/tvl/fs/ftp/disable?ufi=" + films).code, "A00200");
  users = Info("ftp");
  ASSERT_EQ(users.size(), 1u) << users.dump();
  EXPECT_EQ(users[0]["ufi"], music);
  EXPECT_FALSE(Ftp(Login(second), "ftp://127.0.0.1/welcome.txt").ok());
  // The other folder's login still works, so ending one share leaves the daemon serving the rest.
  EXPECT_TRUE(Ftp(Login(users[0]), "ftp://127.0.0.1/list.txt").ok());
  // A folder without users: nothing to do.
  EXPECT_EQ(Send("POST", "/tvl/fs/ftp/disable?ufi=" + films).code, "A00200");
  ASSERT_EQ(Send("POST", "/tvl/fs/ftp/disable?ufi=" + music).code, "A00200");
  EXPECT_EQ(Info("ftp"), nullptr);
  // With the last user gone the daemon counts as stopped.
  EXPECT_EQ(Send("GET", "/tvl/fs/share/status?type=ftp").data, false);
}

TEST_F(LanSharesProgramTest, NfsExportsPoolFoldersToLibnfs) {
  // The type of storage is refused before it matters whether the folder exists; nothing here
  // creates it.
  auto r = Send("POST", "/tvl/fs/nfs/enable?ufi=/ufi/usb/disk1/films");
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "Unsupported storage type");
  // The folder is really there, so the quote in its name is what gets it refused. The export path
  // ends in the folder's name, and a quote is refused there too when a path is given by hand.
  r = Send("POST", "/tvl/fs/nfs/enable?ufi=" + Folder("it's"), "", "", "zh-CN");
  EXPECT_EQ(r.code, "A00400") << r.body;
  EXPECT_EQ(r.msg, "参数错误");
  r = Send("POST", "/tvl/fs/nfs/enable?ufi=/ufi/pool-raw/syspool/docs/notes.txt");
  EXPECT_EQ(r.msg, "File operation not supported") << r.body;
  // Neither the storage type, the quote nor the file left an export behind.
  EXPECT_EQ(Info("nfs"), nullptr);

  // The pool's root is named after the storage, a folder after itself.
  ASSERT_EQ(Send("POST", std::string("/tvl/fs/nfs/enable?ufi=") + kSpace).code, "A00200");
  ASSERT_EQ(Send("POST", "/tvl/fs/nfs/enable?ufi=/ufi/pool-raw/syspool/docs").code, "A00200");
  EXPECT_EQ(Send("POST", "/tvl/fs/nfs/enable?ufi=/ufi/pool-raw/syspool/docs").msg,
            "Sharing is already enabled for this path");
  json exports = Info("nfs");
  ASSERT_EQ(exports.size(), 2u) << exports.dump();
  std::smatch m;
  const json of_root = Of(exports, kSpace), of_docs = Of(exports, "/ufi/pool-raw/syspool/docs");
  // Of may answer null, and the ext fields are read from both records next.
  ASSERT_TRUE(of_root.is_object() && of_docs.is_object()) << exports.dump();
  const std::string root_mp = of_root["ext"].value("mountPoint", "");
  const std::string docs_mp = of_docs["ext"].value("mountPoint", "");
  // The eight hex digits are the captured group: "/0A1B2C3D/System pool" gives "0A1B2C3D", which
  // must be both user and password. The match holds iterators into root_mp, so that string has to
  // outlive it.
  ASSERT_TRUE(std::regex_match(root_mp, m, std::regex("/([0-9A-F]{8})/System pool"))) << exports.dump();
  EXPECT_EQ(of_root["user"], m[1].str());
  EXPECT_EQ(of_root["password"], m[1].str());
  ASSERT_TRUE(std::regex_match(docs_mp, std::regex("/[0-9A-F]{8}/docs"))) << exports.dump();
  // No login is passed; the path with its hex part is all the client needs.
  auto cat = InNet({"nfs-cat", "nfs://127.0.0.1" + docs_mp + "/notes.txt"});
  ASSERT_TRUE(cat.ok()) << cat.err;
  EXPECT_EQ(cat.out, "PRIVATE-NOTES");

  ASSERT_EQ(Send("POST", "/tvl/fs/nfs/disable?ufi=/ufi/pool-raw/syspool/docs").code, "A00200");
  // The root's export stays when the folder's goes, although the folder lies inside it.
  ASSERT_EQ(Info("nfs").size(), 1u);
  ASSERT_EQ(Send("POST", std::string("/tvl/fs/nfs/disable?ufi=") + kSpace).code, "A00200");
  EXPECT_EQ(Info("nfs"), nullptr);
  // The mount path kept from before must stop working once both exports are gone.
  EXPECT_FALSE(InNet({"nfs-cat", "nfs://127.0.0.1" + docs_mp + "/notes.txt"}).ok());
}

// The two shares are tested one after the other on the restarted core; only the SFTP half needs
// the key.
TEST_F(LanSharesProgramTest, TimeMachineOverSmbAndSftpOfAPool) {
  ASSERT_NO_FATAL_FAILURE(RestartWithDeviceKey());
  const std::string backups = Folder("backups", "hello.txt", "hello time machine");
  ASSERT_EQ(Send("POST", "/tvl/fs/netatalk/enable?ufi=" + backups).code, "A00200");
  const json tm = Info("netatalk");
  ASSERT_TRUE(tm.is_object()) << tm.dump();
  EXPECT_EQ(tm["ufi"], backups);
  // A different folder is refused as well, so the caller has one Time Machine folder at a time and
  // Info gives an object, not a list.
  auto r = Send("POST", "/tvl/fs/netatalk/enable?ufi=" + Folder("other"));
  EXPECT_EQ(r.msg, "Sharing is already enabled for this path") << r.body;
  const std::string conf = (root_ / "client-smb.conf").string();
  // An empty configuration keeps smbclient from reading the machine's own smb.conf.
  std::ofstream(conf).close();
  // The share is named after the login, "<user> Time Machine", and smbclient takes the credentials
  // as user%password. Listing the share proves both the login and the access to the folder.
  auto smb = InNet({"smbclient", "-s", conf, "//127.0.0.1/" + tm.value("user", "") + " Time Machine", "-U",
                    tm.value("user", "") + "%" + tm.value("password", ""), "-c", "ls"});
  ASSERT_TRUE(smb.ok()) << smb.out << smb.err;
  // No folder is named, as there can be only one.
  ASSERT_EQ(Send("POST", "/tvl/fs/netatalk/disable").code, "A00200");
  EXPECT_EQ(Info("netatalk"), nullptr);

  // SFTP of the system pool by default; a pool of no space of ann's is refused.
  for (const char* pool : {"otherpool", "..", "syspool/docs"}) {
    // The parameter must be the bare name of a pool, so "..", or a pool followed by a folder, is
    // refused like an unknown pool.
    EXPECT_EQ(Send("POST", std::string("/tvl/fs/sftp/enable?poolName=") + pool).code, "A00400") << pool;
  }
  ASSERT_EQ(Send("POST", "/tvl/fs/sftp/enable").code, "A00200");
  // Naming syspool now counts as a duplicate, which shows that the request without a name chose
  // that pool.
  EXPECT_EQ(Send("POST", "/tvl/fs/sftp/enable?poolName=syspool").msg, "Sharing is already enabled for this path");
  const json sftp = Info("sftp");
  ASSERT_EQ(sftp.size(), 1u) << sftp.dump();
  // The record names the pool under pool-meta, not under pool-raw as the folder shares do.
  EXPECT_EQ(sftp[0]["ufi"], "/ufi/pool-meta/syspool");
  const stdfs::path local = root_ / "local";
  stdfs::create_directories(local);
  // The remote path is relative to the login's root, here the pool of ann's space, and the result
  // is looked for in `local`.
  std::ofstream(local / "batch") << "get docs/notes.txt got.txt\n";
  auto got = fsshare::testing::RunOpenSshSftp(core_.SftpPort(), sftp[0].value("user", ""), sftp[0].value("password", ""),
                                               "batch", local.string());
  ASSERT_TRUE(got.ok()) << got.out << got.err << core_.StderrTail();
  EXPECT_EQ(testing::FileText((local / "got.txt").string()), "PRIVATE-NOTES");
  ASSERT_EQ(Send("POST", "/tvl/fs/sftp/disable").code, "A00200");
  EXPECT_EQ(Info("sftp"), nullptr);
}

// The daemon's process id tells whether an enable was carried out or found nothing to change.
TEST_F(LanSharesProgramTest, DlnaRewritesTheSpacesRecordOnlyWhenTheFoldersChange) {
  const std::string a = Folder("a", "one.mp3", "1"), b = Folder("b", "two.mp3", "2");
  // An empty list, a value that is no list, a body that is not JSON and a foreign pool are bad
  // parameters (A00400). A well-formed UFI on storage that cannot be served gets A00500.
  struct Bad {
    std::string body, code, msg;
  } bad[] = {
      {R"({"ufis":[]})", "A00400", "Parameter error"},
      {R"({"ufis":"x"})", "A00400", "Parameter error"},
      {"not json", "A00400", "Parameter error"},
      {R"({"ufis":["/ufi/pool-raw/otherpool/a"]})", "A00400", "Parameter error"},
      {R"({"ufis":["/ufi/alipan/x/a"]})", "A00500", "Unsupported storage type"},
  };
  for (const auto& c : bad) {
    auto r = Send("POST", "/tvl/fs/dlna/enable", c.body);
    EXPECT_EQ(r.code, c.code) << c.body << r.body;
    EXPECT_EQ(r.msg, c.msg) << c.body;
  }
  EXPECT_EQ(Info("dlna"), nullptr);
  ASSERT_EQ(Send("POST", "/tvl/fs/dlna/enable", json{{"ufis", {a, b}}}.dump()).code, "A00200");
  // Taken before the repeated calls, as the value to compare with.
  const std::string pid = DlnaPid();
  ASSERT_FALSE(pid.empty());
  const json info = Info("dlna");
  // DLNA has no login and no single folder, so user, password and ufi are empty and the folders
  // sit in ext. JSON objects compare without regard to the order of their keys.
  EXPECT_EQ(info, json::parse(R"({"type":"dlna","ugn":{"username":"ann","groupname":"ann","namespace":"main"},)"
                              R"("user":"","password":"","ufi":"","ext":{"ufis":[")" +
                              a + "\",\"" + b + R"("]},"enabled":true})"));
  // The same folders in the same order: nothing changes, the daemon runs on.
  ASSERT_EQ(Send("POST", "/tvl/fs/dlna/enable", json{{"ufis", {a, b}}}.dump()).code, "A00200");
  EXPECT_EQ(DlnaPid(), pid);
  // In another order: the record is rewritten and the daemon restarted.
  ASSERT_EQ(Send("POST", "/tvl/fs/dlna/enable", json{{"ufis", {b, a}}}.dump()).code, "A00200");
  // The list is kept in the order sent; it is not sorted and not treated as a set.
  EXPECT_EQ(Info("dlna")["ext"]["ufis"], json::array({b, a}));
  const std::string again = DlnaPid();
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, pid);
  const std::string conf = testing::FileText((root_ / "etc/minidlna.conf").string());
  // The daemon's configuration follows the same order, so b's line comes before a's.
  EXPECT_LT(conf.find("media_dir=" + (root_ / "home/ann/main/syspool/b").string()),
            conf.find("media_dir=" + (root_ / "home/ann/main/syspool/a").string()))
      << conf;
  ASSERT_EQ(Send("POST", "/tvl/fs/dlna/disable").code, "A00200");
  EXPECT_EQ(Info("dlna"), nullptr);
  EXPECT_EQ(Send("GET", "/tvl/fs/share/status?type=dlna").data, false);
}

// Here the caller picks names, passwords and settings, which the per-type routes choose
// themselves.
TEST_F(LanSharesProgramTest, VirtualUsersByNameAndTheirChecks) {
  const std::string docs = "/ufi/pool-raw/syspool/docs";
  // The body is passed as raw text, so that broken JSON can be sent too.
  auto create = [&](const std::string& query, const std::string& body) {
    return Send("POST", "/tvl/fs/share/vuser/create?" + query, body);
  };
  // The NFS rows vary the request that succeeds further down with mountPoint "/EXP1/docs", each
  // spoiling one part. The DLNA and Samba rows show that UFIs and namespaces inside the body are
  // checked as strictly as the one in the query.
  struct Case {
    std::string name, query, body;
  } refused[] = {
      {"a body that is not JSON", "type=nfs&vUsername=EXP1&vPassword=EXP1&ufi=" + docs, "{mountPoint"},
      {"a folder that does not parse", "type=nfs&vUsername=EXP1&vPassword=EXP1&ufi=docs", R"({"mountPoint":"/E/docs"})"},
      {"a folder of another pool", "type=nfs&vUsername=EXP1&vPassword=EXP1&ufi=/ufi/pool-raw/otherpool/docs",
       R"({"mountPoint":"/E/docs"})"},
      {"an export path that is not clean", "type=nfs&vUsername=EXP1&vPassword=EXP1&ufi=" + docs,
       R"({"mountPoint":"/E/../docs"})"},
      {"an export path with a quote", "type=nfs&vUsername=EXP1&vPassword=EXP1&ufi=" + docs,
       R"({"mountPoint":"/E/do'cs"})"},
      {"a relative export path", "type=nfs&vUsername=EXP1&vPassword=EXP1&ufi=" + docs, R"({"mountPoint":"E/docs"})"},
      {"no export path", "type=nfs&vUsername=EXP1&vPassword=EXP1&ufi=" + docs, "{}"},
      {"a media folder of another pool", "type=dlna&vUsername=d1&vPassword=d1&ufi=" + std::string(kSpace),
       R"({"ufis":["/ufi/pool-raw/otherpool/a"]})"},
      {"a media folder that does not parse", "type=dlna&vUsername=d1&vPassword=d1&ufi=" + std::string(kSpace),
       R"({"ufis":["a"]})"},
      {"a Samba folder outside the space", "type=samba&vUsername=s1&vPassword=p&ufi=" + std::string(kSpace),
       R"({"sambaShareUFIs":[{"ufi":"/ufi/pool-raw/otherpool/x","sambaName":"X","enabled":true}]})"},
      {"the private space from the personal one", "type=samba&vUsername=s1&vPassword=p&ufi=" + std::string(kSpace),
       R"({"shareNamespaces":[{"namespace":"private","sambaName":"P","enabled":true}]})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = create(c.query, c.body);
    EXPECT_EQ(r.code, "A00400") << r.body;
    EXPECT_EQ(r.msg, "Parameter error");
  }
  // Nothing was stored. This route answers an empty array where the info route answers null.
  EXPECT_EQ(Send("GET", "/tvl/fs/share/vuser/list?type=nfs").data, json::array());

  // A Samba login's entries become the caller's.
  auto r = create("type=samba&vUsername=s1&vPassword=pw&enable=false&ufi=" + std::string(kSpace),
                  R"({"sambaShareUFIs":[{"username":"bob","ufi":")" + docs + R"(","sambaName":"Docs","enabled":true}]})");
  ASSERT_EQ(r.code, "A00200") << r.body;
  // enable=false is honoured, so the login is stored but switched off.
  EXPECT_EQ(r.data["enabled"], false);
  // The body said "bob". The owner is taken from the request's caller, so nobody can share in
  // another's name this way.
  EXPECT_EQ(r.data["ext"]["sambaShareUFIs"][0]["username"], "ann");
  // An export by name, then disabled, enabled and deleted by name.
  r = create("type=nfs&vUsername=EXP1&vPassword=EXP1&enable=no&ufi=" + docs, R"({"mountPoint":"/EXP1/docs"})");
  ASSERT_EQ(r.code, "A00200") << r.body;
  EXPECT_EQ(r.data["enabled"], true) << "an unreadable switch counts as on";
  EXPECT_EQ(r.data["ext"], json::parse(R"({"mountPoint":"/EXP1/docs"})"));
  EXPECT_EQ(Send("GET", "/tvl/fs/share/status?type=nfs").data, true);
  ASSERT_EQ(Send("POST", "/tvl/fs/share/vuser/disable?type=nfs&vUsername=EXP1").code, "A00200");
  // A disabled user leaves the list but not the store, and so the next call can enable it by name
  // without sending its settings again.
  EXPECT_EQ(Send("GET", "/tvl/fs/share/vuser/list?type=nfs").data, json::array());
  ASSERT_EQ(Send("POST", "/tvl/fs/share/vuser/enable?type=nfs&vUsername=EXP1").code, "A00200");
  EXPECT_EQ(Send("GET", "/tvl/fs/share/vuser/list?type=nfs").data.size(), 1u);
  // The administrator runs the whole daemon.
  ASSERT_EQ(Send("POST", "/tvl/fs/share/stop?type=nfs").code, "A00200");
  // Stopping ends the daemon while EXP1 stays enabled.
  EXPECT_EQ(Send("GET", "/tvl/fs/share/status?type=nfs").data, false);
  ASSERT_EQ(Send("POST", "/tvl/fs/share/start?type=nfs").code, "A00200");
  ASSERT_EQ(Send("POST", "/tvl/fs/share/restart?type=nfs").code, "A00200");
  EXPECT_EQ(Send("GET", "/tvl/fs/share/status?type=nfs").data, true);
  r = Send("POST", "/tvl/fs/share/start?type=webdav");
  // The type is refused as such, with one untranslated message.
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "unsupported");
  for (const char* lang : {"en-US", "zh-CN"}) {
    // EXP2 was never created, so the lookup by name fails.
    r = Send("POST", "/tvl/fs/share/vuser/delete?type=nfs&vUsername=EXP2", "", "", lang);
    EXPECT_EQ(r.msg, std::string(lang) == "en-US" ? "Shared user does not exist" : "共享用户不存在") << r.body;
  }
  ASSERT_EQ(Send("POST", "/tvl/fs/share/vuser/delete?type=nfs&vUsername=EXP1").code, "A00200");
  // s1 was created switched off, and deleting it by name still works.
  ASSERT_EQ(Send("POST", "/tvl/fs/share/vuser/delete?type=samba&vUsername=s1").code, "A00200");
  EXPECT_EQ(Send("GET", "/tvl/fs/share/vuser/list?type=nfs").data, json::array());
}

class LanSharesNotAdminProgramTest : public LanSharesProgramTest {
 protected:
  void SetUp() override {
    // Set before the base set-up, which starts everything with this administrator; ann is then an
    // ordinary user.
    admin_user_ = "root2";
    LanSharesProgramTest::SetUp();
  }
};

// Two separate rules are checked: running a daemon needs the administrator, while changing shares
// of the group space needs the write right on it.
TEST_F(LanSharesNotAdminProgramTest, OnlyTheAdministratorRunsADaemonAndTheGroupSpaceNeedsItsRights) {
  for (const char* op : {"start", "stop", "restart"}) {
    auto r = Send("POST", std::string("/tvl/fs/share/") + op + "?type=ftp");
    EXPECT_EQ(r.code, "A00500") << op << r.body;
    EXPECT_EQ(r.msg, "Not an administrator user");
  }
  // Reading the status stays open to everyone logged in.
  EXPECT_EQ(Send("GET", "/tvl/fs/share/status?type=ftp").code, "A00200");
  // The per-type routes of the caller's own space are the caller's.
  const std::string films = Folder("films");
  ASSERT_EQ(Send("POST", "/tvl/fs/ftp/enable?ufi=" + films).code, "A00200");
  ASSERT_EQ(Info("ftp").size(), 1u);
  ASSERT_EQ(Send("POST", "/tvl/fs/ftp/disable?ufi=" + films).code, "A00200");

  const std::string media = Folder("media", "", "", "home/group/common/syspool");
  const std::string dlna = json{{"ufis", {media}}}.dump();
  // `changes` marks the routes that need the write right, seven of the ten. No virtual user "x"
  // exists, so a refusal with A00403 also shows that the right is checked before the name is
  // looked up.
  struct Route {
    std::string method, path, body;
    bool changes;
  } routes[] = {
      {"POST", "/tvl/fs/dlna/enable", dlna, true},
      {"POST", "/tvl/fs/dlna/disable", "", true},
      {"POST", "/tvl/fs/share/vuser/create?type=dlna&vUsername=x&vPassword=x&ufi=" + std::string(kSpace), dlna, true},
      {"POST", "/tvl/fs/share/vuser/delete?type=dlna&vUsername=x", "", true},
      {"POST", "/tvl/fs/share/vuser/enable?type=dlna&vUsername=x", "", true},
      {"POST", "/tvl/fs/share/vuser/disable?type=dlna&vUsername=x", "", true},
      {"POST", "/tvl/fs/ftp/enable?ufi=" + std::string(kSpace), "", true},
      {"GET", "/tvl/fs/share/vuser/list?type=dlna", "", false},
      {"POST", "/tvl/fs/dlna/info", "", false},
      {"POST", "/tvl/fs/ftp/info", "", false},
  };
  // ann may only read: the changing routes are refused; bob has no right: all are.
  for (auto [perm, user] : {std::pair{1, "ann"}, {0, "bob"}}) {
    // Both answers are replaced in each round, so the right and the caller always change together.
    os_.Set("/os/fs/group/space/perm", Envelope("A00200", perm));
    const std::string token = std::string("tok-") + user;
    os_.Set("/os/user/token/validate",
            Envelope("A00200", {{"username", user}, {"token", token}, {"expireAt", 4102444800000}}));
    for (const auto& r : routes) {
      SCOPED_TRACE(r.path + " perm " + std::to_string(perm));
      auto got = Send(r.method, r.path, r.body, "common", "en-US", token);
      // With perm 1 the seven changing routes are refused; with perm 0 all ten are.
      if (r.changes || perm == 0) {
        EXPECT_EQ(got.code, "A00403") << got.body;
      } else {
        // Only the missing-right code is ruled out, since a readable route may still refuse for
        // its own reason: ftp/info answers A00500 in the group space.
        EXPECT_NE(got.code, "A00403") << got.body;
      }
    }
  }
}

}  // namespace
}  // namespace tvl::core::sharefs
