#include "common/sutils/testing/wait.h"
#include "os/internal/osservice/docker/testing/appliance.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/osentity/system_mode.h"
#include "common/sutils/fileio.h"
#include "common/sutils/testing/ports.h"
#include "os/internal/osservice/testing/online_pool.h"

namespace tvl::osservice::testing {
namespace {

bool PortAnswers(int port) {
  return sutils::RunCmd(sutils::WithTimeout(
                            sutils::Cmd("python3", {"-c", "import socket;socket.create_connection(('127.0.0.1'," +
                                                              std::to_string(port) + "),0.2)"}),
                            std::chrono::seconds(2)))
      .has_value();
}

}  // namespace

std::string Src(const std::string& rel) { return std::string(getenv("TARVELLE_SOURCE_DIR")) + "/" + rel; }

bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  return sutils::testing::WaitUntil(f, limit, std::chrono::milliseconds(50));
}

DockerAppliance::DockerAppliance(DockerApplianceOptions o) : reset_at_end_(o.reset_at_end) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  std::string t = (fs::temp_directory_path() / (o.prefix + "-XXXXXX")).string();
  root = mkdtemp(t.data());
  scoped_ = std::make_unique<sutils::ScopedRoot>(root);
  hold = root + "/hold";
  archive = root + "/busybox.tar";
  if (!sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("simctl", {"init"}), 60s))) return;

  int reg_port = 0;
  if (o.registry != DockerApplianceOptions::Registry::kNone) {
    reg_port = sutils::testing::FreeServerPort();
    fs::create_directories(root + "/registry");
    std::ofstream(root + "/registry/config.yml")
        << "version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: " << root
        << "/registry/data\nhttp:\n  addr: 127.0.0.1:" << reg_port << "\nlog:\n  level: error\n";
    registry_ = std::make_unique<Daemon>(sutils::Cmd("docker-registry", {"serve", root + "/registry/config.yml"}));
    if (!WaitFor([&] { return PortAnswers(reg_port); })) return;
    mirror = "http://127.0.0.1:" + std::to_string(reg_port);
  }
  if (o.registry == DockerApplianceOptions::Registry::kGated) {
    gate_ = std::make_unique<Daemon>(sutils::Cmd(
        "python3", {Src("os/internal/osservice/docker/tests/gate_registry.py"), "--upstream",
                    "127.0.0.1:" + std::to_string(reg_port), "--port-file", root + "/gate.port", "--hold", hold}));
    if (!WaitFor([&] { return fs::exists(root + "/gate.port"); })) return;
    int gate_port = 0;
    std::ifstream(root + "/gate.port") >> gate_port;
    if (gate_port == 0) return;
    gate = "http://127.0.0.1:" + std::to_string(gate_port);
  }

  if (!sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"start", "--system", "containerd"}), 20s))) {
    return;
  }
  for (const auto& img : o.images) {
    const std::string tar = root + "/" + img.name + ".tar";
    const std::string ref = "docker.io/library/" + img.name + ":latest";
    std::vector<std::string> args = {tar, ref};
    args.insert(args.end(), img.extra.begin(), img.extra.end());
    if (!sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(Src("platform/sim/mkimage"), args), 60s))) return;
    if (!registry_) continue;
    const std::string pushed = "127.0.0.1:" + std::to_string(reg_port) + "/library/" + img.name + ":latest";
    if (!WaitFor([&] { return Ctr("seed", {"images", "import", tar}).has_value(); }) ||
        !Ctr("seed", {"images", "tag", ref, pushed}) ||
        !WaitFor([&] { return Ctr("seed", {"images", "push", "--plain-http", pushed}).has_value(); }) ||
        !Ctr("seed", {"images", "rm", "--sync", ref, pushed})) {
      return;
    }
  }

  sqlite = std::make_shared<Sqlite3Handler>();
  if (!sqlite->Init()) return;
  users = std::make_shared<TokenUsers>(o.users);
  hub = std::make_unique<HubFixture>(root, users);
  if (hub->port == 0) return;
  notify = std::make_shared<NotifyHandler>(users, sqlite, hub->hub, [] { return osconst::kModeNormal; });
  ready = true;
}

DockerAppliance::~DockerAppliance() {
  if (ready && reset_at_end_) {
    docker::ContainerdDeps d;
    d.storage = std::make_shared<fakes::OnlinePool>();
    docker::ContainerdHandler h(std::move(d));
    if (h.Init()) (void)h.ResetDocker();
  }
  hub.reset();
  if (sqlite) (void)sqlite->Destroy();
  (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("simctl", {"stop-all"}), std::chrono::seconds(60)));
  gate_.reset();
  registry_.reset();
  scoped_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
Status DockerAppliance::Ctr(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> all = {"--address", sutils::RootPath(docker::kContainerdSocket), "--namespace", ns};
  all.insert(all.end(), args.begin(), args.end());
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("ctr", std::move(all)), std::chrono::seconds(60)));
}

std::string DockerAppliance::IdOf(const std::string& ns, const std::string& name) {
  auto r = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("ctr", {"--address", sutils::RootPath(docker::kContainerdSocket), "--namespace", ns, "containers", "ls",
                          "-q", "labels.\"nerdctl/name\"==" + name}),
      std::chrono::seconds(60)));
  return std::string(sutils::TrimSpace(r.out));
}

}  // namespace tvl::osservice::testing
