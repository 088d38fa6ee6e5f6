/*
 * Keeps, for each entry, one payload waiting for the next flush and the state of its last command.
 * Send numbers a command and lists it in awaited_, Take hands the payload out with its stamp or
 * drops it, and Answer, Refused or LinkLost later settles the result. The entry's id and awaited_
 * refer to each other, so a command that is settled or replaced also has to leave awaited_.
 */
#include "command_tracker.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "kessa/codec.h"

namespace kessa {

CommandTracker::CommandTracker(std::string reply_topic, uint64_t first_seq)
    : reply_topic_(std::move(reply_topic)), seq_(first_seq) {}

CommandTracker::Entry& CommandTracker::At(uint32_t entry) {
  // Growing the vector can move its entries, so a reference from here holds only until a later
  // call grows it again.
  if (entry >= entries_.size()) entries_.resize(entry + 1);
  return entries_[entry];
}

const CommandTracker::Entry* CommandTracker::Find(uint32_t entry) const {
  return entry < entries_.size() ? &entries_[entry] : nullptr;
}

bool CommandTracker::TakeReplySubscription() {
  if (reply_subscribed_) return false;
  reply_subscribed_ = true;
  return true;
}

void CommandTracker::Write(uint32_t entry, std::string payload) {
  At(entry).unsent = std::move(payload);
}

void CommandTracker::Send(uint32_t entry, std::string payload, int64_t deadline_ms) {
  Entry& e = At(entry);
  // The replaced command's number is forgotten, so a late answer to it finds nothing and cannot
  // settle the new command.
  if (e.id != 0) awaited_.erase(e.id);
  e.unsent = std::move(payload);
  e.id = ++seq_;
  e.command_unsent = true;
  e.deadline_ms = deadline_ms;
  // Fixed now, so that Take measures the deadline with the same clock difference even if the
  // owner's clock is learned anew before the flush.
  e.offset_ms = clocks_.OffsetMs(e.owner_seen);
  e.result = CommandResult{CommandOutcome::kWaiting, nullptr, 0};
  awaited_[e.id] = entry;
}

bool CommandTracker::Unsent(uint32_t entry) const {
  const Entry* e = Find(entry);
  return e != nullptr && e->unsent.has_value();
}

std::optional<CommandTracker::Outgoing> CommandTracker::Take(uint32_t entry, bool connected,
                                                             bool* changed, int64_t now_ms) {
  Entry* e = entry < entries_.size() ? &entries_[entry] : nullptr;
  if (e == nullptr || !e->unsent) return std::nullopt;
  std::optional<Outgoing> out;
  if (connected) {
    out = Outgoing{std::move(*e->unsent), Stamp{}};
    if (e->command_unsent) {
      out->stamp.reply_to = reply_topic_;
      out->stamp.correlation = std::to_string(e->id);
      out->stamp.deadline_ms = e->deadline_ms;
      if (e->deadline_ms != 0 && now_ms != 0) {
        // On the owner's clock as the command took it; the broker counts from now.
        int64_t left = e->deadline_ms - (now_ms + e->offset_ms);
        // Rounded up to whole seconds and at least 1: 1500 ms left gives 2, and a deadline passed
        // by 200 ms still gives 1.
        out->stamp.expiry_s =
            static_cast<uint32_t>(std::clamp<int64_t>((left + 999) / 1000, 1, UINT32_MAX));
      }
    }
  } else if (e->command_unsent) {
    awaited_.erase(e->id);
    e->result.outcome = CommandOutcome::kNotSent;
    *changed = true;
  }
  e->command_unsent = false;
  e->unsent.reset();
  return out;
}

void CommandTracker::SawOwner(uint32_t entry, const std::string& owner) {
  At(entry).owner_seen = owner;
}

int64_t CommandTracker::OwnerOffsetMs(uint32_t entry) const {
  const Entry* e = Find(entry);
  return clocks_.OffsetMs(e != nullptr ? e->owner_seen : std::string());
}

bool CommandTracker::ParseId(const std::string& c, uint64_t* id) {
  auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), *id);
  // The whole text must be one number that fits: "12x" stops before the end, and an empty or
  // overflowing text sets ec.
  return ec == std::errc() && ptr == c.data() + c.size();
}

uint32_t CommandTracker::AnswerFor(const Stamp& stamp) const {
  uint64_t id = 0;
  if (!ParseId(stamp.correlation, &id)) return UINT32_MAX;
  auto it = awaited_.find(id);
  return it != awaited_.end() ? it->second : UINT32_MAX;
}

bool CommandTracker::Answer(std::string_view payload, const Stamp& stamp, const std::string& topic,
                            bool shared) {
  uint64_t id = 0;
  if (!ParseId(stamp.correlation, &id)) return false;
  auto it = awaited_.find(id);
  if (it == awaited_.end()) return false;
  // The index is in range: Send listed it after At had made the entry, and entries_ never shrinks.
  Entry& e = entries_[it->second];
  // About another entry (another namespace's, another owner's): not the answer to this one.
  if (stamp.answers != topic) return false;
  // For an entry this client shares, only the owner whose stamp its value carries may answer:
  // anyone may publish on a reply topic of an anonymous broker, and an answer from nobody
  // would report a stop done. (A client that does not share the entry has its own ways to
  // know who runs.)
  if (stamp.owner.empty() || (shared && stamp.owner != e.owner_seen)) return false;
  // Erased only after the topic and owner checks, so a rejected answer leaves the command waiting
  // for the right one.
  awaited_.erase(it);
  if (e.id != id || e.result.outcome != CommandOutcome::kWaiting) return false;
  e.result = CommandResult{CommandOutcome::kAnswered, DecodePayload(payload), 0};
  return true;
}

void CommandTracker::LinkLost() {
  for (auto it = awaited_.begin(); it != awaited_.end();) {
    Entry& e = entries_[it->second];
    // Still listed, because the next Take either sends it on a new link or settles it as kNotSent.
    if (e.command_unsent) {
      ++it;
      continue;
    }
    if (e.id == it->first && e.result.outcome == CommandOutcome::kWaiting) {
      e.result.outcome = CommandOutcome::kLinkLost;
    }
    it = awaited_.erase(it);
  }
}

bool CommandTracker::Refused(uint32_t entry, int reason) {
  Entry* e = entry < entries_.size() ? &entries_[entry] : nullptr;
  // With no command waiting, as after plain writes alone, a refusal changes nothing.
  if (e == nullptr || e->id == 0 || e->result.outcome != CommandOutcome::kWaiting) return false;
  awaited_.erase(e->id);
  e->result = CommandResult{CommandOutcome::kRefused, nullptr, reason};
  return true;
}

CommandResult CommandTracker::Result(uint32_t entry) const {
  const Entry* e = Find(entry);
  return e != nullptr ? e->result : CommandResult{};
}

}  // namespace kessa
