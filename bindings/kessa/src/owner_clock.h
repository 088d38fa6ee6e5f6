// What a client knows of each owner's wall clock: the offset from this host's clock, learnt
// from the owner's own time (kessa-now) on what it sends, so that a command's deadline is
// written on the clock that judges it. A client hours off still gets the answer time it asked
// for; one that has not heard the owner yet writes on its own clock.
//
// A message that took long to arrive makes the offset smaller than it is, and the deadline
// earlier than asked: the owner then refuses sooner, the safe side.
// Anyone can copy an owner's stamp with a false kessa-now, and nothing here can tell: the owner
// bounds every deadline by the message's expiry as the broker hands it over (OwnerCore::Hear),
// which no clock moves.
//
// Threads: none of its own; the caller guards it (InstanceImpl's mu_).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace kessa {

class OwnerClock {
 public:
  OwnerClock() = default;
  OwnerClock(const OwnerClock&) = delete;  // last_learnt_ points into its own map
  OwnerClock& operator=(const OwnerClock&) = delete;

  // Owners remembered at most; past it the oldest-learnt are forgotten, all at once (a fleet
  // tool meets many owners and needs none of their clocks: stops carry no deadline).
  static constexpr size_t kOwnersKept = 256;

  // `owner_now_ms`: the owner's kessa-now on a message heard live at `local_now_ms`.
  void Learn(const std::string& owner, int64_t owner_now_ms, int64_t local_now_ms) {
    if (owner.empty() || owner_now_ms <= 0) return;
    last_ = owner_now_ms - local_now_ms;
    known_ = true;
    // Nearly every message comes from the owner of the one before: its offset is written
    // where the map keeps it, without hashing its id again.
    if (last_learnt_ != nullptr && last_learnt_->first == owner) {
      last_learnt_->second = last_;
      return;
    }
    if (offsets_.size() >= kOwnersKept && offsets_.count(owner) == 0) offsets_.clear();
    last_learnt_ = &*offsets_.insert_or_assign(owner, last_).first;
  }

  // The offset to add to this host's clock for `owner`: its own if it was heard, else the
  // last one learnt from any owner, else 0.
  int64_t OffsetMs(const std::string& owner) const {
    auto it = offsets_.find(owner);
    if (it != offsets_.end()) return it->second;
    return known_ ? last_ : 0;
  }

 private:
  std::unordered_map<std::string, int64_t> offsets_;
  // The map's element for the owner learnt last (a map's elements stay where they are until
  // cleared, and a clear is followed by the owner's insertion at once).
  std::pair<const std::string, int64_t>* last_learnt_ = nullptr;
  int64_t last_ = 0;
  bool known_ = false;
};

}  // namespace kessa
