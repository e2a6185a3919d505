/*
 * Four RPC handlers pass their work as a lambda to Guard, which admits the call, runs it and turns
 * exceptions into statuses. Each lambda builds a fresh pipeline that reads the request and fills
 * the response, so calls on different gRPC threads share no pipeline object. What they do share is
 * the gate, whose counter is atomic.
 */
#include "ai/server/ai_service.h"

#include <memory>

#include "ai/classify/image_classification.h"
#include "ai/embed/clip.h"
#include "ai/face/face_recognition.h"
#include "ai/runtime/log.h"

namespace tvl::ai {

// Adding first and judging the old value makes the claim one atomic step, so two threads cannot
// both take the last place. With a limit of 2, old values 0 and 1 enter, while 2 is refused and
// its addition undone. Running can therefore briefly exceed the limit.
bool CallGate::TryEnter() {
  if (running_.fetch_add(1) >= limit_) {
    running_.fetch_sub(1);
    return false;
  }
  return true;
}

AIServiceImpl::AIServiceImpl(int max_calls_in_flight) : gate_(max_calls_in_flight) {}

template <class Fn>
grpc::Status AIServiceImpl::Guard(const char* name, Fn&& fn) {
  if (!gate_.TryEnter()) return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kServerBusy);
  // Created only after admission, so a refused call never gives back a place it did not hold. It
  // sits outside the try block, so the place is freed after a normal return and after either
  // handler has logged.
  struct Leave {
    CallGate& g;
    ~Leave() { g.Leave(); }
  } leave{gate_};
  try {
    // A status the pipeline returns, errors included, passes through unchanged and is not logged
    // here.
    return fn();
  } catch (const std::exception& e) {
    log(ERROR, "%s err: %s", name, e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    log(ERROR, "%s err: %s", name, "unknown exception");
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown exception");
  }
}

grpc::Status AIServiceImpl::ClassifyImage(grpc::ServerContext*, const ::ai::ClassificationRequest* request,
                                          ::ai::ClassificationResponse* response) {
  return Guard("ClassifyImage", [&] {
    auto pipeline = std::make_unique<AMD64ClassifyImage>();
    return pipeline->process(request, response);
  });
}

grpc::Status AIServiceImpl::RecognizeFaces(grpc::ServerContext*, const ::ai::FaceRecognitionRequest* request,
                                           ::ai::FaceRecognitionResponse* response) {
  return Guard("RecognizeFaces", [&] {
    auto pipeline = std::make_unique<AMD64RecognizeFaces>();
    return pipeline->process(request, response);
  });
}

grpc::Status AIServiceImpl::TextClip(grpc::ServerContext*, const ::ai::TextClipRequest* request,
                                     ::ai::VectorResponse* response) {
  return Guard("TextClip", [&] {
    auto pipeline = std::make_unique<AMD64Clip>();
    return pipeline->textClip(request, response);
  });
}

grpc::Status AIServiceImpl::ImageClip(grpc::ServerContext*, const ::ai::ImageClipRequest* request,
                                      ::ai::VectorResponse* response) {
  return Guard("ImageClip", [&] {
    auto pipeline = std::make_unique<AMD64Clip>();
    return pipeline->imageClip(request, response);
  });
}

}  // namespace tvl::ai
