// What an instance needs of a network: publish retained text, subscribe to topic filters,
// and hear messages and (re)connections. Internal to the store.
//
// Threads: Publish and Subscribe may be called from any thread. The sink is called from the
// transport's own thread (MQTT) or from the publishing thread (memory hub); a sink call must
// not call back into the same transport's Stop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kessa/settings.h"

namespace kessa {

class TransportSink {
 public:
  virtual ~TransportSink() = default;
  // `retained` is true for a value replayed on subscribing, false for a live change.
  virtual void OnMessage(std::string_view topic, std::string_view payload, bool retained) = 0;
  // Called after every successful (re)connection, once the subscriptions are renewed.
  virtual void OnConnected() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Start(TransportSink* sink) = 0;
  // The transport remembers its filters and renews them on every reconnection.
  virtual void Subscribe(const std::string& filter) = 0;
  // Retained, QoS 1. Dropped while disconnected: the sink's OnConnected republishes.
  virtual void Publish(const std::string& topic, const std::string& payload) = 0;
  virtual bool IsConnected() const = 0;
  // True when the sink is called on the transport's own thread, which may then wait for the
  // instance to catch up: the wait holds the network back instead of growing a queue. False
  // when the sink runs on a publisher's thread, which may be another instance's listener.
  virtual bool SinkMayWait() const = 0;
  // Stops all delivery; no sink call happens after it returns.
  virtual void Stop() = 0;
};

std::unique_ptr<Transport> MakeMemoryTransport(const std::string& hub);
std::unique_ptr<Transport> MakeMqttTransport(const Settings& settings);

// MQTT's topic filter match, for the memory hub: '+' is one level, a final '#' any rest.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace kessa
