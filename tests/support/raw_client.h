// A plain MQTT 5 client for tests, independent of the store: it sees the wire as any other
// tool would. It subscribes to a filter and keeps the last payload of every topic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace testing_support {

// What the broker retains below `filter`, as a client that connects now reads it: the replay
// of a fresh subscription, complete (an UNSUBSCRIBE sent after it is answered only once the
// replay has been queued). Empty on a timeout.
std::map<std::string, std::string> RetainedSnapshot(int port, const std::string& filter,
                                                    const std::string& username = "",
                                                    const std::string& password = "");

// MQTT 5 user properties, in the order they came.
using UserProperties = std::vector<std::pair<std::string, std::string>>;

class RawClient {
 public:
  // With `no_local` the client never hears its own publishes, so what it sees came from
  // someone else.
  RawClient(int port, const std::string& filter, const std::string& username = "",
            const std::string& password = "", bool no_local = true);
  ~RawClient();

  // Waits until connected and, with a filter, until the broker answered the subscription (so
  // that a message published after this returns reaches the client).
  bool WaitConnected(std::chrono::milliseconds timeout);
  // The broker's answer to CONNECT (0 = accepted), once it came.
  std::optional<int> ConnectResult();
  void Publish(const std::string& topic, const std::string& payload, bool retain = true);
  // With `properties` as MQTT 5 user properties: a forged or copied stamp, say.
  void Publish(const std::string& topic, const std::string& payload, bool retain,
               const UserProperties& properties);
  // Waits until at most `limit` publishes await the broker's acknowledgement: a flooding
  // writer uses it to go as fast as the broker takes messages, not as fast as memory fills.
  bool WaitUnacknowledgedAtMost(int limit, std::chrono::milliseconds timeout);

  std::optional<std::string> Last(const std::string& topic);
  // The user properties of the last message on `topic`.
  UserProperties LastProperties(const std::string& topic);
  // Messages received on `topic` so far.
  int Count(const std::string& topic);
  // Waits until the last payload of `topic` equals `payload`.
  bool WaitFor(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout);

 private:
  static void OnConnect(mosquitto*, void*, int rc);
  static void OnMessage(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);
  static void OnPublish(mosquitto*, void*, int mid);
  static void OnSubscribe(mosquitto*, void*, int mid, int count, const int* granted);

  mosquitto* mosq_ = nullptr;
  std::string filter_;
  bool no_local_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> connect_rc_;
  bool subscribed_ = false;
  std::map<std::string, std::string> last_;
  std::map<std::string, UserProperties> last_properties_;
  std::map<std::string, int> count_;
  long published_ = 0;
  long acknowledged_ = 0;
};

}  // namespace testing_support
