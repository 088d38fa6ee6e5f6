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

namespace kessa {

class OwnerClock {
 public:
  // Owners remembered at most; past it the oldest-learnt are forgotten, all at once (a fleet
  // tool meets many owners and needs none of their clocks: stops carry no deadline).
  static constexpr size_t kOwnersKept = 256;

  // `owner_now_ms`: the owner's kessa-now on a message heard live at `local_now_ms`.
  void Learn(const std::string& owner, int64_t owner_now_ms, int64_t local_now_ms) {
    if (owner.empty() || owner_now_ms <= 0) return;
    if (offsets_.size() >= kOwnersKept && offsets_.count(owner) == 0) offsets_.clear();
    last_ = owner_now_ms - local_now_ms;
    offsets_[owner] = last_;
    known_ = true;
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
  int64_t last_ = 0;
  bool known_ = false;
};

}  // namespace kessa
