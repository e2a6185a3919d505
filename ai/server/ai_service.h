// The RPC boundary of the AI server: each call makes its own pipeline object, runs
// it, and turns an escaping exception into a status. The number of calls running at
// once is bounded; calls beyond it are answered at once with RESOURCE_EXHAUSTED.
#pragma once

#include <atomic>

#include <grpcpp/grpcpp.h>

#include "ai/proto/ai_service.grpc.pb.h"

namespace tvl::ai {

inline constexpr const char* kServerBusy = "服务繁忙，请稍后再试";

// Counts calls in flight against a limit. Thread-safe.
class CallGate {
 public:
  explicit CallGate(int limit) : limit_(limit) {}
  // True when the call may run; it must then call Leave.
  bool TryEnter();
  void Leave() { running_.fetch_sub(1); }
  int Running() const { return running_.load(); }

 private:
  const int limit_;
  std::atomic<int> running_{0};
};

class AIServiceImpl final : public ::ai::AIService::Service {
 public:
  explicit AIServiceImpl(int max_calls_in_flight);

  grpc::Status ClassifyImage(grpc::ServerContext* context, const ::ai::ClassificationRequest* request,
                             ::ai::ClassificationResponse* response) override;
  grpc::Status RecognizeFaces(grpc::ServerContext* context, const ::ai::FaceRecognitionRequest* request,
                              ::ai::FaceRecognitionResponse* response) override;
  grpc::Status TextClip(grpc::ServerContext* context, const ::ai::TextClipRequest* request,
                        ::ai::VectorResponse* response) override;
  grpc::Status ImageClip(grpc::ServerContext* context, const ::ai::ImageClipRequest* request,
                         ::ai::VectorResponse* response) override;

 private:
  // Runs fn under the gate. A std::exception becomes status 13 with its text and the
  // line "<name> err: <text>"; any other exception status 2, also logged.
  template <class Fn>
  grpc::Status Guard(const char* name, Fn&& fn);

  CallGate gate_;
};

}  // namespace tvl::ai
