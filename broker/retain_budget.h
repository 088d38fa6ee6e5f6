// How much of the broker's retained values one client may create. The broker saves every
// retained value to its store every second or two, in its only thread, all of them each time:
// a client that retains a new name with every message would grow that save until it holds up
// every other client, an emergency stop among them, for hundreds of milliseconds. The budget
// keeps what one client can add small, and so what a save costs.
//
// A retained value is charged to the client that created it, whoever writes it later. A write
// to a name that holds no retained value yet is kept only while its writer stays within its
// budget (names, and bytes of name and payload); past it the write is still delivered, but not
// kept. A write over a value that is kept always is, so that a stop on an entry that exists is
// never refused (its bytes go to the value's creator); an empty retained write deletes the value
// and gives its creator the room back. Values restored from the broker's store at its start are
// unknown here: the first write to one is taken as a new name.
//
// Not thread-safe: the broker calls its plugins from its one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace telvane_broker {

class RetainBudget {
 public:
  RetainBudget(uint64_t names_per_client, uint64_t bytes_per_client)
      : names_per_client_(names_per_client), bytes_per_client_(bytes_per_client) {}

  // A retained write by `client` of `payload_bytes` to `topic`: whether the broker keeps it.
  bool Keep(std::string_view client, std::string_view topic, uint64_t payload_bytes);

  uint64_t Names(std::string_view client) const;
  uint64_t Bytes(std::string_view client) const;

 private:
  struct Value {
    std::string creator;
    uint64_t bytes;
  };
  struct Usage {
    uint64_t names = 0;
    uint64_t bytes = 0;
  };

  void Release(const Value& value);

  const uint64_t names_per_client_, bytes_per_client_;
  std::unordered_map<std::string, Value> values_;  // by topic
  std::unordered_map<std::string, Usage> usage_;   // by client id; only clients with a value
};

}  // namespace telvane_broker
