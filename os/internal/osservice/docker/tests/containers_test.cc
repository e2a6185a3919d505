// The pure rules of containers: creation arguments, status texts, the restart rule,
// list filters, cgroup v2 metrics and their rates, and the handler's manual clock.
#include "os/internal/osservice/docker/containers.h"

#include <gtest/gtest.h>

#include <set>

#include "github.com/containerd/cgroups/v2/stats/metrics.pb.h"
#include "os/internal/osservice/docker/clock.h"

namespace tvl::osservice::docker {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The smallest request the cases build on: only image and tag are set, so anything else in the
// resulting arguments comes from the case's own setter or is written for every request.
CreateContainerParams Base() {
  CreateContainerParams p;
  p.Params.ImageName = "busybox";
  p.Params.TagName = "latest";
  return p;
}

TEST(CreateArgs, EachOptionInItsPlace) {
  // The device cases ask this fixed set instead of the real file system, so their outcome does not
  // depend on which device files the test machine has.
  const std::set<std::string> present = {"/dev/null", "/dev/zero"};
  auto exists = [&](const std::string& p) { return present.contains(p); };
  // `set` edits a fresh Base() and `want` is the whole argument list, so a misplaced or surplus
  // argument fails a case as surely as a missing one.
  struct Case {
    const char* name;
    std::function<void(CreateContainerParams&)> set;
    Args want;
  };
  const Args head = {"create", "--namespace=alice-main"};
  // The customData label is expected even when the request sets nothing, with the text null, so
  // each full list has to account for it.
  const Args tail = {"--label", "customData=null", "busybox:latest"};
  // Puts a case's options between the fixed head and the closing part. An empty `end` means the
  // default tail; a case that touches the label, name, image or commands must therefore pass the
  // whole closing part itself, label and image included.
  auto with = [&](Args mid, Args end = {}) {
    Args a = head;
    a.insert(a.end(), mid.begin(), mid.end());
    if (end.empty()) end = tail;
    a.insert(a.end(), end.begin(), end.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](auto&) {}, with({})},
      {"interactive run mode", [](auto& p) { p.Params.RunMode = 2; }, with({"-it"})},
      {"other run modes", [](auto& p) { p.Params.RunMode = 1; }, with({})},
      {"rm", [](auto& p) { p.Params.Rm = true; }, with({"--rm"})},
      {"network", [](auto& p) { p.Params.Network = "lan"; }, with({"--network=lan"})},
      {"ports without host ip",
       [](auto& p) {
         p.Params.Ports = {{"10.0.0.1", 8080, 80, "tcp"}, {"", 5353, 53, "udp"}};
       },
       with({"-p", "8080:80/tcp", "-p", "5353:53/udp"})},
      {"mounts", [](auto& p) { p.Params.Mounts = {{"/srv/a", "/data"}}; }, with({"-v", "/srv/a:/data"})},
      {"cpus", [](auto& p) { p.Params.Cpus = "1.5"; }, with({"--cpus=1.5"})},
      {"memory limit in bytes", [](auto& p) { p.Params.MemoryLimit = 536870912; }, with({"--memory=536870912"})},
      {"envs", [](auto& p) { p.Params.Envs = {"A=1", "B=x y"}; }, with({"--env", "A=1", "--env", "B=x y"})},
      {"caps", [](auto& p) { p.Params.Caps = {"NET_ADMIN"}; }, with({"--cap-add=NET_ADMIN"})},
      {"devices: missing host path, no colon, two colons are left out",
       [](auto& p) {
         // Two of the five entries survive. /dev/missing is not in `present`, /dev/zero alone has
         // no container path, and /dev/zero:/a:/b has one colon too many; a bad entry is skipped
         // without failing the request or dropping the good ones after it.
         p.Params.Devices = {"/dev/null:/dev/null", "/dev/missing:/dev/x", "/dev/zero", "/dev/zero:/a:/b",
                             "/dev/zero:/dev/z"};
       },
       with({"--device=/dev/null:/dev/null", "--device=/dev/zero:/dev/z"})},
      {"entrypoints", [](auto& p) { p.Params.Entrypoints = {"/bin/sh"}; }, with({"--entrypoint=/bin/sh"})},
      {"security options", [](auto& p) { p.Params.SecurityOpts = {"seccomp=unconfined"}; },
       with({"--security-opt=seccomp=unconfined"})},
      {"user", [](auto& p) { p.Params.User = "root"; }, with({"--user=root"})},
      {"restart policy", [](auto& p) { p.Params.RestartPolicy = "on-failure:3"; }, with({"--restart=on-failure:3"})},
      {"custom data as compact JSON", [](auto& p) { p.CustomData = {{"app", "web"}, {"n", 1}}; },
       with({}, {"--label", "customData={\"app\":\"web\",\"n\":1}", "busybox:latest"})},
      {"name", [](auto& p) { p.Params.Name = "web"; },
       with({}, {"--label", "customData=null", "--name", "web", "busybox:latest"})},
      {"image and tag as typed", [](auto& p) { p.Params.ImageName = "127.0.0.1:5000/team/app"; p.Params.TagName = ""; },
       with({}, {"--label", "customData=null", "127.0.0.1:5000/team/app:"})},
      {"commands last, one argument each", [](auto& p) { p.Params.Commands = {"sh", "-c", "echo a b"}; },
       with({}, {"--label", "customData=null", "busybox:latest", "sh", "-c", "echo a b"})},
      {"everything in order",
       [](auto& p) {
         // Sets the options together, because the single-option cases cannot show their order
         // relative to each other. The image must follow all options and the commands must follow
         // the image, since nerdctl reads what comes after the image as the container's command.
         p.Params.RunMode = 2;
         p.Params.Rm = true;
         p.Params.Network = "n";
         p.Params.Ports = {{"", 1, 2, "tcp"}};
         p.Params.Mounts = {{"/s", "/d"}};
         p.Params.Cpus = "2";
         p.Params.MemoryLimit = 1;
         p.Params.Envs = {"E=1"};
         p.Params.Caps = {"SYS_TIME"};
         p.Params.Devices = {"/dev/null:/dev/n"};
         p.Params.Entrypoints = {"/e"};
         p.Params.SecurityOpts = {"no-new-privileges"};
         p.Params.User = "0";
         p.Params.RestartPolicy = "always";
         p.Params.Name = "x";
         p.Params.Commands = {"c"};
         p.CustomData = nlohmann::json::array({1});
       },
       with({"-it", "--rm", "--network=n", "-p", "1:2/tcp", "-v", "/s:/d", "--cpus=2", "--memory=1", "--env", "E=1",
             "--cap-add=SYS_TIME", "--device=/dev/null:/dev/n", "--entrypoint=/e",
             "--security-opt=no-new-privileges", "--user=0", "--restart=always"},
            {"--label", "customData=[1]", "--name", "x", "busybox:latest", "c"})},
  };
  for (const auto& c : cases) {
    // Each case starts from a new request, so no setting leaks from one row into the next.
    auto p = Base();
    c.set(p);
    EXPECT_EQ(BuildCreateArgs("alice-main", p, exists), c.want) << c.name;
  }
}

// Goes through the JSON parser, unlike the table above, which fills the struct directly: a request
// without the customData key must still end up with a null label.
TEST(CreateArgs, CustomDataAbsentFromTheRequestIsNull) {
  auto p = jsonrec::Parse<CreateContainerParams>(R"({"containerParams":{"imageName":"a","tagName":"1"}})");
  ASSERT_TRUE(p.has_value());
  auto args = BuildCreateArgs("default", *p, [](const std::string&) { return true; });
  // Only the presence of the label value is checked here; its position is pinned by the table in
  // EachOptionInItsPlace.
  EXPECT_NE(std::find(args.begin(), args.end(), "customData=null"), args.end());
}

// Exactly one line feed is removed, not all trailing white space: "abc\n\n" keeps its first line
// feed, and empty output stays empty.
TEST(CreateArgs, IdLosesOneTrailingLineFeed) {
  EXPECT_EQ(IdFromOutput("abc\n"), "abc");
  EXPECT_EQ(IdFromOutput("abc"), "abc");
  EXPECT_EQ(IdFromOutput("abc\n\n"), "abc\n");
  EXPECT_EQ(IdFromOutput(""), "");
}

// The durations sit on both sides of the band edges. Seconds and minutes are cut down, while hours
// are rounded first: 47h29min stays at 47 hours, but 47h30min rounds to 48 and so moves into the
// days band as 2 days. Larger units are cut down again, as 335 h / 24 = 13.96 gives 13 days. The
// years row at 26279h59min shows that years do not use the rounded hours, which would be 26280 and
// give 3 years.
TEST(Status, TimeSinceInEveryBand) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "Less than a second ago"},
      {999ms, "Less than a second ago"},
      {1s, "1 second ago"},
      {1999ms, "1 second ago"},
      {2s, "2 seconds ago"},
      {59s, "59 seconds ago"},
      {60s, "About a minute ago"},
      {119s, "About a minute ago"},
      {2min, "2 minutes ago"},
      {59min + 59s, "59 minutes ago"},
      {60min, "About an hour ago"},
      {89min, "About an hour ago"},
      {90min, "2 hours ago"},  // hours rounded half away from zero
      {47h, "47 hours ago"},
      {47h + 29min, "47 hours ago"},
      {47h + 30min, "2 days ago"},
      {48h, "2 days ago"},
      {335h, "13 days ago"},
      {336h, "2 weeks ago"},
      {1439h, "8 weeks ago"},
      {1440h, "2 months ago"},
      {17519h, "24 months ago"},
      {17520h, "2 years ago"},
      {26279h + 59min, "2 years ago"},  // whole hours / 8760
      {26280h, "3 years ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeSinceInHuman(c.d), c.want) << c.d.count();
}

// Labels matter only once a task has stopped: the running row carries the `due` labels and is
// still Up. Only the stopped rows have a message, built from the exit code and the time since the
// exit.
TEST(Status, FromTheRuntimesAnswer) {
  using K = TaskView::Kind;
  const std::map<std::string, std::string> none;
  // Restarting needs both labels to agree. The two maps below each spoil one of them, the wanted
  // status or the policy, and the same stopped task then reads Exited.
  const std::map<std::string, std::string> due = {{"containerd.io/restart.status", "running"},
                                                  {"containerd.io/restart.policy", "always"}};
  const std::map<std::string, std::string> not_running = {{"containerd.io/restart.status", "stopped"},
                                                          {"containerd.io/restart.policy", "always"}};
  const std::map<std::string, std::string> no_policy = {{"containerd.io/restart.status", "running"},
                                                        {"containerd.io/restart.policy", "no"}};
  // The TaskView values are, in order, the kind of answer, the runtime's status word, the exit
  // code and the time since the exit. The kinds that carry no status word leave the last two at
  // their defaults.
  const struct {
    const char* name;
    TaskView t;
    std::map<std::string, std::string> labels;
    std::string status, message;
  } cases[] = {
      {"no task", {K::kNoTask, ""}, none, "Created", ""},
      {"lookup failed", {K::kLookupFailed, ""}, none, "Unknown", ""},
      {"status failed", {K::kStatusFailed, ""}, none, "Unknown", ""},
      {"running", {K::kFound, "running", 0, 0s}, due, "Up", ""},
      {"paused", {K::kFound, "paused", 0, 0s}, none, "Paused", ""},
      {"pausing", {K::kFound, "pausing", 0, 0s}, none, "Pausing", ""},
      {"created", {K::kFound, "created", 0, 0s}, none, "Created", ""},
      {"stopped five minutes ago", {K::kFound, "stopped", 0, 5min}, none, "Exited", "Exited (0) 5 minutes ago"},
      {"stopped, due for a restart", {K::kFound, "stopped", 1, 3s}, due, "Restarting", "Restarting (1) 3 seconds ago"},
      {"stopped, restart status not running", {K::kFound, "stopped", 1, 3s}, not_running, "Exited",
       "Exited (1) 3 seconds ago"},
      {"stopped, policy no", {K::kFound, "stopped", 137, 2h}, no_policy, "Exited", "Exited (137) 2 hours ago"},
      {"other status", {K::kFound, "unknown", 0, 0s}, none, "Unknown", ""},
  };
  for (const auto& c : cases) {
    auto [status, message] = DeriveStatus(c.t, c.labels);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// The rows leave out the restart.status label, so the rule here rests on policy, count, explicit
// stop and exit code alone. Plain on-failure ignores the count, even at 9. With on-failure:3 a
// count of 2 still allows a restart and 3 does not. A limit or count that is not a number, a limit
// on always, and an unknown policy all refuse.
TEST(Status, RestartRuleByPolicyLabels) {
  const struct {
    std::map<std::string, std::string> labels;
    uint32_t exit;
    bool want;
  } cases[] = {
      {{}, 0, true},  // an empty policy restarts
      {{{"containerd.io/restart.policy", "always"}}, 0, true},
      {{{"containerd.io/restart.policy", "no"}}, 1, false},
      {{{"containerd.io/restart.policy", "on-failure"}}, 0, false},
      {{{"containerd.io/restart.policy", "on-failure"}}, 1, true},
      {{{"containerd.io/restart.policy", "on-failure"}, {"containerd.io/restart.count", "9"}}, 1, true},
      {{{"containerd.io/restart.policy", "on-failure:3"}, {"containerd.io/restart.count", "2"}}, 1, true},
      {{{"containerd.io/restart.policy", "on-failure:3"}, {"containerd.io/restart.count", "3"}}, 1, false},
      {{{"containerd.io/restart.policy", "on-failure:3"}, {"containerd.io/restart.count", "x"}}, 1, false},
      {{{"containerd.io/restart.policy", "on-failure:x"}}, 1, false},
      {{{"containerd.io/restart.policy", "always:3"}}, 1, false},
      {{{"containerd.io/restart.policy", "unless-stopped"}}, 0, true},
      {{{"containerd.io/restart.policy", "unless-stopped"}, {"containerd.io/restart.explicitly-stopped", "true"}},
       0, false},
      {{{"containerd.io/restart.policy", "unless-stopped"}, {"containerd.io/restart.explicitly-stopped", ""}}, 0,
       true},
      {{{"containerd.io/restart.policy", "sometimes"}}, 1, false},
  };
  for (const auto& c : cases) {
    // The table has no case names, so a failure prints the labels as JSON to identify the row.
    EXPECT_EQ(RestartDue(c.labels, c.exit), c.want) << nlohmann::json(c.labels).dump() << " exit " << c.exit;
  }
}

// Type and status must both match. An empty status lets every status through, and a type other
// than docker or compose does not filter at all.
TEST(List, FiltersByStatusAndProjectType) {
  // Having a compose project or not is what separates compose from docker here; `up_plain` leaves
  // it unset.
  ContainerInfo up_compose, up_plain, exited_compose;
  up_compose.Status = "Up";
  up_compose.ComposeProject = "p";
  up_plain.Status = "Up";
  exited_compose.Status = "Exited";
  exited_compose.ComposeProject = "p";
  const struct {
    const char* type;
    const char* status;
    bool a, b, c;  // up_compose, up_plain, exited_compose
  } cases[] = {
      {"all", "", true, true, true},     {"", "", true, true, true},
      {"other", "", true, true, true},   {"docker", "", false, true, false},
      {"compose", "", true, false, true}, {"compose", "Up", true, false, false},
      {"all", "Exited", false, false, true}, {"docker", "Exited", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListFilter(up_compose, c.type, c.status), c.a) << c.type << "/" << c.status;
    EXPECT_EQ(ListFilter(up_plain, c.type, c.status), c.b) << c.type << "/" << c.status;
    EXPECT_EQ(ListFilter(exited_compose, c.type, c.status), c.c) << c.type << "/" << c.status;
  }
}

// Builds the serialized protobuf message that DecodeV2Metrics takes as its payload. The block I/O
// part is the same for every sample, so the expected totals are 4096 read and 8192 written;
// counting the second entry too would give 5096 and 9192.
std::string V2(uint64_t cpu_usec, uint64_t usage, uint64_t limit, uint64_t inactive, uint64_t pids) {
  io::containerd::cgroups::v2::Metrics m;
  m.mutable_cpu()->set_usage_usec(cpu_usec);
  m.mutable_memory()->set_usage(usage);
  m.mutable_memory()->set_usage_limit(limit);
  m.mutable_memory()->set_inactive_file(inactive);
  m.mutable_pids()->set_current(pids);
  auto* io = m.mutable_io();
  auto* a = io->add_usage();  // counted both ways
  a->set_rbytes(4096);
  a->set_rios(1);
  a->set_wbytes(8192);
  a->set_wios(2);
  auto* b = io->add_usage();  // bytes without operations are not counted
  b->set_rbytes(1000);
  b->set_wbytes(1000);
  return m.SerializeAsString();
}

TEST(Metrics, DecodesV2AndRefusesOtherTypes) {
  // Each argument has a different value, so two fields swapped in decoding would show up.
  auto s = DecodeV2Metrics("io.containerd.cgroups.v2.Metrics", V2(5, 100, 200, 30, 4));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->cpu_usage_usec, 5u);
  EXPECT_EQ(s->memory_usage, 100u);
  EXPECT_EQ(s->memory_limit, 200u);
  EXPECT_EQ(s->inactive_file, 30u);
  EXPECT_EQ(s->pids_current, 4u);
  EXPECT_EQ(s->block_read, 4096u);
  EXPECT_EQ(s->block_write, 8192u);
  // The type name is accepted with the type URL prefix as well as bare.
  EXPECT_TRUE(DecodeV2Metrics("type.googleapis.com/io.containerd.cgroups.v2.Metrics", V2(1, 1, 1, 1, 1)));
  // The payload is valid v2 data, so the refusal comes from the type name alone. In the next check
  // the name is right but the bytes are a varint that never ends, which protobuf cannot parse.
  EXPECT_FALSE(DecodeV2Metrics("io.containerd.cgroups.v1.Metrics", V2(1, 1, 1, 1, 1)));
  EXPECT_FALSE(DecodeV2Metrics("io.containerd.cgroups.v2.Metrics", "\xff\xff\xff"));
}

TEST(Metrics, FirstSampleHasNoRatesSecondAveragesOverTheInterval) {
  // Time moves only through Advance, which makes the intervals the rates are divided by exact.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(1700000000s));
  auto first = DecodeV2Metrics("io.containerd.cgroups.v2.Metrics", V2(1'000'000, 1000, 4000, 200, 3));
  ASSERT_TRUE(first.has_value());
  // ComputeMetrics writes the sample's raw counters here, and the caller hands them back as the
  // previous sample on the next call; without them there is nothing to take a difference from and
  // the rates are 0.
  ContainerStats kept;
  auto m1 = ComputeMetrics(*first, 10'000, 2'000, clock->Now(), std::nullopt, &kept);
  EXPECT_EQ(m1.CpuPercentage, 0);
  EXPECT_EQ(m1.RxSpeed, 0u);
  EXPECT_EQ(m1.TxSpeed, 0u);
  // Memory is usage less inactive file pages, 1000 - 200 = 800, and the percentage below is taken
  // from that figure: 800 / 4000 = 20 %.
  EXPECT_EQ(m1.Memory, 800u);
  EXPECT_EQ(m1.MemoryLimit, 4000u);
  EXPECT_DOUBLE_EQ(m1.MemoryPercentage, 20.0);
  EXPECT_EQ(m1.NetworkRx, 10'000u);
  EXPECT_EQ(m1.NetworkTx, 2'000u);
  EXPECT_EQ(m1.PidsCurrent, 3u);
  // The kept CPU counter is in nanoseconds while the sample is in microseconds: 1,000,000 us is
  // stored as 1,000,000,000.
  EXPECT_EQ(kept.Cgroup2CPU, 1'000'000'000u);

  clock->Advance(2s);
  // 3 s of CPU in 2 s of wall time: 150 %; 5000 bytes in, 3 bytes out
  auto second = DecodeV2Metrics("io.containerd.cgroups.v2.Metrics", V2(4'000'000, 1000, UINT64_MAX, 2000, 3));
  ContainerStats kept2;
  auto m2 = ComputeMetrics(*second, 15'000, 2'003, clock->Now(), kept, &kept2);
  // The percentage is relative to one core and is not capped at 100, as a container can use
  // several cores at once.
  EXPECT_DOUBLE_EQ(m2.CpuPercentage, 150.0);
  EXPECT_EQ(m2.RxSpeed, 2500u);
  EXPECT_EQ(m2.TxSpeed, 1u);  // 1.5 truncated
  // Here inactive is 2000 against a usage of 1000. Subtracting would wrap around in unsigned
  // arithmetic, so the full usage is reported.
  EXPECT_EQ(m2.Memory, 1000u);  // inactive not below usage
  EXPECT_EQ(m2.MemoryLimit, 0u);  // unlimited
  // An unlimited container has no limit to divide by, so its percentage is 0.
  EXPECT_EQ(m2.MemoryPercentage, 0);

  // counters that went down (the network was made again) give no speed
  clock->Advance(1s);
  // The received counter falls from 15,000 to 100, and an unsigned difference would turn into a
  // huge speed. The CPU sample is the same one as before, hence 0 %. The null last argument shows
  // that a caller may decline the state for a next call.
  auto m3 = ComputeMetrics(*second, 100, 50, clock->Now(), kept2, nullptr);
  EXPECT_EQ(m3.RxSpeed, 0u);
  EXPECT_EQ(m3.TxSpeed, 0u);
  EXPECT_EQ(m3.CpuPercentage, 0);  // no CPU used since
}

TEST(Clock, ManualTimersFireInOrderAndStopAndResetHold) {
  // Starting at zero lets the due times below be read as minutes on the clock. `fired` is read
  // right after each Advance without waiting, so the callbacks must have run by the time Advance
  // returns.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(0s));
  std::vector<std::string> fired;
  auto a = clock->AfterFunc(10min, [&] { fired.push_back("a"); });
  auto b = clock->AfterFunc(5min, [&] { fired.push_back("b"); });
  auto c = clock->AfterFunc(7min, [&] { fired.push_back("c"); });
  // Stop reports whether it cancelled a pending timer: true the first time, false once there is
  // nothing left to cancel.
  EXPECT_TRUE(c->Stop());
  EXPECT_FALSE(c->Stop());
  clock->Advance(6min);
  EXPECT_EQ(fired, std::vector<std::string>{"b"});
  // Reset counts from the present moment, not from the timer's creation: 6 + 10 = 16, replacing
  // the old due time of 10.
  a->Reset(10min);  // due at 16 min now
  // The clock is now at 15 min, past the old due time of `a` and past the 7 min of the stopped
  // `c`, and neither may fire.
  clock->Advance(9min);
  EXPECT_EQ(fired, std::vector<std::string>{"b"});
  // Reaches 16 min exactly, so a timer fires when the clock arrives at its due time, not only
  // after passing it.
  clock->Advance(1min);
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
  // A timer that has fired counts as no longer pending, just like a stopped one.
  EXPECT_FALSE(a->Stop());
  EXPECT_EQ(clock->Pending(), 0u);
}

}  // namespace
}  // namespace tvl::osservice::docker
