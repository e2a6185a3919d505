// The message bus handler: the NATS server unit and the service's connection to it.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class MessageService : public OSService {
 public:
  // The service's connection, shared: it stays open while the caller holds it, even
  // after the handler's Destroy. Empty before Init and after Destroy.
  virtual natsasync::Connection GetNatsConn() = 0;
  // The JetStream context of that connection, shared likewise (it keeps the
  // connection open). Empty before Init and after Destroy.
  virtual natsasync::JetStream GetJetStream() = 0;
  // The async event bus set up on that connection (null when its set-up failed).
  virtual std::shared_ptr<natsasync::AsyncHandler> GetAsyncBus() = 0;
  // Publishes value as JSON on subject.
  virtual Status Publish(const std::string& subject, const nlohmann::json& value) = 0;
  // Publishes to JetStream and waits for the stream's acknowledgement.
  virtual Result<natsasync::PubAck> JetStreamPublish(const std::string& subject, const std::string& data) = 0;
  // Publishes to JetStream without waiting; the acknowledgement is handled by the
  // handler.
  virtual Status JetStreamPublishAsync(const std::string& subject, const std::string& data) = 0;
  // Lets go of the handler's connection, stops the server unit and wipes its store;
  // it does not start the unit again.
  virtual Status ResetNats() = 0;
};

}  // namespace tvl::osservice
