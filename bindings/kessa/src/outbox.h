// What the next flushes send: the writes listed for Flush and for the automatic flush (the
// periodic ones), in write order; the owned entries to be looked at again (OwnerCore decides
// whether they are said again); and the answers to clients' commands, which go out after
// them.
//
// Threads: none of its own and no lock; the instance calls it with its own lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport.h"

namespace kessa {

class Outbox {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    Stamp stamp;
    int qos = 1;
    bool retain = true;
    uint32_t entry = UINT32_MAX;  // an owned entry's publish: OwnerCore hears how it went
  };

  // Lists a write for the next flush of its kind; false when it was listed already.
  bool MarkWritten(uint32_t entry, bool periodic);
  bool Written(uint32_t entry) const { return Flag(entry, kWritten); }
  bool HasWrites() const { return !writes_.empty() || !periodic_.empty(); }
  // Lists an owned entry to be said again if the broker holds something other than its value
  // in force: after a remote change, a replay, another owner's publish.
  void Restate(uint32_t entry);
  // An answer to a client's command: it leaves after the restatements, with the next flush.
  void Answer(Message answer) { answers_.push_back(std::move(answer)); }
  uint64_t NextAnswerSeq() { return ++answer_seq_; }

  // The writes listed (periodic: those of the automatic flush), unlisted now, in order.
  // Both Takes return the Outbox's own list, valid until the next Take: every flush takes
  // them, and a list of its own each time would cost allocations on every round.
  const std::vector<uint32_t>& TakeWrites(bool periodic);
  // The entries listed to be said again, unlisted now; one with an unsent write of its own is
  // left out: it goes with its Flush, in order with the writes before it.
  const std::vector<uint32_t>& TakeRestatements();
  std::vector<Message> TakeAnswers();

 private:
  static constexpr uint8_t kWritten = 1, kRestate = 2;
  bool Flag(uint32_t entry, uint8_t bit) const {
    return entry < flags_.size() && (flags_[entry] & bit) != 0;
  }
  // Sets the bit; false when it was set already.
  bool Set(uint32_t entry, uint8_t bit);

  std::vector<uint8_t> flags_;  // per entry
  std::vector<uint32_t> writes_;
  std::vector<uint32_t> periodic_;
  std::vector<uint32_t> restate_;
  std::vector<uint32_t> taken_;  // what the last Take returned
  std::vector<Message> answers_;
  uint64_t answer_seq_ = 0;  // the last answer's sequence number
};

}  // namespace kessa
