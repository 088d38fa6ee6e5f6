// Whether the broker hands an owner back its own values with its stamp stripped, as a mosquitto
// bridge that speaks MQTT 3.1.1 does: such a bridge carries no user property and no expiry, and
// whenever it (re)connects each side hands the other its retained values, so the owner hears
// copies of what it published, unstamped, from a broker on either side of the bridge (live, or
// in the snapshot of a new session after a fail-over).
//
// Only entries no client writes count (pinned and periodic ones: the owner's liveness and
// telemetry), and only a retained message without a stamp that says exactly the value in force:
// a copy, never a plain client's command. One such write can be a person's mosquitto_pub by hand;
// a bridge hands back all of them at once, so it takes kEntries distinct entries to say so.
//
// Threads: none of its own and no lock; the instance calls it with its own lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace kessa {

class StrippedCopies {
 public:
  static constexpr size_t kEntries = 3;

  // A retained, unstamped message for `entry`, an entry no client writes, that says its value
  // in force. True once, on the copy that makes a bridge that strips stamps certain: the caller
  // says so then.
  bool Copy(uint32_t entry) {
    if (told_) return false;
    entries_.insert(entry);
    if (entries_.size() < kEntries) return false;
    told_ = true;
    entries_.clear();
    return true;
  }

 private:
  std::set<uint32_t> entries_;
  bool told_ = false;
};

}  // namespace kessa
