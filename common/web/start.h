// Starting a program's web server: wait for the port, serve until SIGINT/SIGTERM,
// stop gracefully.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "common/web/server.h"

namespace tvl::web {

// Serves app on host:port until the process receives SIGINT or SIGTERM.
//  1. Binds host:port at once; while the port is taken, tries again every 500 ms
//     for up to `wait`. When kill is true, before each retry the processes that
//     hold a listening socket on the port are killed with signal 9 — never this
//     process, never a client of the port. Not bound in time: returns the error
//     "端口 <port> 超时未释放, 启动失败"; nothing started. A port outside 0-65535
//     is refused with an error.
//  2. Serves. On a signal: logs "收到退出信号, 准备关闭服务...", runs cleanup (when
//     given), shuts the server down gracefully within 10 s, and returns Ok.
//     A listen failure (other than a port that stays taken) is logged
//     ("监听失败: ...") and returns Ok as well, unless `on_listen_failure` asks for
//     the error: then it returns "监听失败: ..." without serving or running cleanup.
// host: the listen address ("127.0.0.1" for the local services; "" = every
// interface). Blocks the calling thread.
enum class ListenFailure {
  kLogAndReturnOk,  // the services of the OS and the update tool
  kReturnError,     // programs whose supervisor restarts them when they end
};
Status StartWebServerWithGracefulShutdown(std::shared_ptr<App> app, int port, std::chrono::milliseconds wait,
                                          std::function<void()> cleanup, bool kill,
                                          const std::string& host = "127.0.0.1", ServerOptions opts = {},
                                          ListenFailure on_listen_failure = ListenFailure::kLogAndReturnOk);

// Asks a running StartWebServerWithGracefulShutdown of this process to stop, as a
// signal would (for in-process callers and tests).
void RequestStop();

// True when a TCP listener could be opened on host:port now (tested by opening
// one, as the server does).
bool IsPortAvailable(int port, const std::string& host = "");
// Waits up to `wait` for the port to be free, testing at once and then every
// 500 ms, freeing it as step 1 above when kill is true; true when it became free.
bool WaitPortAvailable(int port, std::chrono::milliseconds wait, bool kill, const std::string& host = "");
// Kills (signal 9) the processes other than this one (and its ancestors) that hold a
// listening socket on the port (found through the kernel's socket tables) and belong
// to this sandbox root (sutils::OwnProcesses; every process on the appliance). Error
// "获取端口占用失败: ..." when no process listens there.
Status KillProcessesUsingPort(int port);

}  // namespace tvl::web
