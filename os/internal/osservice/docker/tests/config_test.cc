// The pure rules of networks, registry hosts and compose projects: nerdctl's network
// arguments, the hosts.toml layout read back with toml++, the compose loader, names,
// listed statuses and the bind check with links in a sandbox root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <toml++/toml.h>

#include "common/osentity/registry.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/docker/compose_loader.h"
#include "os/internal/osservice/docker/containerd_handler.h"

namespace tvl::osservice::docker {
namespace {

namespace fs = std::filesystem;

TEST(NetworkArgs, SubnetGatewayAndRangeAreOptionsAndBadValuesAreRefused) {
  struct Case {
    NetworkParams p;
    std::vector<std::string> args;  // empty: refused
  } cases[] = {
      {{"web", "", "", "", ""}, {"network", "create", "web", "--driver=bridge"}},
      {{"lan", "macvlan", "", "", ""}, {"network", "create", "lan", "--driver=macvlan"}},
      {{"web", "", "10.7.0.0/24", "10.7.0.1", "10.7.0.128/25"},
       {"network", "create", "web", "--driver=bridge", "--subnet=10.7.0.0/24", "--gateway=10.7.0.1",
        "--ip-range=10.7.0.128/25"}},
      {{"v6", "", "fd00:1::/64", "fd00:1::1", ""},
       {"network", "create", "v6", "--driver=bridge", "--subnet=fd00:1::/64", "--gateway=fd00:1::1"}},
      {{"web", "", "10.7.0.0", "", ""}, {}},           // subnet without prefix
      {{"web", "", "10.7.0.0/33", "", ""}, {}},        // prefix too long
      {{"web", "", "10.7.0.0/24 --x", "", ""}, {}},    // anything after the prefix
      {{"web", "", "", "10.7.0.300", ""}, {}},         // no address
      {{"web", "", "", "", "fd00::/129"}, {}},
      {{"--subnet=1.2.3.0/24", "", "", "", ""}, {}},   // a name read as an option
      {{"", "", "", "", ""}, {}},
      {{"web", "--opt", "", "", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Name + " " + c.p.Subnet + " " + c.p.Gateway + " " + c.p.IPRange + " " + c.p.Driver);
    auto st = CheckNetworkParams(c.p);
    EXPECT_EQ(st.has_value(), !c.args.empty());
    if (st) { EXPECT_EQ(NetworkCreateArgs(c.p), c.args); }
  }
}

TEST(HostsToml, WrittenInContainerdsLayoutAndReadBack) {
  RegistryConfig c{.Host = "docker.io", .IsDefault = false, .Server = "https://registry-1.docker.io", .Mirrors = {}};
  c.Mirrors.push_back({.URL = "https://m2.example", .Capabilities = {}, .Header = {}, .SkipVerify = true});
  c.Mirrors.push_back({.URL = "https://m1.example", .Capabilities = {"pull"}, .Header = {{"x-tvl", "a\"b"}},
                       .SkipVerify = false});
  // a later mirror of the same URL replaces the earlier one
  c.Mirrors.push_back({.URL = "https://m2.example", .Capabilities = {"resolve"}, .Header = {}, .SkipVerify = true});
  const std::string text = EncodeHostsToml(c);
  EXPECT_EQ(text,
            "server = \"https://registry-1.docker.io\"\n"
            "\n"
            "[host]\n"
            "\n"
            "  [host.\"https://m1.example\"]\n"
            "    capabilities = [\"pull\"]\n"
            "    skip_verify = false\n"
            "    override_path = false\n"
            "\n"
            "    [host.\"https://m1.example\".header]\n"
            "      \"x-tvl\" = \"a\\\"b\"\n"
            "\n"
            "  [host.\"https://m2.example\"]\n"
            "    capabilities = [\"resolve\"]\n"
            "    skip_verify = true\n"
            "    override_path = false\n");
  // what containerd reads: the keys of its hosts.toml format
  auto t = toml::parse(text);
  EXPECT_EQ(t["host"]["https://m1.example"]["header"]["x-tvl"].value<std::string>(), "a\"b");
  EXPECT_EQ(t["host"]["https://m2.example"]["override_path"].value<bool>(), false);
  auto back = DecodeHostsToml(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Server, "https://registry-1.docker.io");
  ASSERT_EQ(back->Mirrors.size(), 2u);
  std::map<std::string, RegistryMirror> by;
  for (auto& m : back->Mirrors) by[m.URL] = m;
  EXPECT_EQ(by["https://m1.example"].Header, (std::map<std::string, std::string>{{"x-tvl", "a\"b"}}));
  EXPECT_EQ(by["https://m2.example"].Capabilities, std::vector<std::string>{"resolve"});
  EXPECT_TRUE(by["https://m2.example"].SkipVerify);
  EXPECT_FALSE(by["https://m1.example"].SkipVerify);

  // a mirror without capabilities gets "pull" and "resolve"; no server, no line
  RegistryConfig bare{.Host = "r", .IsDefault = false, .Server = "", .Mirrors = {{"http://127.0.0.1:5000", {}, {}, false}}};
  auto t2 = toml::parse(EncodeHostsToml(bare));
  EXPECT_FALSE(t2.contains("server"));
  EXPECT_EQ(t2["host"]["http://127.0.0.1:5000"]["capabilities"][1].value<std::string>(), "resolve");
  EXPECT_FALSE(DecodeHostsToml("server = [").has_value());
}

TEST(RegistryHost, OnlyOneFolderNameIsAHost) {
  for (const char* ok : {"docker.io", "127.0.0.1:5000", "reg.example.com", "_default"}) {
    EXPECT_TRUE(CheckRegistryHost(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "a/b", "../etc", "/"}) EXPECT_FALSE(CheckRegistryHost(bad)) << bad;
}

// Docker Hub's built-in configuration in region "CN": the makers' mirror, with the
// installation's token as its header (and the file then root's only), comes only
// with a token. The token is an environment setting, changed here in a program
// without other threads.
TEST(RegistryDefaults, TheMakersMirrorComesOnlyWithTheInstallationsToken) {
  std::string t = (fs::temp_directory_path() / "tvl-regdef-XXXXXX").string();
  const std::string root = mkdtemp(t.data());
  const std::string env(kMirrorTokenEnv);
  {
    sutils::ScopedRoot scoped(root);
    osentity::RegistryRegionConf region;
    region.Region.Name = "CN";
    ASSERT_TRUE(osentity::SetRegistry(region, true));
    ContainerdHandler h(ContainerdDeps{});
    const std::string makers(kDefaultMakersMirror), pub(kDefaultPublicMirror);
    struct Case {
      const char* token;  // null: unset
      std::vector<std::string> mirrors;
      unsigned mode;
    } cases[] = {
        {"0123456789abcdef", {makers, pub}, 0600},
        {nullptr, {pub}, 0664},
        {"", {pub}, 0664},  // empty: as unset
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.token ? std::string("token '") + k.token + "'" : std::string("no token"));
      if (k.token) {
        ::setenv(env.c_str(), k.token, 1);
      } else {
        ::unsetenv(env.c_str());
      }
      ASSERT_TRUE(h.SetRegistryConfig({"docker.io", true, "", {}}));
      const std::string file = root + std::string(kRegistryHostsDir) + "/docker.io/" + std::string(kHostsToml);
      auto text = sutils::ReadFile(file);
      ASSERT_TRUE(text.has_value());
      auto c = DecodeHostsToml(*text);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(c->Server, kDefaultHubServer);
      std::vector<std::string> urls;
      for (const auto& m : c->Mirrors) {
        urls.push_back(m.URL);
        if (m.URL == makers) {
          EXPECT_EQ(m.Header, (std::map<std::string, std::string>{{"x-tvl", k.token}}));
        } else {
          EXPECT_TRUE(m.Header.empty());
        }
      }
      std::sort(urls.begin(), urls.end());
      EXPECT_EQ(urls, k.mirrors);
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(k.mode));
    }
    ::unsetenv(env.c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(ComposeLoader, ServicesAndVolumesOfBothSyntaxes) {
  auto p = LoadCompose(R"(
services:
  web:
    image: busybox
    volumes:
      - ./data:/data
      - /home/alice/main/syspool/x:/x:ro
      - cache:/cache
      - /anon
      - type: bind
        source: ../up
        target: /up
      - type: volume
        source: cache
        target: /c2
  db:
    build: .
volumes:
  cache: {}
x-extra: 1
)",
                       "/home/alice/main/syspool/proj");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_EQ(p->services.size(), 2u);
  EXPECT_EQ(p->services[0].name, "web");
  struct V {
    std::string type, source, target;
  };
  std::vector<V> want = {{"bind", "/home/alice/main/syspool/proj/data", "/data"},
                         {"bind", "/home/alice/main/syspool/x", "/x"},
                         {"volume", "cache", "/cache"},
                         {"volume", "", "/anon"},
                         {"bind", "/home/alice/main/syspool/up", "/up"},
                         {"volume", "cache", "/c2"}};
  ASSERT_EQ(p->services[0].volumes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p->services[0].volumes[i].type, want[i].type) << i;
    EXPECT_EQ(p->services[0].volumes[i].source, want[i].source) << i;
    EXPECT_EQ(p->services[0].volumes[i].target, want[i].target) << i;
  }
}

TEST(ComposeLoader, RefusesFilesTheFormatDoesNotAllow) {
  const std::pair<const char*, const char*> cases[] = {
      {"not yaml", "services: [a"},
      {"a list", "- a\n- b\n"},
      {"plain text", "hello"},
      {"no services", "version: '3'\n"},
      {"empty services", "services: {}\n"},
      {"services as list", "services:\n  - web\n"},
      {"unknown top-level key", "services:\n  web:\n    image: a\nbogus: 1\n"},
      {"service without image or build", "services:\n  web:\n    command: ls\n"},
      {"service not a mapping", "services:\n  web: busybox\n"},
      {"bad service name", "services:\n  -web:\n    image: a\n"},
      {"volumes not a list", "services:\n  web:\n    image: a\n    volumes: /x\n"},
      {"undeclared named volume", "services:\n  web:\n    image: a\n    volumes: [\"data:/d\"]\n"},
      {"unknown volume type", "services:\n  web:\n    image: a\n    volumes:\n      - type: weird\n        target: /d\n"},
      {"bind without source", "services:\n  web:\n    image: a\n    volumes:\n      - type: bind\n        target: /d\n"},
      {"volume without target", "services:\n  web:\n    image: a\n    volumes:\n      - type: volume\n"},
      {"variable in a bind source", "services:\n  web:\n    image: a\n    volumes: [\"${HOME}/x:/x\"]\n"},
      {"too many colons", "services:\n  web:\n    image: a\n    volumes: [\"/a:/b:ro:z\"]\n"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(LoadCompose(text, "/home/a/main/syspool/p").has_value()) << name;
}

TEST(ComposeNames, NormalisedTrimmedLowerAndDashed) {
  const std::pair<const char*, const char*> cases[] = {
      {" My App ", "my-app"}, {"web", "web"}, {"A B  C", "a-b--c"}, {"\tX\n", "x"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(NormaliseProjectName(in), out) << in;
}

TEST(ComposeStatus, ListingsDeriveStartedAndStoppedProjectsFromRunningContainers) {
  struct Case {
    int stored, running, total, shown, shown_running;
  } cases[] = {
      {1, 2, 3, 4, 2}, {1, 0, 3, 3, 0}, {1, 3, 3, 1, 3}, {3, 3, 3, 1, 3}, {3, 0, 3, 3, 0},
      {3, 1, 3, 4, 1}, {0, 3, 3, 0, 0}, {2, 3, 3, 2, 0}, {2, 0, 3, 2, 0},
  };
  for (const auto& c : cases) {
    int running = -1;
    EXPECT_EQ(ListedComposeStatus(c.stored, c.running, c.total, &running), c.shown) << c.stored << "/" << c.running;
    EXPECT_EQ(running, c.shown_running) << c.stored << "/" << c.running;
  }
}

TEST(ComposeBinds, SourcesAreJudgedWhereTheirLinksLead) {
  std::string t = (fs::temp_directory_path() / "tvl-binds-XXXXXX").string();
  const std::string root = mkdtemp(t.data());
  {
    sutils::ScopedRoot scoped(root);
    const std::string space = "/home/alice/main";
    fs::create_directories(root + space + "/syspool/app");
    fs::create_directories(root + "/home/bob/main/syspool/secret");
    fs::create_directories(root + "/srv/media");
    fs::create_symlink("../../../../bob/main/syspool/secret", root + space + "/syspool/app/rel-out");
    fs::create_symlink("/home/bob/main/syspool", root + space + "/syspool/app/abs-out");
    fs::create_symlink("/home/alice/main/syspool/app", root + space + "/syspool/app/abs-in");
    fs::create_symlink("/srv/media", root + space + "/syspool/app/media");
    struct Case {
      const char* name;
      std::string source;
      bool ok;
    } cases[] = {
        {"inside the space", space + "/syspool/app/data", true},
        {"the space itself", space, true},
        {"outside /home", "/srv/media", true},
        {"another owner's folder", "/home/bob/main/syspool/secret", false},
        {"another space of the same user", "/home/alice/private/syspool", false},
        {"/home itself", "/home", false},
        {"a relative link leading out", space + "/syspool/app/rel-out/x", false},
        {"an absolute link leading out", space + "/syspool/app/abs-out", false},
        {"a link staying inside", space + "/syspool/app/abs-in/y", true},
        {"a link leading outside /home", space + "/syspool/app/media", true},
        {"dot-dot after a link", space + "/syspool/app/abs-out/../../../alice/main", true},
    };
    for (const auto& c : cases) {
      ComposeProject p{{{"web", {{"bind", c.source, "/d"}}}}};
      auto st = CheckComposeBinds(p, space);
      EXPECT_EQ(st.has_value(), c.ok) << c.name;
      if (!st) { EXPECT_EQ(st.error().i18n_key, "error.docker.volume_invalid") << c.name; }
    }
    // named volumes are never judged
    ComposeProject named{{{"web", {{"volume", "/home/bob", "/d"}}}}};
    EXPECT_TRUE(CheckComposeBinds(named, space));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tvl::osservice::docker
