// The LAN share routes through the real tarvellecore program as the run script starts
// it, in normal mode on a real PostgreSQL: the login check, the administrator and the
// group-space rights come from the OS stand-in ("ann", token "tok", one pool "Data");
// the virtual users become accounts, daemons' files and daemons in the sandbox root
// and its namespaces. This machine's accounts stay as they were; the root's daemons
// and namespace go with each case.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "core/modules/tvlcore/cmd/sharefs/tests/envelope_reply.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_program_fixture.h"

namespace tvl::core::sharefs::testing {

using json = nlohmann::json;
using stratafs::testing::Envelope;

inline std::string FileText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return in ? s.str() : "<none>";
}

inline std::string MachineAccounts() {
  std::string all;
  for (const char* p : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/samba/smb.conf"}) all += FileText(p) + "\n--\n";
  return all;
}

// The pool list of the OS service: the first "syspool", then "pool2", "pool3", ….
inline json Pools(std::initializer_list<const char*> labels) {
  json out = json::array();
  int i = 0;
  for (const char* l : labels) out.push_back({{"poolName", i++ == 0 ? "syspool" : "pool" + std::to_string(i)}, {"poolLabel", l}});
  return out;
}

class ShareProgramTest : public stratafs::PgProgramTest {
 protected:
  void SetUp() override {
    accounts_ = MachineAccounts();
    ASSERT_NO_FATAL_FAILURE(PgProgramTest::SetUp());
    os_.Set("/os/user/search/user", Envelope("A00200", {{"username", admin_user_}, {"admin", true}}));
    os_.Set("/os/disk/pool/list", Envelope("A00200", Pools({"Data"})));
    os_.Set("/os/fs/group/space/perm", Envelope("A00200", 7));
    os_.Set("/os/user/space/pincode/validate", Envelope("A00200", {{"ifExist", true}, {"ifPass", true}}));
  }
  void TearDown() override {
    core_.Stop();
    // The daemons and the namespace of the root go with the test, before the root.
    auto c = sutils::WithTimeout(sutils::Cmd("simctl", {"stop-all"}), std::chrono::seconds(120));
    c.env = RootEnv();
    EXPECT_TRUE(sutils::RunCmd(c));
    PgProgramTest::TearDown();
    EXPECT_EQ(MachineAccounts(), accounts_) << "this machine's accounts or Samba file changed";
  }

  // This process's environment with the root's TARVELLE_ROOT.
  std::vector<std::string> RootEnv() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TARVELLE_ROOT=")) env.emplace_back(*e);
    env.push_back("TARVELLE_ROOT=" + root_.string());
    return env;
  }

  using Reply = EnvelopeReply;
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& ns = "", const std::string& lang = "en-US", const std::string& token = "tok") {
    web::ClientRequest req;
    req.method = method;
    req.url = core_.Url(target);
    req.headers.Set("Accept-Language", lang);
    req.headers.Set("x-token", token);
    req.headers.Set("x-device-id", "dev1");
    if (!ns.empty()) req.headers.Set("x-namespace", ns);
    if (ns == "common") req.headers.Set("x-group-name", "group");
    if (method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.body = body.empty() ? "{}" : body;
    }
    web::Client client;
    return Exchange(client, std::move(req));
  }
  std::string Etc(const std::string& name) { return FileText((root_ / "etc/samba" / name).string()); }

  std::string admin_user_ = "ann";
  std::string accounts_;
};

}  // namespace tvl::core::sharefs::testing
