// A plain MQTT 5 client for tests, independent of the store: it sees the wire as any other
// tool would. It subscribes to a filter and keeps the last payload of every topic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace testing_support {

// What the broker retains below `filter`, as a client that connects now reads it: the replay
// of a fresh subscription, complete (an UNSUBSCRIBE sent after it is answered only once the
// replay has been queued). Empty on a timeout.
std::map<std::string, std::string> RetainedSnapshot(int port, const std::string& filter,
                                                    const std::string& username = "",
                                                    const std::string& password = "");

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
  // Waits until at most `limit` publishes await the broker's acknowledgement: a flooding
  // writer uses it to go as fast as the broker takes messages, not as fast as memory fills.
  bool WaitUnacknowledgedAtMost(int limit, std::chrono::milliseconds timeout);

  std::optional<std::string> Last(const std::string& topic);
  // Messages received on `topic` so far.
  int Count(const std::string& topic);
  // Waits until the last payload of `topic` equals `payload`.
  bool WaitFor(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout);

 private:
  static void OnConnect(mosquitto*, void*, int rc);
  static void OnMessage(mosquitto*, void*, const mosquitto_message*);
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
  std::map<std::string, int> count_;
  long published_ = 0;
  long acknowledged_ = 0;
};

}  // namespace testing_support
