// The message bus handler: the NATS server unit and the service's connection to it.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

typedef struct __natsConnection natsConnection;
typedef struct __jsCtx jsCtx;

namespace tvl::osservice {
// The acknowledgement of a JetStream publish.
struct PubAck {
  std::string stream;
  uint64_t sequence = 0;
  bool duplicate = false;
};
}  // namespace tvl::osservice

namespace tvl::osservice {

class MessageService : public OSService {
 public:
  // The service's NATS connection (owned by the handler; null before Init).
  virtual natsConnection* GetNatsConn() = 0;
  // The JetStream context of that connection (owned by the handler).
  virtual jsCtx* GetJetStream() = 0;
  // Publishes value as JSON on subject.
  virtual Status Publish(const std::string& subject, const nlohmann::json& value) = 0;
  // Publishes to JetStream and waits for the stream's acknowledgement.
  virtual Result<PubAck> JetStreamPublish(const std::string& subject, const std::string& data) = 0;
  // Publishes to JetStream without waiting; the acknowledgement is handled by the
  // handler.
  virtual Status JetStreamPublishAsync(const std::string& subject, const std::string& data) = 0;
  // Stops the server unit, wipes its store and starts it again.
  virtual Status ResetNats() = 0;
};

}  // namespace tvl::osservice
