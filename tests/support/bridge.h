// Two private brokers joined by a mosquitto bridge, for tests of a partition between sites:
// put a TcpRelay on the remote broker's port and cut it.
#pragma once

#include <chrono>
#include <string>

#include "raw_client.h"
#include "wait.h"

namespace testing_support {

// Configuration lines, for Broker's `extra_config`, that bridge the broker they are added to
// towards 127.0.0.1:`remote_port`: the README's recipe as printed (`sim/#` and `kessa-reply/#`
// both ways at QoS 1, MQTT 5; `topic_pattern` instead of `sim/#` if another), each call a
// connection of its own name, and a quick retry. They open a bridge section, so they go after
// any other line.
//
// What mosquitto 2.0.11 does with it, which a partition test has to allow for:
// - It retries about every two seconds while the remote is unreachable.
// - Non-retained messages published during a partition are lost, not queued.
// - On reconnecting, each side hands the other its retained messages of `topic_pattern`. A
//   topic that both held before the partition and that one side rewrote during it ends up
//   swapped: the side that rewrote it gets the other's older value back, the other side gets
//   the new one. A topic first written during the partition reaches both.
// - MQTT 5 user properties and the retain flag cross in both directions.
// `v5` false leaves out the recipe's `bridge_protocol_version mqttv50`: a bridge of mosquitto's
// default MQTT 3.1.1, which strips every user property and expiry.
std::string BridgeConfig(int remote_port, const std::string& topic_pattern = "sim/#",
                         bool v5 = true);

// Publishes non-retained probes on `probe_topic` through `publisher` until `subscriber`, on
// the other broker and subscribed to a filter that covers the topic, receives one. Probing
// from the remote broker's side waits for the bridge's subscription there, which it makes only
// once connected.
bool WaitForBridge(RawClient& publisher, RawClient& subscriber, const std::string& probe_topic,
                   std::chrono::milliseconds timeout = kDefaultWait);

}  // namespace testing_support
