// The server's settings from its command line, and the bound on calls in flight.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/server/ai_service.h"
#include "ai/server/options.h"
#include "common/sutils/root.h"

namespace tvl::ai {
namespace {

TEST(Options, DefaultsAndOverrides) {
  // The default pool root is worked out from the sandbox root, so the replacement must be in place
  // before parsing: "/home" below "/sandbox" gives "/sandbox/home".
  sutils::ScopedRoot root("/sandbox");
  auto d = ParseOptions({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listen, "127.0.0.1:40051");
  EXPECT_EQ(d->model_dir, "model");
  EXPECT_EQ(d->pool_roots, (std::vector<std::string>{"/sandbox/home"}));

  // The first "--pool-root" replaces the default and the second adds to it, so the result is "/a"
  // and "/b" in that order, without "/sandbox/home".
  auto o = ParseOptions({"--listen", "0.0.0.0:1234", "--model-dir", "/m", "--pool-root", "/a", "--pool-root", "/b",
                         "--max-calls", "3", "--max-pixels", "100", "--max-image-bytes", "10",
                         "--model-idle-seconds", "5"});
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_EQ(o->listen, "0.0.0.0:1234");
  EXPECT_EQ(o->model_dir, "/m");
  EXPECT_EQ(o->pool_roots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(o->max_calls_in_flight, 3);
  EXPECT_EQ(o->max_image_pixels, 100);
  EXPECT_EQ(o->max_image_bytes, 10);
  EXPECT_EQ(o->model_idle_seconds, 5);

  // Each entry breaks one rule: a missing value, a relative root, zero, a word for a number, a
  // negative number, an unknown flag or an empty address.
  const std::vector<std::vector<std::string>> bad = {
      {"--listen"}, {"--pool-root", "relative"}, {"--max-calls", "0"}, {"--max-calls", "x"},
      {"--max-pixels", "-5"}, {"--bogus"}, {"--listen", ""}, {"--model-idle-seconds", "0"},
  };
  for (const auto& args : bad) EXPECT_FALSE(ParseOptions(args)) << args[0];
}

TEST(CallGate, RefusesBeyondTheLimitAndFreesOnLeave) {
  CallGate gate(2);
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_TRUE(gate.TryEnter());
  // A refused entry takes no place: the count stays at 2, so the single Leave below is enough to
  // let one more caller in.
  EXPECT_FALSE(gate.TryEnter());
  EXPECT_EQ(gate.Running(), 2);
  gate.Leave();
  EXPECT_TRUE(gate.TryEnter());

  // The service answers at once, without running a pipeline, when the gate is full.
  AIServiceImpl full(0);
  ::ai::ClassificationRequest creq;
  ::ai::ClassificationResponse cresp;
  ::ai::TextClipRequest treq;
  ::ai::VectorResponse vresp;
  // With a limit of 0 even the first call is refused. The requests are empty and the context is
  // null, so the expected status has to come from the gate and not from the input.
  for (grpc::Status st : {full.ClassifyImage(nullptr, &creq, &cresp), full.TextClip(nullptr, &treq, &vresp)}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "服务繁忙，请稍后再试");
  }
}

}  // namespace
}  // namespace tvl::ai
