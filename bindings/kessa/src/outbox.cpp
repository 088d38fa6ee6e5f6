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
  if (!Set(entry, kWritten)) return false;
  (periodic ? periodic_ : writes_).push_back(entry);
  return true;
}

void Outbox::Restate(uint32_t entry) {
  if (Set(entry, kRestate)) restate_.push_back(entry);
}

std::vector<uint32_t> Outbox::TakeWrites(bool periodic) {
  std::vector<uint32_t> listed = std::move(periodic ? periodic_ : writes_);
  (periodic ? periodic_ : writes_).clear();
  std::vector<uint32_t> taken;
  for (uint32_t entry : listed) {
    if (!(flags_[entry] & kWritten)) continue;
    flags_[entry] &= ~kWritten;
    taken.push_back(entry);
  }
  return taken;
}

std::vector<uint32_t> Outbox::TakeRestatements() {
  std::vector<uint32_t> listed = std::move(restate_);
  restate_.clear();
  std::vector<uint32_t> taken;
  for (uint32_t entry : listed) {
    flags_[entry] &= ~kRestate;
    if (!(flags_[entry] & kWritten)) taken.push_back(entry);
  }
  return taken;
}

std::vector<Outbox::Message> Outbox::TakeAnswers() {
  std::vector<Message> taken = std::move(answers_);
  answers_.clear();
  return taken;
}

}  // namespace kessa
