// Commands and their answers: a client's SendCommand and the wait for its result, the answer
// it takes from its reply topic, and the answers an owner lists for the next flush.
//
// Threads: SendCommand and WaitForCommandResult take mu_ (SendCommand then flushes, outside
// it); the ...Locked ones are called with mu_ held.
#include "instance.h"

#include <charconv>

#include "kessa/codec.h"
#include "wall_clock.h"

namespace kessa {
namespace {

// True for a topic an owner may answer on: plain levels below the prefix, where no table can
// be (CheckNamespace keeps every namespace out of it).
bool IsReplyTopic(std::string_view topic) {
  if (topic.size() <= kReplyPrefix.size() || topic.substr(0, kReplyPrefix.size()) != kReplyPrefix) {
    return false;
  }
  std::string_view rest = topic.substr(kReplyPrefix.size());
  return rest.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos &&
         rest.front() != '/' && rest.back() != '/' && rest.find("//") == std::string_view::npos;
}

}  // namespace

bool InstanceImpl::SendCommand(uint32_t entry, std::shared_ptr<const Value> value,
                               std::chrono::milliseconds deadline) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  bool subscribe = false;
  {
    telvane::MutexLock lock(mu_);
    if (entry >= entries_.size() || config_.role != InstanceRole::kClient) return false;
    EntryData& e = entries_[entry];
    if (e.command_id != 0) commands_.erase(e.command_id);
    e.command = EncodePayload(*value);
    e.value = std::move(value);
    ++e.version;
    e.command_id = ++command_seq_;
    e.command_unsent = true;
    e.command_deadline_ms = deadline.count() > 0 ? WallClockMs() + deadline.count() : 0;
    e.result = CommandResult{CommandOutcome::kWaiting, nullptr, 0};
    commands_[e.command_id] = entry;
    MarkWrittenLocked(entry);
    subscribe = !reply_subscribed_ && transport_ != nullptr;
    reply_subscribed_ = true;
    if (subscribe) ++subscriptions_;
  }
  changed_.NotifyAll();
  // The broker takes a connection's packets in order: the subscription is in place before
  // the command reaches the owner, so its answer cannot pass us by.
  if (subscribe) transport_->Subscribe(reply_topic_);
  Flush();
  return true;
}

CommandResult InstanceImpl::WaitForCommandResult(uint32_t entry,
                                                 std::chrono::milliseconds timeout) {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (entry >= entries_.size()) return CommandResult{};
  while (!stopping_ && entries_[entry].result.outcome == CommandOutcome::kWaiting) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  return entries_[entry].result;
}

void InstanceImpl::AnswerLocked(uint32_t entry, const Stamp& asker) {
  const EntryData& e = entries_[entry];
  if (!IsReplyTopic(asker.reply_to) || !e.value) return;
  answers_.push_back(Outgoing{
      asker.reply_to, EncodePayload(*e.value),
      Stamp{owner_id_, ++answer_seq_, "", asker.correlation, TopicForName(settings_.ns, e.name)}, 1,
      false});
}

void InstanceImpl::TakeAnswersLocked(std::vector<Outgoing>* out) {
  for (auto& answer : answers_) out->push_back(std::move(answer));
  answers_.clear();
}

void InstanceImpl::OnAnswerLocked(std::string_view payload, const Stamp& stamp) {
  uint64_t id = 0;
  const std::string& c = stamp.correlation;
  auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), id);
  if (ec != std::errc() || ptr != c.data() + c.size()) return;
  auto it = commands_.find(id);
  if (it == commands_.end()) return;
  EntryData& e = entries_[it->second];
  // About another entry (another namespace's, another owner's): not the answer to this one.
  if (stamp.answers != TopicForName(settings_.ns, e.name)) return;
  // For an entry this client shares, only the owner whose stamp its value carries may answer:
  // anyone may publish on a reply topic of an anonymous broker, and an answer from nobody
  // would report a stop done. (A client that does not share the entry has its own ways to
  // know who runs.)
  bool shared = false;
  for (const auto& filter : roots_) shared = shared || TopicMatches(filter, e.name);
  if (stamp.owner.empty() || (shared && stamp.owner != e.owner_seen)) return;
  commands_.erase(it);
  if (e.command_id != id || e.result.outcome != CommandOutcome::kWaiting) return;
  e.result = CommandResult{CommandOutcome::kAnswered, DecodePayload(payload), 0};
}

}  // namespace kessa
