// A client instance's writes on their way to the owner: the value written and not sent yet,
// and for a SendCommand its correlation number, deadline and what became of it (answered,
// refused by the broker, not sent, link lost), with the reply topic its answers come on and
// the owner whose stamp each entry's last value carried (who may answer for it).
//
// Threads: none of its own and no lock; the instance calls it with its own lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kessa/kessa.h"
#include "owner_clock.h"
#include "transport.h"

namespace kessa {

class CommandTracker {
 public:
  // `reply_topic`: below kReplyPrefix, unique to the instance; `first_seq` the correlation
  // number before the first (from a random start, so that one client's numbers say nothing of
  // another's).
  CommandTracker(std::string reply_topic, uint64_t first_seq);

  const std::string& ReplyTopic() const { return reply_topic_; }
  // True once, for the first command: its caller subscribes the reply topic before sending.
  bool TakeReplySubscription();

  // A plain write (Set): sent as written with the next flush, no answer awaited.
  void Write(uint32_t entry, std::string payload);
  // A command that awaits its answer; `deadline_ms` 0: none, else on the clock of the entry's
  // owner (see OwnerOffsetMs). Replaces the entry's last one.
  void Send(uint32_t entry, std::string payload, int64_t deadline_ms);
  // An unsent write of the entry waits for its flush.
  bool Unsent(uint32_t entry) const;

  struct Outgoing {
    std::string payload;
    Stamp stamp;  // the reply topic, correlation and deadline of a command
  };
  // The flush takes the entry's unsent write: to be sent if `connected`; otherwise dropped
  // rather than sent late, and a command among them is not sent (*changed then). With this
  // host's clock `now_ms`, a command's message expiry is what is left of its answer time.
  std::optional<Outgoing> Take(uint32_t entry, bool connected, bool* changed, int64_t now_ms = 0);

  // The owner whose stamp the entry's last value carried.
  void SawOwner(uint32_t entry, const std::string& owner);
  // An owner's clock (kessa-now) on a message of its heard live, or on a genuine answer, at
  // this host's `local_now_ms`.
  void HeardOwnerClock(const std::string& owner, int64_t owner_now_ms, int64_t local_now_ms) {
    clocks_.Learn(owner, owner_now_ms, local_now_ms);
  }
  // What to add to this host's clock for a deadline on the clock of the entry's owner.
  int64_t OwnerOffsetMs(uint32_t entry) const;
  // The entry whose awaited command `stamp` (on the reply topic) names, or UINT32_MAX.
  uint32_t AnswerFor(const Stamp& stamp) const;
  // The answer `stamp` carries for that entry, whose topic is `topic`; `shared` says whether
  // the client shares the entry. True when it settled the command.
  bool Answer(std::string_view payload, const Stamp& stamp, const std::string& topic, bool shared);

  // The link is gone: a sent command's answer is lost with it (the session is clean); one not
  // sent yet is settled by its flush.
  void LinkLost();
  // The broker refused a publish of the entry (an ACL): its command is never answered. True
  // when that settled one.
  bool Refused(uint32_t entry, int reason);

  CommandResult Result(uint32_t entry) const;
  bool Waiting(uint32_t entry) const { return Result(entry).outcome == CommandOutcome::kWaiting; }

 private:
  struct Entry {
    std::optional<std::string> unsent;  // written, not sent yet
    uint64_t id = 0;                    // the last command's correlation number (0: none)
    bool command_unsent = false;        // that command is in `unsent`
    int64_t deadline_ms = 0;
    int64_t offset_ms = 0;  // the owner's clock less ours, when the command was made
    std::string owner_seen;
    CommandResult result;
  };
  Entry& At(uint32_t entry);
  const Entry* Find(uint32_t entry) const;
  static bool ParseId(const std::string& correlation, uint64_t* id);

  const std::string reply_topic_;
  bool reply_subscribed_ = false;
  uint64_t seq_;
  std::vector<Entry> entries_;
  std::unordered_map<uint64_t, uint32_t> awaited_;  // correlation number → entry
  OwnerClock clocks_;
};

}  // namespace kessa
