// tarvelleai: the AI server. Serves ai.AIService over gRPC until the process is
// ended by a signal; the model runtime is built by the first call that needs it.
#include <linux/close_range.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "ai/runtime/image_source.h"
#include "ai/runtime/settings.h"
#include "ai/server/ai_service.h"
#include "ai/server/options.h"
#include "common/log/log.h"

namespace {

// OpenCV's image library reads its pixel limit from the environment once, when it
// is loaded; to apply the setting the program starts itself again with it set.
void ApplyPixelLimit(long long max_pixels, char** argv) {
  const std::string want = std::to_string(max_pixels);
  const char* have = std::getenv(tvl::ai::kOpenCvPixelLimitEnv);
  if (have && want == have) return;
  ::setenv(tvl::ai::kOpenCvPixelLimitEnv, want.c_str(), 1);
  // The program again with its three streams only (the failed exec below keeps them).
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  // Its own file by name, so that the process keeps the name `ps` and `pgrep` show
  // (started as "/proc/self/exe" it would be called "exe"); that link when the file
  // has no name any more.
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    ::execv(self, argv);
  }
  ::execv("/proc/self/exe", argv);
  // Keeps going: the server's own pixel check still applies.
  TVL_LOGW("tarvelleai: cannot restart itself with the pixel limit: {}", std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  // A bad command line is told on standard error with the usage, before anything
  // else is done; the server's own entries then go to standard output with their
  // level prefix.
  tvl::log::UseStderr();
  auto settings = tvl::ai::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!settings) {
    TVL_LOGE("tarvelleai: {}", settings.error().msg);
    std::cerr << tvl::ai::kUsage;
    return 2;
  }
  tvl::log::UseLevelPrefixStdout();
  ApplyPixelLimit(settings->max_image_pixels, argv);
  // Blocks of a megabyte or more (decoded pictures, model buffers) get mappings of
  // their own, given back to the system when freed; without a fixed threshold the
  // allocator raises it after each such free and keeps later pictures in its heaps,
  // so the resident size would creep towards the sum of every thread's largest call.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  tvl::ai::SetAiSettings(*settings);
  const tvl::ai::AiSettings& s = tvl::ai::Settings();

  tvl::ai::AIServiceImpl service(s.max_calls_in_flight);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(s.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  grpc::ResourceQuota quota("tarvelleai");
  quota.SetMaxThreads(s.max_calls_in_flight + 8);  // the gate answers the calls beyond
  builder.SetResourceQuota(quota);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    TVL_LOGE("tarvelleai: cannot listen on {}", s.listen);
    return 1;
  }
  std::string address = s.listen.substr(0, s.listen.rfind(':')) + ":" + std::to_string(port);
  std::cout << "Server listening on " << address << std::endl;
  server->Wait();
  return 0;
}
