// The container handler against the real containerd (started through the systemctl
// stand-in under a temporary root), the nerdctl stand-in, a local docker-registry
// behind a gate that can hold layer downloads, and the real push hub.
#include "os/internal/osservice/docker/containerd_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/docker/image_ref.h"
#include "os/internal/osservice/docker/testing/appliance.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::docker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using osentity::UserGroupNamespace;

// The system pool's record as the storage service reports it: a fixed state, or
// (live) the state that `zpool status` of the stand-in gives.
class PoolDouble : public fakes::FakeStorage {
 public:
  PoolDouble() : FakeStorage("storage", std::make_shared<fakes::Journal>()) {}
  enum class Kind { kOnline, kFaulted, kMissing, kNoVdevs, kLive };
  // Atomic, so a test may change the kind while another thread is asking for the pool; a handler
  // that holds this double meets the new value at its next GetStoragePool call.
  std::atomic<Kind> kind{Kind::kOnline};
  // Builds the record afresh at each call. A name other than "syspool", or the kind kMissing,
  // gives an error. Otherwise the record describes a ZFS mirror of two disks, and the kind alters
  // one thing about it: kNoVdevs leaves the mirror out, kFaulted changes the state text, and kLive
  // hands the record to the `zpool status` reader.
  Result<osentity::StoragePoolDO> GetStoragePool(bool refresh, const std::string& name) override {
    if (name != "syspool" || kind == Kind::kMissing) return Err("no pool " + name);
    osentity::StoragePoolDO p;
    p.PoolName = name;
    p.FS = "zfs";
    if (kind != Kind::kNoVdevs) {
      osentity::VDevV1 group;
      group.VdevClass = "normal";
      group.VdevType = "mirror";
      group.VdevName = "mirror-0";
      for (const char* d : {"ata-TVL_HD4000-S_TVLS00001", "ata-TVL_HD4000-S_TVLS00002"}) {
        osentity::VDevV1 leaf;
        leaf.VdevClass = "normal";
        leaf.VdevType = "disk";
        leaf.VdevName = d;
        group.Vdevs.push_back(leaf);
      }
      p.Vdevs = {group};
    }
    // kNoVdevs reports "ONLINE" too, so there the empty vdev list is the one sign that the pool
    // cannot be used. kLive starts from "ONLINE" as well and keeps it when refresh is false.
    p.State = kind == Kind::kFaulted ? "FAULTED" : "ONLINE";
    // The status is dropped, so a failed query does not fail the lookup: the caller gets the
    // record in whatever state the call left it.
    if (kind == Kind::kLive && refresh) (void)zfsutils::FillZPoolStatus(&p);
    return p;
  }
};

// One appliance root for the whole test program: registry behind the gate, containerd,
// hub; Docker Hub's name points at the gate.
class Appliance : public testing::DockerAppliance {
 public:
  Appliance()
      : DockerAppliance({.prefix = "tvl-docker",
                         .registry = testing::DockerApplianceOptions::Registry::kGated,
                         // one held image a test, each with a layer of its own (content is
                         // shared between namespaces, so a layer pulled once is never
                         // downloaded again)
                         .images = {{"busybox", {}},
                                    {"slow-limit", {"--layers", "1", "--pad", "4096"}},
                                    {"slow-parallel", {"--layers", "1", "--pad", "4096"}},
                                    {"slow-cancel", {"--layers", "1", "--pad", "4096"}}}}) {
    // Skipped when the appliance did not come up; SetUp then fails with a message that names the
    // root.
    if (!ready) return;
    fs::create_directories(sutils::RootPath("/etc/containerd/certs.d/docker.io"));
    // The server and the host entry both name the gate, so containerd has no other address to try
    // for a docker.io image: "busybox" comes from the local registry.
    std::ofstream(sutils::RootPath("/etc/containerd/certs.d/docker.io/hosts.toml"))
        << "server = \"" << gate << "\"\n[host.\"" << gate << "\"]\n  capabilities = [\"pull\", \"resolve\"]\n";
  }
};

// One appliance serves the whole suite, while the pool double and the handler are new for each
// test. Images stay in the runtime after the test that pulled them, so a test that expects an
// image to be missing needs a namespace or an image that no earlier test used.
class DockerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new Appliance(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(app_->ready) << "the test appliance did not come up under " << app_->root;
    pool_ = std::make_shared<PoolDouble>();
    h_ = app_->Handler(pool_);
    ASSERT_TRUE(h_->Init());
    ASSERT_TRUE(h_->CheckEnabled());
    // While this file exists, the layers of the slow-* images are held back; a busybox pull
    // finishes all the same. It is written anew before each test because some tests remove it.
    std::ofstream(app_->hold) << "";
  }
  // h_ is null when SetUp stopped at its first check: a failed ASSERT leaves SetUp, but TearDown
  // still runs.
  void TearDown() override {
    if (h_) (void)h_->Destroy();
  }

  // The pull notices a client gets until (and with) the first final one.
  static std::vector<nlohmann::json> PullNotices(testing::HubClient& c) {
    std::vector<nlohmann::json> got;
    for (;;) {
      // The 30 s are the limit for one notice, not for the whole pull, so a long pull passes as
      // long as progress keeps coming.
      auto m = c.Recv(30s);
      if (!m) {
        ADD_FAILURE() << "no final pull notice";
        return got;
      }
      auto j = nlohmann::json::parse(*m);
      got.push_back(j);
      auto code = j["payload"]["response"]["code"];
      // "A00102" marks progress and another code is final. For the codes A00102, A00102, A00200
      // the result has three entries, the last being the outcome. After a timeout the last entry
      // can be a progress notice, with the failure already recorded.
      if (code != "A00102") return got;
    }
  }
  // True when the client got nothing before a sentinel sent to every connection.
  static bool NothingFor(testing::HubClient& c) {
    // The sentinel is a message that is sure to come, so silence can be shown without waiting out
    // a time limit: a notice queued ahead of it would be read first and has no "sentinel" key.
    auto all = app_->hub->hub->GetAllConns();
    all->WsSendMsg({{"sentinel", true}});
    auto m = c.Recv(10s);
    return m && nlohmann::json::parse(*m).contains("sentinel");
  }
  // Asks every 25 ms, up to 400 times, so it gives up after about 10 s. The key is the namespace,
  // "-" and the full reference, e.g. "alice-main-docker.io/library/slow-parallel:latest", not the
  // short name typed for the pull.
  bool WaitPulling(const std::string& key) {
    for (int i = 0; i < 400; ++i) {
      if (h_->Pulling(key)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  static Appliance* app_;
  // Shared with the handler, so a test can change the pool's kind behind a handler that is already
  // running.
  std::shared_ptr<PoolDouble> pool_;
  std::unique_ptr<ContainerdHandler> h_;
};
Appliance* DockerTest::app_ = nullptr;

// The i18n key (else the text) of a failed call; "ok" when it succeeded.
template <class R>
std::string ErrKey(const R& r) {
  if (r.has_value()) return "ok";
  // The fallback lets tests compare errors without a key, such as "the image not pulling" from
  // CancelPullImage, in the same way as those with one.
  return r.error().i18n_key.empty() ? r.error().Text() : r.error().i18n_key;
}

TEST_F(DockerTest, ReadinessFollowsTheSystemPoolAndEveryGuardedOperationAnswersNotReady) {
  using K = PoolDouble::Kind;
  // The pool's state comes from the stand-in `zpool`; each step changes the disks.
  const std::string disk = "/dev/disk/by-id/ata-TVL_HD4000-S_TVLS0000";
  struct Case {
    const char* name;
    K kind;
    std::vector<std::string> change;  // a stand-in command run first
    bool ready;
  };
  const Case cases[] = {
      {"online", K::kLive, {"zpool", "create", "-f", "syspool", "mirror", disk + "1", disk + "2"}, true},
      {"degraded: one disk pulled", K::kLive, {"simctl", "disk", "remove", "--slot", "2"}, true},
      {"suspended: both disks pulled", K::kLive, {"simctl", "disk", "remove", "--slot", "1"}, false},
      {"exported", K::kLive, {"zpool", "export", "-f", "syspool"}, false},
      {"faulted", K::kFaulted, {}, false},
      {"missing", K::kMissing, {}, false},
      {"without vdevs", K::kNoVdevs, {}, false},
  };
  const OpContext ctx = GetNamespaceContext("alice-main");
  using Op = std::function<Status(ContainerdHandler&)>;
  // The operations return different types, so the wrappers turn them into a plain Status that one
  // loop can check. LoadImage gets the archive that other tests load with success, so its refusal
  // comes from the readiness check and not from a bad path.
  const std::vector<std::pair<const char*, Op>> guarded = {
      {"CheckEnabled", [](ContainerdHandler& h) { return h.CheckEnabled(); }},
      {"GetImageList", [&](ContainerdHandler& h) -> Status {
         if (auto r = h.GetImageList(ctx, {}); !r) return Err(r.error());
         return Ok();
       }},
      {"GetImage", [&](ContainerdHandler& h) -> Status {
         if (auto r = h.GetImage(ctx, "busybox", ""); !r) return Err(r.error());
         return Ok();
       }},
      {"PullImage", [&](ContainerdHandler& h) { return h.PullImage(ctx, "r", "busybox", ""); }},
      {"CancelPullImage", [&](ContainerdHandler& h) { return h.CancelPullImage(ctx, "busybox", ""); }},
      {"RemoveImage", [&](ContainerdHandler& h) { return h.RemoveImage(ctx, "busybox", "latest"); }},
      {"LoadImage", [&](ContainerdHandler& h) { return h.LoadImage(ctx, app_->root + "/busybox.tar"); }},
      {"RemoveNamespace", [](ContainerdHandler& h) { return h.RemoveNamespace("alice-main"); }},
      {"ResetDocker", [](ContainerdHandler& h) { return h.ResetDocker(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) {
      // Copied because the program name is taken off the front: {"zpool", "export", "-f",
      // "syspool"} becomes the program `zpool` with the three arguments that are left.
      auto args = c.change;
      auto prog = args.front();
      args.erase(args.begin());
      ASSERT_TRUE(sutils::RunCmd(sutils::Cmd(prog, args)));
    }
    // A new double and a new handler for each row, so Init judges this row's pool and nothing
    // carries over from the row before.
    auto pool = std::make_shared<PoolDouble>();
    pool->kind = c.kind;
    auto h = app_->Handler(pool);
    ASSERT_TRUE(h->Init());  // never an error for the pool's sake
    EXPECT_EQ(h->CheckEnabled().has_value(), c.ready);
    // Ready rows stop here, since the operations would really run: ResetDocker, for one, would
    // stop the containerd that the whole suite shares.
    if (c.ready) continue;
    for (const auto& [op, fn] : guarded) {
      auto st = fn(*h);
      ASSERT_FALSE(st.has_value()) << op;
      EXPECT_EQ(st.error().i18n_key, "error.docker.service_not_ready") << op;
      EXPECT_EQ(st.error().ReplyCode(), "A00500") << op;
    }
  }
  // nothing reached the runtime: the namespace got no image
  auto list = h_->GetImageList(ctx, {});
  // h_ has its own double, which still reports kOnline, so it may ask the runtime. An empty list
  // also needs alice-main to be unused so far; the pull test below stores busybox there.
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(DockerTest, ReloadAfterThePoolWentAwayLeavesTheHandlerNotReady) {
  pool_->kind = PoolDouble::Kind::kMissing;
  // SetUp gave this same double to the handler, so Reload meets the missing pool. The second
  // Reload shows that "not ready" is no final state: the same handler recovers once the pool is
  // back.
  h_->Reload();
  auto st = h_->CheckEnabled();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().i18n_key, "error.docker.service_not_ready");
  pool_->kind = PoolDouble::Kind::kOnline;
  h_->Reload();
  EXPECT_TRUE(h_->CheckEnabled());
}

TEST_F(DockerTest, AFailedContainerdStartLeavesTheHandlerNotReady) {
  ContainerdDeps d;
  d.socket = app_->root + "/no-such.sock";  // the unit starts, the socket never answers
  // Keeps the wait for a socket that does not answer down to 1 s.
  d.connect_limit = 1s;
  auto h = app_->Handler(pool_, d);
  auto st = h->Init();
  // A missing or faulted pool is no error for Init, but a daemon that cannot be reached makes Init
  // itself fail.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ErrKey(h->CheckEnabled()), "error.docker.service_not_ready");
}

TEST_F(DockerTest, NerdctlCommandPastItsLimitIsKilledAndFails) {
  ContainerdDeps d;
  // SetUp's hold file keeps the layer of slow-limit from arriving, so the pull below is sure to be
  // still running when the 500 ms are over.
  d.nerdctl_limit = 500ms;
  auto h = app_->Handler(pool_, d);
  ASSERT_TRUE(h->Init());
  auto t0 = std::chrono::steady_clock::now();
  auto r = h->callNerdctlCmd(GetNamespaceContext("carol-main"), {"--namespace=carol-main", "pull", "slow-limit"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().Text(), "signal: killed");
  // The bound is loose to allow for a slow machine; it shows that the call came back through its
  // limit and did not wait for the held download.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // A pull killed halfway must not leave an image record behind in carol-main.
  EXPECT_EQ(ErrKey(h->GetImage(GetNamespaceContext("carol-main"), "slow-limit", "")), "error.docker.image_not_exist");
}

TEST_F(DockerTest, PullPushesProgressInOrderThenSuccessToTheSpaceOnly) {
  auto alice = app_->hub->Join("alice", "alice", "main", "d1");
  auto bob = app_->hub->Join("bob", "bob", "main", "d2");
  ASSERT_TRUE(alice && bob);
  const OpContext ctx = GetNamespaceContext("alice-main");
  // PullImage returns when the pull is over; the notices sent meanwhile wait in alice's connection
  // and are read afterwards.
  ASSERT_TRUE(h_->PullImage(ctx, "req-1", "busybox", ""));
  auto got = PullNotices(*alice);
  ASSERT_GE(got.size(), 2u);  // at least one chunk of progress, then the end
  std::string progress;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& n = got[i];
    EXPECT_EQ(n["eventName"], "server_business_operation");
    EXPECT_EQ(n["payload"]["method"], "docker.PullImage");
    EXPECT_EQ(n["payload"]["requestId"], "req-1");
    const auto& resp = n["payload"]["response"];
    EXPECT_EQ(resp["data"]["imageName"], "busybox");
    // The notices repeat the name and tag as the caller gave them: the tag stays "" although the
    // pull itself uses "latest".
    EXPECT_EQ(resp["data"]["tagName"], "");
    if (i + 1 < got.size()) {
      EXPECT_EQ(resp["code"], "A00102");
      EXPECT_EQ(resp["msg"], "");
      EXPECT_LE(resp["data"]["progress"].get<std::string>().size(), 4096u);
      // The image name may be split between two notices, so the pieces are joined before the
      // search below.
      progress += resp["data"]["progress"].get<std::string>();
    } else {
      EXPECT_EQ(resp["code"], "A00200");
      EXPECT_EQ(resp["msg"], "ok");
      EXPECT_EQ(resp["data"]["progress"], "Successfully pulled docker.io/library/busybox:latest image");
    }
  }
  EXPECT_NE(progress.find("docker.io/library/busybox:latest"), std::string::npos) << progress;
  EXPECT_TRUE(NothingFor(*bob));

  auto img = h_->GetImage(ctx, "busybox", "");
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->ImageName, "busybox");
  EXPECT_EQ(img->TagName, "latest");
  EXPECT_GT(img->Size, 500000);  // busybox alone is bigger
  EXPECT_GT(img->CreatedAt, 0);
  auto list = h_->GetImageList(ctx, {});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  // The list entry and GetImage's answer are compared as JSON text, so they must agree in every
  // field that is written out.
  EXPECT_EQ(jsonrec::ToJson((*list)[0]).dump(), jsonrec::ToJson(*img).dump());
  // another space sees none of it
  EXPECT_TRUE(h_->GetImageList(GetNamespaceContext("bob-main"), {})->empty());

  // present: no pull, no notice
  ASSERT_TRUE(h_->PullImage(ctx, "req-2", "busybox", "latest"));
  EXPECT_TRUE(NothingFor(*alice));
}

TEST_F(DockerTest, SecondPullOfTheSameImageIsRefusedWhileAnotherSpacePullsInParallel) {
  const OpContext a = GetNamespaceContext("alice-main"), b = GetNamespaceContext("alice-private");
  // Runs on a thread of its own, because PullImage blocks while the layer is held.
  auto first = std::async(std::launch::async, [&] { return h_->PullImage(a, "", "slow-parallel", ""); });
  ASSERT_TRUE(WaitPulling("alice-main-docker.io/library/slow-parallel:latest"));
  // One call leaves the tag empty and the other gives "latest"; both become
  // docker.io/library/slow-parallel:latest, so they share one key and the second is refused.
  auto again = h_->PullImage(a, "", "slow-parallel", "latest");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().i18n_key, "error.docker.image_pulling");
  EXPECT_EQ(again.error().ReplyCode(), "A00500");
  // The namespace is part of the key, so the same image in alice-private counts as a different
  // pull.
  auto other = std::async(std::launch::async, [&] { return h_->PullImage(b, "", "slow-parallel", ""); });
  // Both pulls must be registered before the hold is lifted, or the first could finish early and
  // the two would not run side by side.
  ASSERT_TRUE(WaitPulling("alice-private-docker.io/library/slow-parallel:latest"));
  fs::remove(app_->hold);  // both layer downloads go on now
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(h_->GetImage(a, "slow-parallel", ""));
  EXPECT_TRUE(h_->GetImage(b, "slow-parallel", ""));
  // A finished pull gives its key back; otherwise later pulls of the image would be refused as
  // still running.
  EXPECT_FALSE(h_->Pulling("alice-main-docker.io/library/slow-parallel:latest"));
}

TEST_F(DockerTest, CancelledPullEndsWithItsFailureNoticeAndLeavesNoImage) {
  auto bob = app_->hub->Join("bob", "bob", "main", "d2");
  ASSERT_TRUE(bob);
  const OpContext ctx = GetNamespaceContext("bob-main");
  auto pull = std::async(std::launch::async, [&] { return h_->PullImage(ctx, "req-9", "slow-cancel", ""); });
  auto m = bob->Recv(30s);  // the pull runs: its first progress arrived
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(nlohmann::json::parse(*m)["payload"]["response"]["code"], "A00102");
  ASSERT_TRUE(h_->CancelPullImage(ctx, "slow-cancel", ""));
  // The cancelled call itself returns an error too, besides the failure notice that goes to the
  // client.
  auto st = pull.get();
  ASSERT_FALSE(st.has_value());
  auto rest = PullNotices(*bob);
  // One progress notice was already taken above, so the final one may be the sole entry here.
  ASSERT_FALSE(rest.empty());
  const auto& last = rest.back()["payload"]["response"];
  EXPECT_EQ(last["code"], "A00500");
  EXPECT_TRUE(last["data"]["progress"].get<std::string>().starts_with("Pull image error: ")) << last;
  EXPECT_EQ(rest.back()["payload"]["requestId"], "req-9");
  EXPECT_EQ(ErrKey(h_->GetImage(ctx, "slow-cancel", "")), "error.docker.image_not_exist");
  // This error has no i18n key, so ErrKey gives its plain text.
  EXPECT_EQ(ErrKey(h_->CancelPullImage(ctx, "slow-cancel", "")), "the image not pulling");
  // the key is free again: the next pull runs to its end
  fs::remove(app_->hold);
  // The call blocks until the pull is over, so the hold has to be lifted before it.
  EXPECT_TRUE(h_->PullImage(ctx, "", "slow-cancel", ""));
}

TEST_F(DockerTest, ContainerOfAMissingImageIsCreatedAfterTheBackgroundPull) {
  const OpContext ctx = GetNamespaceContext("frank-main");
  CreateContainerParams p;
  p.Params.Name = "pulled";
  p.Params.ImageName = "busybox";
  p.Params.TagName = "latest";
  // The answer is an empty id and an error, yet the request is not lost: the handler goes on with
  // the pull and then creates the container from the same parameters.
  auto [id, st] = h_->CreateContainer(ctx, p);
  EXPECT_EQ(id, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().i18n_key, "error.docker.image_pulling");
  EXPECT_EQ(st.error().code, "A00500");
  std::vector<ContainerInfo> list;
  // The list is asked every 100 ms for up to 30 s; a failed listing counts as an empty one and is
  // tried again.
  for (int i = 0; i < 300 && list.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    list = h_->GetContainerList(ctx, "all", "", false).value_or(std::vector<ContainerInfo>{});
  }
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "pulled");
  EXPECT_EQ(list[0].Status, "Created");
  EXPECT_TRUE(h_->GetImage(ctx, "busybox", "latest"));
  // present now: created at once
  p.Params.Name = "second";
  auto [id2, st2] = h_->CreateContainer(ctx, p);
  ASSERT_TRUE(st2.has_value()) << st2.error().Text();
  EXPECT_EQ(id2.size(), 64u);
  for (const auto& c : {list[0].ID, id2}) ASSERT_TRUE(h_->RemoveContainer(ctx, c));
}

TEST_F(DockerTest, ImagesAreLoadedAndRemovedOnlyWhenNoContainerUsesThem) {
  const OpContext ctx = GetNamespaceContext("carol-main");
  ASSERT_TRUE(h_->LoadImage(ctx, app_->root + "/busybox.tar"));
  ASSERT_TRUE(h_->GetImage(ctx, "busybox", "latest"));

  // bad and missing archives fail with nerdctl's own error text
  std::ofstream(app_->root + "/junk.tar") << "not an archive";
  for (const std::string& path : {app_->root + "/junk.tar", app_->root + "/missing.tar"}) {
    auto st = h_->LoadImage(ctx, path);
    ASSERT_FALSE(st.has_value()) << path;
    // "level=fatal" is part of what nerdctl prints, so finding it shows that the command's own
    // output was passed on and not just an exit status.
    EXPECT_NE(st.error().Text().find("level=fatal"), std::string::npos) << st.error().Text();
  }

  // Made with `ctr`, past the handler, so RemoveImage has to learn from the runtime who uses the
  // image. The container is not started: its record alone is enough to keep the image.
  ASSERT_TRUE(app_->Ctr("carol-main", {"containers", "create", "docker.io/library/busybox:latest", "c1"}));
  auto used = h_->RemoveImage(ctx, "busybox", "latest");
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().i18n_key, "error.docker.image_using");
  EXPECT_TRUE(h_->GetImage(ctx, "busybox", "latest"));

  ASSERT_TRUE(app_->Ctr("carol-main", {"containers", "rm", "c1"}));
  ASSERT_TRUE(h_->RemoveImage(ctx, "busybox", "latest"));
  EXPECT_EQ(ErrKey(h_->GetImage(ctx, "busybox", "latest")), "error.docker.image_not_exist");
  // Removing an image twice is an error, not a silent success.
  auto gone = h_->RemoveImage(ctx, "busybox", "latest");
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().find("No such image: busybox:latest"), std::string::npos) << gone.error().Text();
}

TEST_F(DockerTest, RemoveNamespaceEmptiesASpaceAndResetDockerEmptiesAllAndStops) {
  // Both spaces get an image and a container, so RemoveNamespace has two kinds of things to clear;
  // containerd refuses to delete a namespace that still holds something.
  for (const char* ns : {"dave-main", "default"}) {
    ASSERT_TRUE(h_->LoadImage(GetNamespaceContext(ns), app_->root + "/busybox.tar"));
    ASSERT_TRUE(app_->Ctr(ns, {"containers", "create", "docker.io/library/busybox:latest", "c-" + std::string(ns)}));
  }
  // Asks containerd through `ctr`, so the answer does not rest on the handler's own view. It needs
  // a running daemon.
  auto namespaces = [] {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("ctr", {"--address", sutils::RootPath(kContainerdSocket), "namespaces", "ls", "-q"}));
    return r.out;
  };
  ASSERT_TRUE(h_->RemoveNamespace("dave-main"));
  EXPECT_EQ(namespaces().find("dave-main"), std::string::npos);
  // "default" is emptied but kept
  ASSERT_TRUE(h_->RemoveNamespace("default"));
  EXPECT_TRUE(h_->GetImageList(GetNamespaceContext("default"), {})->empty());
  EXPECT_NE(namespaces().find("default"), std::string::npos);

  ASSERT_TRUE(h_->LoadImage(GetNamespaceContext("erin-private"), app_->root + "/busybox.tar"));
  ASSERT_TRUE(h_->ResetDocker());
  auto active = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "containerd"}));
  // The reset leaves the daemon stopped, so what is left of the spaces can be read only after
  // StartDockerService below.
  EXPECT_EQ(active.out, "inactive\n");
  // started again, nothing of any space is left
  auto started = h_->StartDockerService();
  ASSERT_TRUE(started) << started.error().Text();
  const std::string left = namespaces();
  EXPECT_EQ(left.find("erin-private"), std::string::npos) << left;
}

TEST_F(DockerTest, EachStartAfterAResetTalksToTheNewDaemon) {
  // The connection to the stopped daemon is kept (a reset does not forget it), so a
  // new connection must not ride that daemon's transport.
  for (int round = 0; round < 10; ++round) {
    // A round needs a running daemon to reset: the first gets it from SetUp, the later ones from
    // the round before.
    ASSERT_TRUE(h_->ResetDocker()) << round;
    auto st = h_->StartDockerService();
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().Text();
  }
}

}  // namespace
}  // namespace tvl::osservice::docker
