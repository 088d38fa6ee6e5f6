// The in-process hub: one per name, shared by every memory:// instance of that name. It keeps
// the retained value of every topic, like a broker, and delivers a publish to every other
// member whose filters match, never to the publisher (MQTT's No Local).
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "transport.h"

namespace kessa {
namespace {

class MemoryTransport;

struct Hub {
  std::mutex mu;  // guards members, retained and each member's filters; held while delivering
  std::set<MemoryTransport*> members;
  std::map<std::string, std::string, std::less<>> retained;
};

Hub& HubNamed(const std::string& name) {
  // Never destroyed: members may outlive static destruction order at process exit.
  static auto* mu = new std::mutex;
  static auto* hubs = new std::map<std::string, Hub*>;
  std::lock_guard<std::mutex> lock(*mu);
  Hub*& hub = (*hubs)[name];
  if (hub == nullptr) hub = new Hub;
  return *hub;
}

class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(const std::string& hub) : hub_(HubNamed(hub)) {}
  ~MemoryTransport() override { Stop(); }

  void Start(TransportSink* sink) override {
    {
      std::lock_guard<std::mutex> lock(hub_.mu);
      sink_ = sink;
      hub_.members.insert(this);
    }
    sink->OnConnected();
  }

  void Subscribe(const std::string& filter) override {
    std::lock_guard<std::mutex> lock(hub_.mu);
    if (sink_ == nullptr) return;
    filters_.push_back(filter);
    for (const auto& [topic, payload] : hub_.retained) {
      if (TopicMatches(filter, topic)) sink_->OnMessage(topic, payload, true);
    }
  }

  void Publish(const std::string& topic, const std::string& payload) override {
    std::lock_guard<std::mutex> lock(hub_.mu);
    if (sink_ == nullptr) return;
    hub_.retained[topic] = payload;
    for (MemoryTransport* member : hub_.members) {
      if (member == this) continue;
      for (const auto& filter : member->filters_) {
        if (TopicMatches(filter, topic)) {
          member->sink_->OnMessage(topic, payload, false);
          break;
        }
      }
    }
  }

  bool IsConnected() const override { return true; }
  bool SinkMayWait() const override { return false; }

  void Stop() override {
    std::lock_guard<std::mutex> lock(hub_.mu);
    hub_.members.erase(this);
    sink_ = nullptr;
  }

 private:
  Hub& hub_;
  TransportSink* sink_ = nullptr;     // guarded by hub_.mu
  std::vector<std::string> filters_;  // guarded by hub_.mu
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  size_t f = 0;
  size_t t = 0;
  while (true) {
    size_t f_end = filter.find('/', f);
    std::string_view f_level =
        filter.substr(f, f_end == std::string_view::npos ? filter.npos : f_end - f);
    if (f_level == "#") return true;
    if (t > topic.size()) return false;
    size_t t_end = topic.find('/', t);
    std::string_view t_level =
        topic.substr(t, t_end == std::string_view::npos ? topic.npos : t_end - t);
    if (f_level != "+" && f_level != t_level) return false;
    bool f_last = f_end == std::string_view::npos;
    bool t_last = t_end == std::string_view::npos;
    if (f_last || t_last) {
      if (f_last && t_last) return true;
      // "a/#" also matches "a" itself.
      return t_last && filter.substr(f_end + 1) == "#";
    }
    f = f_end + 1;
    t = t_end + 1;
  }
}

std::unique_ptr<Transport> MakeMemoryTransport(const std::string& hub) {
  return std::make_unique<MemoryTransport>(hub);
}

}  // namespace kessa
