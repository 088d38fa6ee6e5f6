/*
 * Lists entry numbers for later flushes; a flag byte per entry keeps out duplicates, and taking a
 * list clears its flags.
 */
#include "outbox.h"

#include <utility>

namespace kessa {

bool Outbox::Set(uint32_t entry, uint8_t bit) {
  if (entry >= flags_.size()) flags_.resize(entry + 1, 0);
  if (flags_[entry] & bit) return false;
  flags_[entry] |= bit;
  return true;
}

bool Outbox::MarkWritten(uint32_t entry, bool periodic) {
  // One bit serves both lists, so an entry waiting in writes_ is not added to periodic_ too.
  if (!Set(entry, kWritten)) return false;
  (periodic ? periodic_ : writes_).push_back(entry);
  return true;
}

void Outbox::Restate(uint32_t entry) {
  if (Set(entry, kRestate)) restate_.push_back(entry);
}

const std::vector<uint32_t>& Outbox::TakeWrites(bool periodic) {
  std::vector<uint32_t>& listed = periodic ? periodic_ : writes_;
  taken_.clear();
  for (uint32_t entry : listed) {
    if (!(flags_[entry] & kWritten)) continue;
    flags_[entry] &= ~kWritten;
    taken_.push_back(entry);
  }
  listed.clear();  // keeps its room for the next round's writes
  return taken_;
}

const std::vector<uint32_t>& Outbox::TakeRestatements() {
  taken_.clear();
  for (uint32_t entry : restate_) {
    // Cleared even when the entry is left out below, so a later Restate can list it again.
    flags_[entry] &= ~kRestate;
    if (!(flags_[entry] & kWritten)) taken_.push_back(entry);
  }
  restate_.clear();
  return taken_;
}

std::vector<Outbox::Message> Outbox::TakeAnswers() {
  std::vector<Message> taken = std::move(answers_);
  // A moved-from vector is valid but its contents are unspecified; this makes it empty.
  answers_.clear();
  return taken;
}

}  // namespace kessa
