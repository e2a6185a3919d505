// The standard modules: matchers by path and header; sub-route, rewrite, file
// server, reverse proxy and fixed reply handlers.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/web/client.h"
#include "common/web/headers.h"
#include "common/web/modserver/basicauth.h"
#include "common/web/modserver/module.h"
#include "common/web/modserver/routes.h"
#include "common/web/proxy.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Refuses keys a module does not know (a misspelt setting is an error, not ignored).
Status OnlyKeys(const json& s, std::initializer_list<std::string_view> known) {
  for (const auto& [k, v] : s.items()) {
    if (k == "handler") continue;
    bool ok = false;
    for (auto n : known) ok = ok || k == n;
    if (!ok) return Err(fmt::format("unknown setting \"{}\"", k));
  }
  return Ok();
}

Result<std::vector<std::string>> TextList(const json& v, std::string_view key) {
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return Err(fmt::format("\"{}\" is not a list of texts", key));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return Err(fmt::format("\"{}\" is not a list of texts", key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// ---- Matchers ----------------------------------------------------------------

// Path patterns: "*" matches every path, "/a/*" every path beginning "/a/",
// "*.js" every path ending ".js", anything else the path exactly.
class PathMatcher : public Matcher {
 public:
  Status Provision(const json& s, ProvisionContext&) override {
    auto l = TextList(s, "path");
    if (!l) return std::unexpected(l.error());
    patterns_.clear();
    for (auto& pat : *l) {
      Pattern p;
      if (pat == "*") {
        p.kind = Pattern::kAll;
      } else if (pat.size() > 1 && pat.back() == '*') {
        p.kind = Pattern::kPrefix;
        pat.pop_back();
        if (pat.size() <= 8) {
          std::memcpy(&p.head, pat.data(), pat.size());
          std::memset(&p.head_mask, 0xff, pat.size());
        }
      } else if (pat.size() > 1 && pat.front() == '*') {
        p.kind = Pattern::kSuffix;
        pat.erase(0, 1);
      }
      p.text = std::move(pat);
      patterns_.push_back(std::move(p));
    }
    return Ok();
  }
  bool Match(const Exchange& ex) const override {
    const std::string& p = ex.path;
    for (const auto& pat : patterns_) {
      switch (pat.kind) {
        case Pattern::kAll: return true;
        case Pattern::kPrefix:
          if (HasPrefix(p, pat)) return true;
          break;
        case Pattern::kSuffix:
          if (p.ends_with(pat.text)) return true;
          break;
        case Pattern::kExact:
          if (p == pat.text) return true;
          break;
      }
    }
    return false;
  }

 private:
  // A pattern read once: its form and the text it compares, and of a prefix its
  // first eight bytes or fewer as one word (zeros past its end).
  struct Pattern {
    enum Kind { kExact, kAll, kPrefix, kSuffix } kind = kExact;
    std::string text;
    uint64_t head = 0, head_mask = 0;
  };
  // A path that begins with the prefix: the usual route prefix, of up to eight
  // bytes, compared as one word.
  static bool HasPrefix(const std::string& p, const Pattern& pat) {
    const size_t n = pat.text.size();
    if (p.size() < n) return false;
    if (n <= 8 && p.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, p.data(), 8);
      return (w & pat.head_mask) == pat.head;
    }
    return std::memcmp(p.data(), pat.text.data(), n) == 0;
  }
  std::vector<Pattern> patterns_;
};

// Headers: every named header must be present with one of the listed values (an
// empty list: present with any value).
class HeaderMatcher : public Matcher {
 public:
  Status Provision(const json& s, ProvisionContext&) override {
    if (!s.is_object()) return Err("\"header\" is not an object");
    for (const auto& [name, values] : s.items()) {
      auto l = TextList(values, name);
      if (!l) return std::unexpected(l.error());
      want_.emplace_back(name, std::move(*l));
    }
    return Ok();
  }
  bool Match(const Exchange& ex) const override {
    // Over the request's fields as they are: no header list built for a match.
    for (const auto& [name, values] : want_) {
      bool present = false, any = values.empty();
      ex.ctx.ForEachRequestHeader([&](std::string_view n, std::string_view v) {
        if (!EqualFold(n, name)) return;
        present = true;
        for (const auto& w : values) any = any || v == w;
      });
      if (!present || !any) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> want_;
};

// ---- Handlers -----------------------------------------------------------------

// Routes inside a route: {"routes": [...]}. Passes on when none of them answers.
class Subroute : public Handler {
 public:
  Status Provision(const json& s, ProvisionContext& pc) override {
    if (auto st = OnlyKeys(s, {"routes"}); !st) return st;
    auto l = RouteList::Build(s.value("routes", json::array()), pc);
    if (!l) return std::unexpected(l.error());
    routes_ = std::move(*l);
    return Ok();
  }
  Outcome Serve(Exchange& ex) override { return routes_->Serve(ex); }

 private:
  std::shared_ptr<RouteList> routes_;
};

std::string StripPrefix(const std::string& path, const std::string& prefix) {
  if (prefix.empty() || !path.starts_with(prefix)) return path;
  std::string rest = path.substr(prefix.size());
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  return rest;
}

void ApplyStrip(Exchange& ex, const std::string& prefix) {
  if (prefix.empty() || !ex.path.starts_with(prefix)) return;
  ex.path = StripPrefix(ex.path, prefix);
  ex.raw_path = StripPrefix(ex.raw_path, prefix);
}

// Changes the path later routes and handlers see: {"strip_path_prefix": "/x"}.
class Rewrite : public Handler {
 public:
  Status Provision(const json& s, ProvisionContext&) override {
    if (auto st = OnlyKeys(s, {"strip_path_prefix"}); !st) return st;
    if (s.contains("strip_path_prefix")) {
      if (!s["strip_path_prefix"].is_string()) return Err("\"strip_path_prefix\" is not a text");
      prefix_ = s["strip_path_prefix"].get<std::string>();
    }
    return Ok();
  }
  Outcome Serve(Exchange& ex) override {
    ApplyStrip(ex, prefix_);
    return Outcome::kPass;
  }

 private:
  std::string prefix_;
};

// Files under a root: {"root": "/srv", "index": ["index.html"], "pass_through": true}.
// A path with a ".." segment, or one that resolves outside the root, is never
// served. A missing file passes the request on with pass_through, else 404.
class FileServer : public Handler {
 public:
  Status Provision(const json& s, ProvisionContext&) override {
    if (auto st = OnlyKeys(s, {"root", "index", "pass_through"}); !st) return st;
    if (!s.contains("root") || !s["root"].is_string() || s["root"].get<std::string>().empty() ||
        s["root"].get<std::string>().front() != '/')
      return Err("\"root\" must be an absolute path");
    root_ = fs::path(s["root"].get<std::string>()).lexically_normal();
    if (s.contains("index")) {
      auto l = TextList(s["index"], "index");
      if (!l) return std::unexpected(l.error());
      index_ = std::move(*l);
    }
    if (s.contains("pass_through")) {
      if (!s["pass_through"].is_boolean()) return Err("\"pass_through\" is not true or false");
      pass_ = s["pass_through"].get<bool>();
    }
    return Ok();
  }
  Outcome Serve(Exchange& ex) override {
    if (ex.ctx.Method() != "GET" && ex.ctx.Method() != "HEAD") {
      if (pass_) return Outcome::kPass;
      ex.ctx.SetHeader("Allow", "GET, HEAD");
      ex.ctx.Empty(405);
      return Outcome::kAnswered;
    }
    if (auto file = Find(ex.path)) {
      ex.ctx.File(*file);
      return Outcome::kAnswered;
    }
    if (pass_) return Outcome::kPass;
    ex.ctx.Empty(404);
    return Outcome::kAnswered;
  }

 private:
  std::optional<std::string> Find(const std::string& path) const {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    fs::path rel;
    for (auto seg : fs::path(path)) {
      if (seg == "/" || seg.empty() || seg == ".") continue;
      if (seg == "..") return std::nullopt;
      rel /= seg;
    }
    fs::path full = root_ / rel;
    std::error_code ec;
    if (fs::is_directory(full, ec)) {
      bool found = false;
      for (const auto& idx : index_) {
        if (fs::is_regular_file(full / idx, ec)) {
          full /= idx;
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    } else if (!fs::is_regular_file(full, ec)) {
      return std::nullopt;
    }
    // Links may not lead out of the root.
    auto real = fs::canonical(full, ec);
    auto real_root = fs::canonical(root_, ec);
    if (ec) return std::nullopt;
    auto r = real.lexically_relative(real_root);
    if (r.empty() || *r.begin() == "..") return std::nullopt;
    return real.string();
  }

  fs::path root_;
  std::vector<std::string> index_;
  bool pass_ = false;
};

// The client every reverse proxy shares: it must outlive the replies it streams,
// which may end after the module that started them was cleaned up.
Client& ProxyClient() {
  static Client* c = new Client(ClientOptions{.connect_timeout = std::chrono::milliseconds(5000),
                                              .read_timeout = std::chrono::milliseconds(300000),
                                              .max_idle_per_host = 256});
  return *c;
}

// To local upstreams: {"upstreams": [{"dial": "127.0.0.1:8080"}], "flush_interval":
// -1, "strip_path_prefix": "/x"}. Both bodies are streamed; each piece of the reply
// is passed on as it arrives. Several upstreams are taken in turn. An upstream that
// cannot be reached answers 502.
class ReverseProxyHandler : public Handler {
 public:
  Status Provision(const json& s, ProvisionContext&) override {
    if (auto st = OnlyKeys(s, {"upstreams", "flush_interval", "strip_path_prefix"}); !st) return st;
    if (!s.contains("upstreams") || !s["upstreams"].is_array() || s["upstreams"].empty())
      return Err("\"upstreams\" must list at least one upstream");
    for (const auto& u : s["upstreams"]) {
      if (!u.is_object() || !u.contains("dial") || !u["dial"].is_string())
        return Err("an upstream needs \"dial\": \"host:port\"");
      std::string dial = u["dial"].get<std::string>();
      auto colon = dial.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == dial.size())
        return Err(fmt::format("upstream \"{}\" is not host:port", dial));
      upstreams_.push_back("http://" + dial);
    }
    if (s.contains("flush_interval") && !s["flush_interval"].is_number())
      return Err("\"flush_interval\" is not a number");
    if (s.contains("strip_path_prefix")) {
      if (!s["strip_path_prefix"].is_string()) return Err("\"strip_path_prefix\" is not a text");
      prefix_ = s["strip_path_prefix"].get<std::string>();
    }
    return Ok();
  }
  Outcome Serve(Exchange& ex) override {
    ApplyStrip(ex, prefix_);
    const std::string& up = upstreams_[next_.fetch_add(1, std::memory_order_relaxed) % upstreams_.size()];
    ProxyOptions o;
    o.target = ex.Target();
    std::string ip = ex.ctx.RemoteIP();
    bool tls = ex.ctx.IsTLS();
    std::string host = ex.ctx.Header("Host");
    o.rewrite = [ip, tls, host](ClientRequest& r) {
      std::string xff = r.headers.Get("X-Forwarded-For");
      r.headers.Set("X-Forwarded-For", xff.empty() ? ip : xff + ", " + ip);
      r.headers.Set("X-Forwarded-Proto", tls ? "https" : "http");
      if (!host.empty()) r.headers.Set("X-Forwarded-Host", host);
    };
    if (auto st = ReverseProxy(ex.ctx, ProxyClient(), up, o); !st) ex.ctx.Empty(502);
    return Outcome::kAnswered;
  }

 private:
  std::vector<std::string> upstreams_;
  std::string prefix_;
  std::atomic<size_t> next_{0};
};

// A fixed reply: {"status_code": 200, "body": "...", "headers": {"Name": ["v"]}}.
class StaticResponse : public Handler {
 public:
  Status Provision(const json& s, ProvisionContext&) override {
    if (auto st = OnlyKeys(s, {"status_code", "body", "headers"}); !st) return st;
    status_ = s.value("status_code", 200);
    if (status_ < 100 || status_ > 599) return Err("\"status_code\" must be 100-599");
    body_ = s.value("body", "");
    if (s.contains("headers")) {
      if (!s["headers"].is_object()) return Err("\"headers\" is not an object");
      for (const auto& [k, v] : s["headers"].items()) {
        auto l = TextList(v, k);
        if (!l) return std::unexpected(l.error());
        for (auto& x : *l) headers_.emplace_back(k, x);
      }
    }
    return Ok();
  }
  Outcome Serve(Exchange& ex) override {
    std::string type = "text/plain; charset=utf-8";
    for (const auto& [k, v] : headers_) {
      if (EqualFoldAscii(k, "Content-Type")) type = v;
      else ex.ctx.ResponseHeaders().Add(k, v);
    }
    ex.ctx.Data(status_, type, body_);
    return Outcome::kAnswered;
  }

 private:
  static bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  int status_ = 200;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace

void RegisterStandardModules(Registry& reg) {
  reg.Matcher("http.matchers.path", New<PathMatcher>);
  reg.Matcher("http.matchers.header", New<HeaderMatcher>);
  reg.Handler("http.handlers.subroute", New<Subroute>);
  reg.Handler("http.handlers.rewrite", New<Rewrite>);
  reg.Handler("http.handlers.file_server", New<FileServer>);
  reg.Handler("http.handlers.reverse_proxy", New<ReverseProxyHandler>);
  reg.Handler("http.handlers.static_response", New<StaticResponse>);
  reg.Handler("http.handlers.authentication", New<BasicAuthentication>);
}

}  // namespace tvl::web::modserver
