// Commands and their answers: a client's SendCommand and the wait for its result, the answer
// it takes from its reply topic, and the answers an owner lists for the next flush.
//
// Threads: SendCommand and WaitForCommandResult take mu_ (SendCommand then flushes, outside
// it); the ...Locked ones are called with mu_ held.
#include "instance.h"

#include <algorithm>

#include "kessa/codec.h"
#include "wall_clock.h"

namespace kessa {
namespace {

// True for a topic an owner may answer on: a topic name (no wildcard, not the broker's own
// "$..."), none of whose levels is the root of a table the owner serves ("sim/"), so that no
// namespace's table can be there: a command cannot make the owner publish into a table.
bool IsAnswerTopic(std::string_view topic, const std::vector<std::string>& roots) {
  if (topic.empty() || topic.front() == '$' ||
      topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return false;
  }
  // Below the reply prefix no namespace may be, so no table: telvane's own reply topics name
  // the user, and a user may well be called "sim".
  if (topic.size() > kReplyPrefix.size() && topic.substr(0, kReplyPrefix.size()) == kReplyPrefix)
    return true;
  for (size_t at = 0; at <= topic.size();) {
    size_t end = std::min(topic.find('/', at), topic.size());
    std::string_view level = topic.substr(at, end - at);
    for (const auto& root : roots) {
      // Each root is kept as "key/".
      if (level == std::string_view(root).substr(0, root.size() - 1)) return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

bool InstanceImpl::SendCommand(uint32_t entry, std::shared_ptr<const Value> value,
                               std::chrono::milliseconds deadline) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  bool subscribe = false;
  std::string reply_topic;
  {
    telvane::MutexLock lock(mu_);
    if (!table_.Has(entry) || Owner()) return false;
    // On the owner's clock, which judges it: a client whose clock is off still gets the time
    // it asked for.
    commands_.Send(entry, EncodePayload(*value),
                   deadline.count() > 0
                       ? config_.clock() + commands_.OwnerOffsetMs(entry) + deadline.count()
                       : 0);
    SetValueLocked(entry, std::move(value));
    MarkWrittenLocked(entry);
    subscribe = commands_.TakeReplySubscription() && transport_ != nullptr;
    // Not a table's filter: what the broker holds of the table stays known.
    if (subscribe) core_.Subscribing(false);
    reply_topic = commands_.ReplyTopic();
  }
  changed_.NotifyAll();
  // The broker takes a connection's packets in order: the subscription is in place before
  // the command reaches the owner, so its answer cannot pass us by.
  if (subscribe) transport_->Subscribe(reply_topic);
  Flush();
  return true;
}

CommandResult InstanceImpl::WaitForCommandResult(uint32_t entry,
                                                 std::chrono::milliseconds timeout) {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!table_.Has(entry)) return CommandResult{};
  while (!stopping_ && commands_.Waiting(entry)) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  return commands_.Result(entry);
}

void InstanceImpl::AnswerLocked(uint32_t entry, const Stamp& asker, const std::string& reason) {
  auto value = ValueLocked(entry);
  if (!IsAnswerTopic(asker.reply_to, owner_roots_) || !value) return;
  Stamp stamp;
  stamp.owner = owner_id_;
  stamp.seq = outbox_.NextAnswerSeq();
  stamp.correlation = asker.correlation;
  stamp.answers = TopicForName(settings_.ns, table_.Name(entry));
  stamp.reason = reason;
  outbox_.Answer(Outgoing{asker.reply_to, EncodePayload(*value), std::move(stamp), 1, false});
}

}  // namespace kessa
