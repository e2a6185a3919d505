// The web layer under load: a server with the routes that bench/web/run.sh drives
// with wrk and curl, beside nginx serving the same replies.
//
//   web_bench_server <port> <file>
//     HEAD /os/status/ready   empty 200 (the readiness probe, non-blocking route)
//     GET  /os/json           a small JSON reply (inline on the I/O thread)
//     GET  /os/json-nb        the same reply from a route declared non-blocking
//     GET  /os/json-wait      the same reply after a marked 2 ms wait
//     GET  /os/file           <file>, with Range support
//     PUT  /os/upload         reads the body as a stream, answers its length
//     GET  /os/stream?n=N     N bytes produced in 64 KiB pieces
//     ANY  /proxy/*rest       reverse proxy to this server's /os/<rest>
//     GET  /up/*rest          reverse proxy (from the I/O thread) to $TVL_BENCH_UPSTREAM/os/<rest>
//     GET  /tls-up/*rest      the same to $TVL_BENCH_TLS_UPSTREAM (https, CA file $TVL_BENCH_TLS_CA)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/concurrent/sleep.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/proxy.h"
#include "common/web/start.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <file>\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string file = argv[2];
  auto app = std::make_shared<tvl::web::App>();
  auto& os = app->Group("/os");
  os.HandleNonBlocking("HEAD", "/status/ready", [](tvl::web::Context&) {});
  auto small_json = [](tvl::web::Context& c) {
    c.JSON(200, {{"code", "A00200"}, {"data", {{"status", "ok"}, {"mode", 3}}}, {"msg", "success"}});
  };
  os.GET("/json", small_json);                          // inline on the I/O thread
  os.HandleNonBlocking("GET", "/json-nb", small_json);  // declared non-blocking
  // Waits 2 ms in a marked call (a database round trip, say), then answers.
  os.GET("/json-wait", [small_json](tvl::web::Context& c) {
    tvl::concurrent::SleepFor(std::chrono::milliseconds(2), {});
    small_json(c);
  });
  os.GET("/file", [file](tvl::web::Context& c) { c.File(file); });
  os.PUT("/upload", [](tvl::web::Context& c) {
    std::vector<char> buf(256 << 10);
    uint64_t n = 0;
    for (;;) {
      auto r = c.ReadBody(buf.data(), buf.size());
      if (!r || *r == 0) break;
      n += *r;
    }
    c.JSON(200, {{"bytes", n}});
  });
  os.GET("/stream", [](tvl::web::Context& c) {
    uint64_t n = std::strtoull(c.Query("n", "0").c_str(), nullptr, 10);
    c.Stream(200, "application/octet-stream", [n](tvl::web::StreamWriter& w) -> tvl::Status {
      std::string chunk(64 << 10, 'x');
      for (uint64_t sent = 0; sent < n;) {
        size_t k = size_t(std::min<uint64_t>(chunk.size(), n - sent));
        if (auto st = w.Write(std::string_view(chunk.data(), k)); !st) return st;
        sent += k;
      }
      return tvl::Ok();
    });
  });
  static tvl::web::Client client;
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  app->Any("/proxy/*rest", [self](tvl::web::Context& c) {
    std::string target = "/os" + c.Param("rest");
    if (!c.RawQuery().empty()) target += "?" + c.RawQuery();
    if (!tvl::web::ReverseProxy(c, client, self, {.target = target})) c.Empty(502);
  });
  if (const char* u = std::getenv("TVL_BENCH_UPSTREAM")) {
    std::string upstream = u;
    app->Group("/up").HandleNonBlocking("GET", "/*rest", [upstream](tvl::web::Context& c) {
      if (!tvl::web::ReverseProxy(c, upstream, {.target = "/os" + c.Param("rest")})) c.Empty(502);
    });
  }
  if (const char* u = std::getenv("TVL_BENCH_TLS_UPSTREAM")) {
    // The same through TLS, the certificate checked against TVL_BENCH_TLS_CA.
    std::string upstream = u;
    tvl::web::ProxyOptions base;
    if (const char* ca = std::getenv("TVL_BENCH_TLS_CA")) base.tls.ca_file = ca;
    app->Group("/tls-up").HandleNonBlocking("GET", "/*rest", [upstream, base](tvl::web::Context& c) {
      auto o = base;
      o.target = "/os" + c.Param("rest");
      if (!tvl::web::ReverseProxy(c, upstream, o)) c.Empty(502);
    });
  }
  tvl::web::ServerOptions opts;
  if (const char* t = std::getenv("TVL_WEB_IO_THREADS")) opts.io_threads = std::atoi(t);
  if (const char* t = std::getenv("TVL_WEB_HANDLER_THREADS")) opts.handler_threads = std::atoi(t);
  opts.inline_handlers = true;
  if (const char* t = std::getenv("TVL_WEB_INLINE")) opts.inline_handlers = std::atoi(t) != 0;
  auto st = tvl::web::StartWebServerWithGracefulShutdown(app, port, std::chrono::seconds(2), nullptr, false,
                                                         "127.0.0.1", opts);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().msg.c_str());
    return 1;
  }
  return 0;
}
