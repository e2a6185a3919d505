// The AI server's side of the SDK's wire test, on the server's own copy of the
// messages (a program cannot hold both copies: they share their names).
//
//   sdk_ai_wire_peer decode <Message>   bytes on stdin  -> the message as JSON on stdout
//   sdk_ai_wire_peer encode <Message>   JSON on stdin   -> the message's bytes on stdout
//   sdk_ai_wire_peer methods            the service's calls: "<name> <input> <output>" a line
//
// <Message> is a full name ("ai.VectorResponse"). Exit status 1 on any failure.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "ai/proto/ai_service.pb.h"

namespace pb = google::protobuf;

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string mode = argc > 1 ? argv[1] : "";
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  if (mode == "methods") {
    const auto* svc = ai::FaceRecognitionRequest::descriptor()->file()->FindServiceByName("AIService");
    if (svc == nullptr) return 1;
    for (int i = 0; i < svc->method_count(); ++i) {
      const auto* m = svc->method(i);
      std::cout << svc->full_name() << "." << m->name() << " " << m->input_type()->full_name() << " "
                << m->output_type()->full_name() << "\n";
    }
    return 0;
  }
  if (argc < 3) return 1;
  const pb::Descriptor* d = pool->FindMessageTypeByName(argv[2]);
  if (d == nullptr) return 1;
  std::unique_ptr<pb::Message> msg(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out;
  if (mode == "decode") {
    if (!msg->ParseFromString(in)) return 1;
    pb::util::JsonPrintOptions o;
    o.always_print_primitive_fields = true;
    if (!pb::util::MessageToJsonString(*msg, &out, o).ok()) return 1;
  } else if (mode == "encode") {
    if (!pb::util::JsonStringToMessage(in, msg.get()).ok()) return 1;
    if (!msg->SerializeToString(&out)) return 1;
  } else {
    return 1;
  }
  std::cout << out;
  return 0;
}
