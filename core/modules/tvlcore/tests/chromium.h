// Headless Chromium for page tests, driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: commands on fd 3, replies on fd 4, each message a JSON
// text ended by a NUL byte). Every wait is bounded; the browser is killed (by its own
// pid) and its profile folder removed when the object goes away.
//
//   Chromium b;
//   ASSERT_TRUE(b.Start()) << b.error;
//   ASSERT_TRUE(b.Open("http://127.0.0.1:8080/page"));
//   auto title = b.Eval("document.title");          // the value as JSON
//   b.WaitFor("location.pathname === '/next'", 10s);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Launches a browser process and exchanges JSON messages with it, one command at a time on the
// calling thread. Start has to succeed first: it spawns the process, opens a blank tab and keeps
// the session id that later page commands carry. Navigation, evaluation and screenshots go through
// Call, which sends a numbered command and reads until the reply with that number arrives; WaitFor
// in turn polls through Eval. Failures come back as false or nullopt, with the reason left in
// error. Stop tests each piece of state before releasing it, so it may run twice or after a Start
// that failed.
extern char** environ;

namespace tvl::core::tvlcore::testing {

class Chromium {
 public:
  ~Chromium() { Stop(); }

  static std::string Binary() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }

  bool Start() {
    std::string bin = Binary();
    if (bin.empty()) return Fail("chromium is not installed (scripts/packages/core.txt)");
    char tmpl[] = "/tmp/tvl-chromium-XXXXXX";
    if (!::mkdtemp(tmpl)) return Fail("mkdtemp");
    profile_ = tmpl;
    int to_chrome[2], from_chrome[2];
    if (::pipe2(to_chrome, O_CLOEXEC) != 0 || ::pipe2(from_chrome, O_CLOEXEC) != 0) return Fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 copies don't inherit close-on-exec, so the browser keeps descriptors 3 and 4 while the
    // original pipe ends, opened with O_CLOEXEC, vanish at exec.
    posix_spawn_file_actions_adddup2(&fa, to_chrome[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from_chrome[1], 4);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    std::vector<std::string> args{bin,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-dev-shm-usage",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-extensions",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--remote-debugging-pipe",
                                  "--window-size=800,600",
                                  "--user-data-dir=" + profile_,
                                  "about:blank"};
    // These pointers refer into the strings of args, so args must stay alive and unmodified until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(devnull);
    ::close(to_chrome[0]);
    ::close(from_chrome[1]);
    // Stored before rc is tested, so that Stop also closes both pipe ends when the spawn failed.
    // The child's ends are closed in this process by now; otherwise read would never report end of
    // file after the browser exits.
    out_ = to_chrome[1];
    in_ = from_chrome[0];
    if (rc != 0) {
      // Stop signals only a positive pid, so a failed spawn must not leave another value here.
      pid_ = -1;
      return Fail("spawn chromium");
    }
    auto t = Call("Target.createTarget", {{"url", "about:blank"}}, "");
    if (!t) return false;
    // With flatten, commands for the tab travel over the same pipe and are told apart by a
    // top-level sessionId, which Call adds when its session argument isn't empty.
    auto a = Call("Target.attachToTarget", {{"targetId", (*t)["targetId"]}, {"flatten", true}}, "");
    if (!a) return false;
    session_ = (*a)["sessionId"];
    return Call("Page.enable", nlohmann::json::object(), session_).has_value();
  }

  // Navigates and waits until the document has loaded.
  bool Open(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!Call("Page.navigate", {{"url", url}}, session_)) return false;
    // The initial about:blank document is already complete, so readyState alone could end the wait
    // before the new page has replaced it.
    return WaitFor("document.readyState === 'complete' && location.href !== 'about:blank'", limit);
  }

  // The value of a JavaScript expression (awaited when it is a promise); nullopt on
  // an exception or a dead browser.
  std::optional<nlohmann::json> Eval(const std::string& expr) {
    auto r = Call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
    if (!r) return std::nullopt;
    if (r->contains("exceptionDetails")) {
      error = r->dump();
      return std::nullopt;
    }
    // An expression that yields undefined has no value field in the reply; it comes back as JSON
    // null, not as nullopt.
    return (*r)["result"].value("value", nlohmann::json());
  }

  // Polls the expression until it is true (a navigation in between is fine).
  bool WaitFor(const std::string& expr, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The text is placed inside parentheses, so it must be a single expression, not statements.
      // A throw counts as false, and !! turns any result into a boolean. A promise would count as
      // true at once, since !! is applied before anything is awaited.
      auto v = Eval("(function(){try{return !!(" + expr + ");}catch(e){return false;}})()");
      if (v && v->is_boolean() && v->get<bool>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Failed evaluations along the way only count as "not yet", and this message replaces whatever
    // error they left.
    return Fail("timed out waiting for " + expr);
  }

  // A PNG of the page, as bytes.
  std::optional<std::string> Screenshot() {
    auto r = Call("Page.captureScreenshot", {{"format", "png"}}, session_);
    if (!r) return std::nullopt;
    return Base64Decode((*r)["data"].get<std::string>());
  }

  void Stop() {
    if (out_ >= 0) ::close(out_), out_ = -1;
    if (in_ >= 0) ::close(in_), in_ = -1;
    // The pid check matters because kill with -1 would signal every process the user may signal.
    // waitpid reaps the child, and only then is the profile removed, so the main process is no
    // longer writing into it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!profile_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(profile_, ec);
      profile_.clear();
    }
  }

  std::string error;

 private:
  bool Fail(std::string e) {
    error = std::move(e);
    return false;
  }

  // Sends one command and waits (bounded) for its reply; events are skipped.
  std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& params,
                                     const std::string& session,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (out_ < 0) return std::nullopt;
    int id = ++next_id_;
    nlohmann::json msg{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    size_t off = 0;
    // A pipe may accept only part of a long message, so the loop continues from the first unsent
    // byte.
    while (off < text.size()) {
      ssize_t n = ::write(out_, text.data() + off, text.size() - off);
      if (n <= 0) return Fail("write to chromium failed"), std::nullopt;
      off += size_t(n);
    }
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      size_t nul;
      // One read can bring several messages or a fragment of one. Complete ones are taken off the
      // front, and an unfinished tail stays in buf_ for the next read or the next Call.
      while ((nul = buf_.find('\0')) != std::string::npos) {
        auto j = nlohmann::json::parse(buf_.substr(0, nul), nullptr, false);
        buf_.erase(0, nul + 1);
        // Events carry no id and default to -1, which never matches because ids start at 1. A late
        // reply to a command that timed out has an older id and is dropped as well.
        if (j.is_object() && j.value("id", -1) == id) {
          if (j.contains("error")) return Fail(method + ": " + j["error"].dump()), std::nullopt;
          return j["result"];
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(method + ": no reply in time"), std::nullopt;
      pollfd p{in_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline check decides
      // whether to give up.
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return Fail("chromium went away"), std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }

  static std::string Base64Decode(const std::string& in) {
    static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
      auto pos = kAlpha.find(c);
      // Characters outside the alphabet, including '=' padding, are skipped, and leftover bits
      // short of a byte are dropped at the end.
      if (pos == std::string::npos) continue;
      acc = (acc << 6) | uint32_t(pos);
      bits += 6;
      // For "TW" the values 19 and 22 make acc 1238 with 12 bits; 4 bits are kept back and 1238 >>
      // 4 = 77 gives 'M'.
      if (bits >= 8) {
        bits -= 8;
        out.push_back(char((acc >> bits) & 0xff));
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int next_id_ = 0;
  std::string session_, buf_, profile_;
};

}  // namespace tvl::core::tvlcore::testing
