#include "instance.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <random>

#include "kessa/codec.h"

namespace kessa {
namespace {

// "<ms since the epoch at start>.<random>.<host>.<pid>": unique per process start, ordered by
// start time first so that two owners agree which of them came first, and readable in a
// message.
std::string NewOwnerId() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::random_device random;
  char host[256] = "?";
  gethostname(host, sizeof host - 1);
  char id[512];
  std::snprintf(id, sizeof id, "%lld.%08x.%s.%d", static_cast<long long>(ms), random(), host,
                static_cast<int>(getpid()));
  return id;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* WhyIgnored(OwnerCore::Why why) {
  switch (why) {
    case OwnerCore::Why::kReplay:
      return "a client's value the broker replayed, written before this owner heard it";
    case OwnerCore::Why::kOwnOld:
      return "a value stamped by this owner that is not in force (its old state, or a copy)";
    case OwnerCore::Why::kOtherOwner:
      return "a value stamped by another owner";
    case OwnerCore::Why::kExpired:
      return "a command past its deadline";
    default:
      return "a value no client may set";
  }
}

// A client's reply topic: below the prefix owners answer on, then its user's name (so that an
// ACL can give each user its own with one pattern: kessa-reply/%u/#), then an id unique to the
// instance; every level valid whatever the names are.
std::string NewReplyTopic(const std::string& username) {
  auto level = [](std::string text) {
    for (char& c : text) {
      if (c == '/' || c == '+' || c == '#' || c == '\0') c = '_';
    }
    return text;
  };
  return std::string(kReplyPrefix) + level(username.empty() ? "anonymous" : username) + "/" +
         level(NewOwnerId());
}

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

// A filter below a namespace: valid keys, '+' for a level, '#' only as the last level.
bool IsValidFilter(std::string_view filter) {
  size_t start = 0;
  while (true) {
    size_t end = filter.find('/', start);
    std::string_view level =
        filter.substr(start, end == std::string_view::npos ? filter.npos : end - start);
    bool last = end == std::string_view::npos;
    if (level == "#") return last;
    if (level != "+" && !IsValidKey(level)) return false;
    if (last) return true;
    start = end + 1;
  }
}

// The instance whose listeners the thread is calling (RunQueueLocked), if any.
thread_local const InstanceImpl* tls_dispatching = nullptr;

// Dispatched notifications after which the dispatcher reconciles even while more wait, so a
// flood delays the owner's answer by a bounded amount.
constexpr int kReconcileEvery = 32;

}  // namespace

InstanceImpl::InstanceImpl(uint32_t index, const Settings& settings, const InstanceConfig& config,
                           std::unique_ptr<Transport> transport)
    : index_(index),
      settings_(settings),
      config_(config),
      owner_id_(config.role == InstanceRole::kOwner ? NewOwnerId() : std::string()),
      transport_(std::move(transport)),
      core_(owner_id_),
      reply_topic_(config.role == InstanceRole::kClient ? NewReplyTopic(settings.username)
                                                        : std::string()) {
  if (config_.role == InstanceRole::kOwner && !config_.liveness.empty()) {
    telvane::MutexLock lock(mu_);
    uint32_t entry = FindOrAddEntry(config_.liveness);
    if (entry != UINT32_MAX) {
      EntryData& e = entries_[entry];
      e.owned = true;
      e.pinned = true;
      e.value = MakeBoolean(true);
      ++e.version;
      core_.Own(entry);
      core_.Pin(entry);
      core_.SetInForce(entry, "true");
    }
  }
}

InstanceImpl::~InstanceImpl() { Stop(); }

void InstanceImpl::Start() {
  // A transport that drains runs the listeners on its own threads; only the others need one.
  if (!transport_ || !transport_->Drains()) dispatcher_ = std::thread([this] { DispatchLoop(); });
  flusher_ = std::thread([this] { FlushLoop(); });
  if (!transport_) return;
  std::optional<Will> will;
  if (config_.role == InstanceRole::kOwner && !config_.liveness.empty()) {
    will = Will{TopicForName(settings_.ns, config_.liveness), "false",
                Stamp{owner_id_, 0, {}, {}, {}}};
  }
  transport_->Start(this, std::move(will));
}

void InstanceImpl::SettleBeforeStop() {
  constexpr auto kSettle = std::chrono::seconds(1);
  constexpr auto kLook = std::chrono::milliseconds(5);
  auto deadline = std::chrono::steady_clock::now() + kSettle;
  auto wait = [&]() REQUIRES(mu_) {
    changed_.WaitUntil(mu_, std::min(deadline, std::chrono::steady_clock::now() + kLook));
  };
  {
    telvane::MutexLock lock(mu_);
    if (stopping_ || draining_ || !connected_) return;
    while (connected_ && (!queue_.empty() || dispatching_) &&
           std::chrono::steady_clock::now() < deadline) {
      wait();
    }
  }
  FlushAll();
  telvane::MutexLock lock(mu_);
  while (connected_ && core_.Unanswered() && std::chrono::steady_clock::now() < deadline) {
    wait();
  }
}

void InstanceImpl::Stop() {
  if (transport_ && config_.role == InstanceRole::kOwner) SettleBeforeStop();
  {
    // A network thread waiting for room must get out, or the transport's Stop cannot join it.
    telvane::MutexLock lock(mu_);
    draining_ = true;
  }
  space_cv_.NotifyAll();
  if (transport_) transport_->Stop();
  {
    telvane::MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  queue_cv_.NotifyAll();
  flush_cv_.NotifyAll();
  if (dispatcher_.joinable()) dispatcher_.join();
  if (flusher_.joinable()) flusher_.join();
}

EntryHandle InstanceImpl::EntryHandleOf(uint32_t entry) const {
  return (index_ << 24) | (entry + 1);
}

uint32_t InstanceImpl::FindOrAddEntry(const std::string& name) {
  auto it = by_name_.find(name);
  if (it != by_name_.end()) return it->second;
  // The low 24 bits of a handle number the entries; past that a name gets no entry.
  if (entries_.size() >= 0xFFFFFE) return UINT32_MAX;
  uint32_t entry = static_cast<uint32_t>(entries_.size());
  entries_.emplace_back();
  entries_.back().name = name;
  by_name_.emplace(name, entry);
  return entry;
}

uint32_t InstanceImpl::GetEntry(std::string_view name) {
  std::string key(name);
  if (!NameForTopic("", key)) return UINT32_MAX;
  bool subscribe = false;
  uint32_t entry;
  {
    telvane::MutexLock lock(mu_);
    entry = FindOrAddEntry(key);
    if (entry != UINT32_MAX && entries_[entry].remote_bytes != 0) {
      // Looked up here: no longer a stranger's, and no longer limited.
      remote_only_bytes_ -= entries_[entry].remote_bytes;
      entries_[entry].remote_bytes = 0;
      --remote_only_entries_;
    }
    subscribe = entry != UINT32_MAX && SubscribeEntryLocked(entry);
  }
  // Outside mu_: a memory hub replays retained values into OnMessage at once.
  if (subscribe) transport_->Subscribe(TopicForName(settings_.ns, key));
  return entry;
}

bool InstanceImpl::SubscribeEntryLocked(uint32_t entry) {
  EntryData& e = entries_[entry];
  if (config_.role != InstanceRole::kOwner || !transport_ || e.subscribed) return false;
  bool shared = false;
  for (const auto& root : owner_roots_) {
    shared = shared || e.name.compare(0, root.size(), root) == 0;
  }
  if (!shared) return false;
  e.subscribed = true;
  // Until its replay is in, what the broker holds for it is unknown.
  replayed_ = false;
  core_.Subscribing();
  return true;
}

std::string InstanceImpl::GetName(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return entry < entries_.size() ? entries_[entry].name : std::string();
}

void InstanceImpl::MarkWrittenLocked(uint32_t entry) {
  EntryData& e = entries_[entry];
  if (e.written) return;
  e.written = true;
  // A listener's writes are nearly always flushed by the listener itself: the flusher hears
  // of them only if they are still waiting when the listener returns (RunQueueLocked), which
  // spares a command's answer the wake-up of another thread.
  (e.periodic ? periodic_dirty_ : dirty_).push_back(entry);
  if (!flusher_idle_) return;
  if (tls_dispatching == this) {
    listener_left_writes_ = true;
  } else {
    flush_cv_.NotifyOne();
  }
}

void InstanceImpl::RestateLocked(uint32_t entry) {
  EntryData& e = entries_[entry];
  if (e.restate) return;
  e.restate = true;
  restate_.push_back(entry);
}

void InstanceImpl::RequestFlushLocked() {
  flush_requested_ = true;
  has_work_ = true;
  if (!transport_ || !transport_->Drains()) queue_cv_.NotifyOne();
}

bool InstanceImpl::Set(uint32_t entry, std::shared_ptr<const Value> value) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  {
    telvane::MutexLock lock(mu_);
    if (entry >= entries_.size()) return false;
    EntryData& e = entries_[entry];
    if (e.pinned) return false;
    if (config_.role == InstanceRole::kOwner) {
      e.owned = true;
      core_.Own(entry);
      core_.SetInForce(entry, EncodePayload(*value));
    } else {
      e.command = EncodePayload(*value);
    }
    e.value = std::move(value);
    ++e.version;
    MarkWrittenLocked(entry);
  }
  changed_.NotifyAll();
  return true;
}

bool InstanceImpl::SetPeriodic(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  if (entry >= entries_.size()) return false;
  entries_[entry].periodic = true;
  core_.MakePeriodic(entry);
  return true;
}

bool InstanceImpl::SetSafe(uint32_t entry, std::shared_ptr<const Value> value) {
  if (!value || value->type() == ValueType::kUnassigned) return false;
  telvane::MutexLock lock(mu_);
  if (entry >= entries_.size() || config_.role != InstanceRole::kOwner) return false;
  EntryData& e = entries_[entry];
  if (core_.DeclareSafe(entry, EncodePayload(*value), e.left, e.left_unstamped) && e.owned) {
    // A stop the broker kept from before (left while no simulator ran, or by its last run)
    // is honoured as any stop is.
    core_.CommandQueued(entry);
    QueueRemoteLocked(entry, std::move(value), Stamp{}, true);
  }
  return true;
}

std::shared_ptr<const Value> InstanceImpl::Get(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return entry < entries_.size() ? entries_[entry].value : nullptr;
}

uint64_t InstanceImpl::Version(uint32_t entry) {
  telvane::MutexLock lock(mu_);
  return entry < entries_.size() ? entries_[entry].version : 0;
}

uint64_t InstanceImpl::WaitForChange(uint32_t entry, uint64_t version,
                                     std::chrono::milliseconds timeout) {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (entry >= entries_.size()) return 0;
  while (!stopping_ && entries_[entry].version == version) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  return entries_[entry].version;
}

uint32_t InstanceImpl::AddListener(uint32_t entry, EntryListenerCallback callback, unsigned flags) {
  if (!callback) return UINT32_MAX;
  telvane::MutexLock lock(mu_);
  if (entry >= entries_.size() || listeners_.size() >= 0xFFFFFE) return UINT32_MAX;
  uint32_t id = static_cast<uint32_t>(listeners_.size());
  listeners_.push_back(
      Listener{entry, std::make_shared<EntryListenerCallback>(std::move(callback)), flags});
  entries_[entry].listeners.push_back(id);
  return id;
}

void InstanceImpl::ShareRoot(std::string_view key) {
  if (!IsValidKey(key)) return;
  if (config_.role == InstanceRole::kOwner) {
    // An owner hears only the entries it looked up, each on its own topic: what strangers
    // publish anywhere else below the root never reaches it, so a flood of new names costs
    // it nothing and cannot queue ahead of a stop.
    std::vector<std::string> topics;
    {
      telvane::MutexLock lock(mu_);
      std::string root = std::string(key) + "/";
      if (std::find(owner_roots_.begin(), owner_roots_.end(), root) != owner_roots_.end()) return;
      owner_roots_.push_back(root);
      for (uint32_t entry = 0; entry < entries_.size(); ++entry) {
        if (SubscribeEntryLocked(entry))
          topics.push_back(TopicForName(settings_.ns, entries_[entry].name));
      }
    }
    for (const auto& topic : topics) transport_->Subscribe(topic);
    return;
  }
  {
    telvane::MutexLock lock(mu_);
    std::string filter = std::string(key) + "/#";
    if (std::find(roots_.begin(), roots_.end(), filter) != roots_.end()) return;
    roots_.push_back(filter);
    // Until the new root's replay is in, what the broker holds below it is unknown, and a
    // value we published meanwhile would make the replay look like a client's write.
    replayed_ = false;
    core_.Subscribing();
  }
  // Outside mu_: a memory hub replays retained values into OnMessage at once.
  if (transport_) transport_->Subscribe(TopicForName(settings_.ns, std::string(key) + "/#"));
}

bool InstanceImpl::ShareFilter(std::string_view filter) {
  if (!IsValidFilter(filter)) return false;
  {
    telvane::MutexLock lock(mu_);
    if (std::find(roots_.begin(), roots_.end(), filter) != roots_.end()) return true;
    roots_.emplace_back(filter);
    replayed_ = false;  // as in ShareRoot
    core_.Subscribing();
  }
  if (transport_) transport_->Subscribe(TopicForName(settings_.ns, filter));
  return true;
}

std::vector<std::string> InstanceImpl::EntryNames() {
  std::vector<std::string> names;
  {
    telvane::MutexLock lock(mu_);
    for (const EntryData& e : entries_) {
      if (e.value) names.push_back(e.name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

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

LinkStatus InstanceImpl::GetLinkStatus() {
  telvane::MutexLock lock(mu_);
  LinkStatus status = link_;
  status.connected = connected_ && replayed_;
  return status;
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

void InstanceImpl::CollectLocked(std::vector<uint32_t>* list, bool writes,
                                 std::vector<Outgoing>* out) {
  for (uint32_t entry : *list) {
    EntryData& e = entries_[entry];
    if (writes) {
      if (!e.written) continue;
      e.written = false;
    } else {
      e.restate = false;
      // An unsent write of its own goes out with its Flush, in order with the writes before it.
      if (e.written) continue;
    }
    if (!e.value) continue;
    if (!e.owned) {
      // A client's command, as it was written, whatever arrived for the entry since. One made
      // while cut off is dropped rather than sent late.
      if (writes && e.command) {
        if (connected_) {
          Stamp stamp;
          if (e.command_unsent) {
            stamp.reply_to = reply_topic_;
            stamp.correlation = std::to_string(e.command_id);
            stamp.deadline_ms = e.command_deadline_ms;
          }
          out->push_back(Outgoing{TopicForName(settings_.ns, e.name), *e.command, stamp});
        } else if (e.command_unsent) {
          commands_.erase(e.command_id);
          e.result.outcome = CommandOutcome::kNotSent;
          changed_.NotifyAll();
        }
        e.command_unsent = false;
        e.command.reset();
      }
      continue;
    }
    // Remote changes still waiting for the dispatcher come first: the core publishes
    // nothing for the entry until their rules ran.
    auto publish = core_.Collect(entry, WallClockMs());
    if (!publish) continue;
    out->push_back(Outgoing{TopicForName(settings_.ns, e.name),
                            std::move(publish->payload),
                            {owner_id_, publish->seq, {}, {}, {}, 0},
                            publish->qos,
                            true,
                            entry});
  }
  list->clear();
}

void InstanceImpl::Send(std::vector<Outgoing>& out) {
  if (!transport_ || out.empty()) return;
  std::vector<uint32_t> failed;
  for (const auto& o : out) {
    bool handed = transport_->Publish(o.topic, o.payload, o.retain, o.stamp, o.qos);
    if (!handed && o.entry != UINT32_MAX) failed.push_back(o.entry);
  }
  transport_->Push();
  if (failed.empty()) return;
  // Never assumed held: the next connection's replay says what the broker has.
  telvane::MutexLock lock(mu_);
  for (uint32_t entry : failed) core_.HandOverFailed(entry);
}

void InstanceImpl::Flush() { SendListed(true, false); }

void InstanceImpl::FlushAll() { SendListed(true, true); }

void InstanceImpl::Restate() { SendListed(false, false); }

void InstanceImpl::SendListed(bool writes, bool periodic) {
  telvane::MutexLock flush_lock(flush_mu_);
  std::vector<Outgoing> out;
  {
    telvane::MutexLock lock(mu_);
    if (writes) CollectLocked(&dirty_, true, &out);
    if (periodic) CollectLocked(&periodic_dirty_, true, &out);
    CollectLocked(&restate_, false, &out);
    TakeAnswersLocked(&out);
  }
  Send(out);
}

bool InstanceImpl::IsConnected() {
  telvane::MutexLock lock(mu_);
  return connected_;
}

bool InstanceImpl::WaitForConnection(std::chrono::milliseconds timeout) {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopping_ && !(connected_ && replayed_)) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  return connected_ && replayed_;
}

void InstanceImpl::SetFatalErrorHandler(std::function<void(const std::string&)> handler) {
  std::string why;
  {
    telvane::MutexLock lock(fatal_mu_);
    fatal_handler_ = handler;
    why = fatal_error_;
  }
  if (handler && !why.empty()) handler(why);
}

void InstanceImpl::OnFatal(const std::string& why) {
  std::function<void(const std::string&)> handler;
  {
    telvane::MutexLock lock(fatal_mu_);
    if (!fatal_error_.empty()) return;
    fatal_error_ = why;
    handler = fatal_handler_;
  }
  if (handler) handler(why);
}

void InstanceImpl::SetLinkUp(bool up) {
  if (transport_) transport_->SetLinkUp(up);
}

void InstanceImpl::ApplyRemoteLocked(uint32_t entry, std::shared_ptr<const Value> value) {
  EntryData& e = entries_[entry];
  if (e.owned && value) core_.SetInForce(entry, EncodePayload(*value));
  e.value = std::move(value);
  ++e.version;
}

void InstanceImpl::QueueRemoteLocked(uint32_t entry, std::shared_ptr<const Value> value,
                                     const Stamp& asker, bool owned) {
  EntryData& e = entries_[entry];
  bool listened = false;
  for (uint32_t id : e.listeners) {
    listened = listened || (listeners_[id].flags & kNotifyRemote) != 0;
  }
  if (!listened) {
    ApplyRemoteLocked(entry, std::move(value));
    if (owned) {
      core_.CommandDone(entry);
      RestateLocked(entry);
      if (!asker.reply_to.empty()) AnswerLocked(entry, asker);
      RequestFlushLocked();
    }
    return;
  }
  // Applied when dispatched, in order with the listeners' own writes: a rewrite made for an
  // earlier change must not land on top of a later one.
  ++e.queued;
  queue_.push_back(Pending{entry, std::move(value), asker, owned});
  has_work_ = true;
  if (!transport_->Drains()) {
    queue_cv_.NotifyOne();
    return;
  }
  // Only while another of the transport's threads runs a listener: the one calling here
  // drains what it queued itself once the batch is read.
  if (queue_.size() >= kMaxPendingNotifications && dispatching_) {
    while (!draining_ && dispatching_ && queue_.size() >= kMaxPendingNotifications / 2) {
      space_cv_.Wait(mu_);
    }
  }
}

void InstanceImpl::HearOwnedLocked(uint32_t entry, const OwnerCore::Verdict& verdict,
                                   std::string_view payload, Delivery delivery,
                                   const Stamp& stamp) {
  // The flusher sleeps until an answer put off for another owner is due.
  if (verdict.why == OwnerCore::Why::kOtherOwner && core_.NextDeferredMs() != 0) {
    flush_cv_.NotifyOne();
  }
  switch (verdict.kind) {
    case OwnerCore::Kind::kCommand:
      core_.CommandQueued(entry);
      // A live command (a stop too) may ask for an answer; a replay's stored request is stale.
      QueueRemoteLocked(entry, DecodePayload(verdict.apply),
                        delivery == Delivery::kLive ? stamp : Stamp{}, true);
      return;
    case OwnerCore::Kind::kRefused:
      // At the first start, values left on the broker are expected: not worth a word.
      if (config_.report && (reconnected_ || delivery == Delivery::kLive) &&
          core_.FirstReport(entry, verdict.why)) {
        std::string shown(payload.substr(0, 64));
        std::fprintf(stderr,
                     "kessa: ignored '%s' = '%s': %s%s%s; the value in force stands (said once "
                     "per entry)\n",
                     entries_[entry].name.c_str(), shown.c_str(), WhyIgnored(verdict.why),
                     stamp.owner.empty() ? "" : " ", stamp.owner.c_str());
      }
      // The refused command hears the value in force at once.
      if (delivery == Delivery::kLive && !stamp.reply_to.empty()) AnswerLocked(entry, stamp);
      break;
    default:
      break;
  }
  RestateLocked(entry);
  RequestFlushLocked();
}

void InstanceImpl::OnMessage(std::string_view topic, std::string_view payload, Delivery delivery,
                             bool retained, const Stamp& stamp) {
  if (!reply_topic_.empty() && topic == reply_topic_) {
    {
      telvane::MutexLock lock(mu_);
      OnAnswerLocked(payload, stamp);
    }
    changed_.NotifyAll();
    return;
  }
  auto name = NameForTopic(settings_.ns, topic);
  if (!name) return;
  telvane::MutexLock lock(mu_);
  if (stopping_) return;
  auto known = by_name_.find(*name);
  uint32_t entry;
  // What a stranger's entry costs here: its name twice (the entry, the index), its value, and
  // the entry itself. Strangers' entries share kMaxRemoteOnlyBytes.
  size_t cost = 2 * name->size() + payload.size() + sizeof(EntryData);
  if (known != by_name_.end()) {
    entry = known->second;
    EntryData& e = entries_[entry];
    if (e.remote_bytes != 0) {
      size_t others = remote_only_bytes_ - e.remote_bytes;
      if (others + cost > kMaxRemoteOnlyBytes) {
        // Over the budget: the value is forgotten rather than kept, the name stays.
        e.value = nullptr;
        ++e.version;
        cost -= payload.size();
        remote_only_bytes_ = others + cost;
        e.remote_bytes = cost;
        return;
      }
      remote_only_bytes_ = others + cost;
      e.remote_bytes = cost;
    }
  } else {
    if (remote_only_entries_ >= kMaxRemoteOnlyEntries ||
        remote_only_bytes_ + cost > kMaxRemoteOnlyBytes) {
      return;
    }
    entry = FindOrAddEntry(*name);
    if (entry == UINT32_MAX) return;
    ++remote_only_entries_;
    remote_only_bytes_ += cost;
    entries_[entry].remote_bytes = cost;
  }
  EntryData& e = entries_[entry];
  if (config_.role == InstanceRole::kClient && !stamp.owner.empty()) e.owner_seen = stamp.owner;
  if (config_.role == InstanceRole::kOwner && e.remote_bytes == 0) {
    auto verdict = core_.Hear(entry, payload, delivery, retained, stamp, WallClockMs());
    if (verdict.kind != OwnerCore::Kind::kNotOwned) {
      HearOwnedLocked(entry, verdict, payload, delivery, stamp);
      return;
    }
  }
  if (config_.role == InstanceRole::kOwner && stamp.owner != owner_id_) {
    e.left = std::string(payload);
    e.left_unstamped = delivery == Delivery::kReplay && stamp.owner.empty();
  }
  if (delivery == Delivery::kReplay) {
    // A replay fills what we do not know yet and never counts as a change by a client. A
    // client's replay after a reconnection is news, though: what happened while its link was
    // down (an e-stop it missed), told to its listeners like any change.
    bool news = config_.role == InstanceRole::kClient && ever_replayed_ && e.value &&
                EncodePayload(*e.value) != payload && !e.command;
    if (news) {
      QueueRemoteLocked(entry, DecodePayload(payload), Stamp{}, false);
      lock.Unlock();
      changed_.NotifyAll();
      return;
    }
    if (!e.value) {
      ApplyRemoteLocked(entry, DecodePayload(payload));
      lock.Unlock();
      changed_.NotifyAll();
    }
    return;
  }
  QueueRemoteLocked(entry, DecodePayload(payload), Stamp{}, false);
  lock.Unlock();
  changed_.NotifyAll();
}

void InstanceImpl::OnConnected() {
  telvane::MutexLock lock(mu_);
  link_ = LinkStatus{};
  reconnected_ = ever_connected_;
  ever_connected_ = true;
  connected_ = true;
  replayed_ = false;
  core_.Connected();
}

void InstanceImpl::OnReplayed() {
  {
    telvane::MutexLock lock(mu_);
    if (!connected_) return;
    replayed_ = true;
    ever_replayed_ = true;
    core_.Replayed();
    for (uint32_t entry = 0; entry < entries_.size(); ++entry) {
      if (entries_[entry].owned) RestateLocked(entry);
    }
    RequestFlushLocked();
  }
  changed_.NotifyAll();
}

void InstanceImpl::OnDisconnected() {
  {
    telvane::MutexLock lock(mu_);
    connected_ = false;
    replayed_ = false;
    core_.Disconnected();
    // The session is clean: an answer that was on its way is lost with the link.
    // (One not sent yet is settled by its flush: sent on a new link, or dropped.)
    for (auto it = commands_.begin(); it != commands_.end();) {
      EntryData& e = entries_[it->second];
      if (e.command_unsent) {
        ++it;
        continue;
      }
      if (e.command_id == it->first && e.result.outcome == CommandOutcome::kWaiting) {
        e.result.outcome = CommandOutcome::kLinkLost;
      }
      it = commands_.erase(it);
    }
  }
  changed_.NotifyAll();
}

void InstanceImpl::OnConnectFailed(int reason, const std::string& why) {
  {
    telvane::MutexLock lock(mu_);
    link_.refusal = reason;
    link_.problem = why;
  }
  changed_.NotifyAll();
}

void InstanceImpl::OnPublished(std::string_view topic, int reason) {
  auto name = NameForTopic(settings_.ns, topic);
  if (!name) return;
  telvane::MutexLock lock(mu_);
  auto it = by_name_.find(*name);
  if (it == by_name_.end()) return;
  EntryData& e = entries_[it->second];
  if (e.owned) core_.Acked(it->second, reason);
  if (reason >= kFirstRefusal && e.command_id != 0 &&
      e.result.outcome == CommandOutcome::kWaiting) {
    // A client's command the broker refused (an ACL): no owner will ever answer it.
    commands_.erase(e.command_id);
    e.result = CommandResult{CommandOutcome::kRefused, nullptr, reason};
    changed_.NotifyAll();
  }
  changed_.NotifyAll();  // Stop may wait for the last answers
}

void InstanceImpl::RunQueueLocked() {
  int since_restate = 0;
  while (!stopping_ && (!queue_.empty() || flush_requested_)) {
    if (queue_.empty() || since_restate >= kReconcileEvery) {
      // Say again what the remote changes and replays listed: the owner's answer goes out
      // now, not with the next automatic flush.
      flush_requested_ = false;
      since_restate = 0;
      mu_.Unlock();
      Restate();
      mu_.Lock();
      continue;
    }
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.size() == kMaxPendingNotifications / 2 - 1) space_cv_.NotifyAll();
    ApplyRemoteLocked(next.entry, next.value);
    EntryData& e = entries_[next.entry];
    --e.queued;
    std::vector<std::pair<uint32_t, std::shared_ptr<EntryListenerCallback>>> calls;
    for (uint32_t id : e.listeners) {
      if (listeners_[id].flags & kNotifyRemote) calls.emplace_back(id, listeners_[id].callback);
    }
    EntryNotification n;
    n.entry = EntryHandleOf(next.entry);
    n.name = e.name;
    n.value = next.value;
    n.flags = kNotifyRemote;
    mu_.Unlock();
    changed_.NotifyAll();
    tls_dispatching = this;
    for (auto& [id, callback] : calls) {
      n.listener = (index_ << 24) | (id + 1);
      try {
        (*callback)(n);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "kessa: a listener of '%s' threw: %s\n", n.name.c_str(), ex.what());
      } catch (...) {
        std::fprintf(stderr, "kessa: a listener of '%s' threw\n", n.name.c_str());
      }
    }
    tls_dispatching = nullptr;
    mu_.Lock();
    if (listener_left_writes_) {
      listener_left_writes_ = false;
      if (flusher_idle_ && (!dirty_.empty() || !periodic_dirty_.empty())) flush_cv_.NotifyOne();
    }
    EntryData& after = entries_[next.entry];
    if (next.owned) core_.CommandDone(next.entry);
    if (after.owned) {
      RestateLocked(next.entry);
      if (!next.asker.reply_to.empty()) AnswerLocked(next.entry, next.asker);
      flush_requested_ = true;
    }
    ++since_restate;
  }
  has_work_ = !queue_.empty() || flush_requested_;
}

void InstanceImpl::DispatchLoop() {
  telvane::MutexLock lock(mu_);
  while (true) {
    while (!stopping_ && queue_.empty() && !flush_requested_) queue_cv_.Wait(mu_);
    if (stopping_) return;
    dispatching_ = true;
    RunQueueLocked();
    dispatching_ = false;
  }
}

bool InstanceImpl::HasWork() { return has_work_; }

void InstanceImpl::Drain() {
  telvane::MutexLock lock(mu_);
  if (dispatching_) return;
  dispatching_ = true;
  RunQueueLocked();
  dispatching_ = false;
  space_cv_.NotifyAll();
}

void InstanceImpl::SetPeriodicWriter(std::function<void()> writer,
                                     std::chrono::milliseconds period) {
  {
    telvane::MutexLock lock(mu_);
    // A period of nothing would have the flush thread spin: no writer then.
    periodic_writer_ = period.count() > 0 ? std::move(writer) : nullptr;
    periodic_period_ = period;
  }
  flush_cv_.NotifyOne();
}

void InstanceImpl::FlushLoop() {
  telvane::MutexLock lock(mu_);
  auto period = std::chrono::milliseconds(settings_.flush_ms);
  // Automatic flushes are a period apart at least, and a write waits one period at most: a
  // writer that writes less often than that is sent at once, with one wake-up of this thread;
  // a faster one is coalesced to one flush per period.
  auto last = std::chrono::steady_clock::now();
  auto next_periodic = std::chrono::steady_clock::time_point::max();
  auto pending = [this]() REQUIRES(mu_) { return !dirty_.empty() || !periodic_dirty_.empty(); };
  // An answer to another owner put off to the end of its gap (OwnerCore::NextDeferredMs).
  auto deferred_due = [this]() REQUIRES(mu_) {
    int64_t at = core_.NextDeferredMs();
    return at != 0 && WallClockMs() >= at;
  };
  auto next_deferred = [this]() REQUIRES(mu_) {
    int64_t at = core_.NextDeferredMs();
    if (at == 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(std::max<int64_t>(0, at - WallClockMs()));
  };
  auto due = [&]() REQUIRES(mu_) {
    return stopping_ || pending() || deferred_due() ||
           (periodic_writer_ && (next_periodic == std::chrono::steady_clock::time_point::max() ||
                                 std::chrono::steady_clock::now() >= next_periodic));
  };
  while (true) {
    if (!periodic_writer_) {
      next_periodic = std::chrono::steady_clock::time_point::max();
    } else if (next_periodic == std::chrono::steady_clock::time_point::max()) {
      next_periodic = std::chrono::steady_clock::now() + periodic_period_;
    }
    // Asleep while nothing waits but the periodic writer: an idle instance costs no wake-ups
    // of its own.
    flusher_idle_ = true;
    while (!due()) {
      if (!flush_cv_.WaitUntil(mu_, std::min(next_periodic, next_deferred()))) break;
    }
    flusher_idle_ = false;
    if (stopping_) return;
    if (deferred_due()) {
      for (uint32_t entry : core_.DeferredDue(WallClockMs())) RestateLocked(entry);
      lock.Unlock();
      Restate();
      lock.Lock();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (periodic_writer_ && now >= next_periodic) {
      next_periodic = now + periodic_period_;
      auto writer = periodic_writer_;
      lock.Unlock();
      writer();
      FlushAll();
      lock.Lock();
      last = std::chrono::steady_clock::now();
      continue;
    }
    if (!pending()) continue;
    auto until = std::min(last + period, next_periodic);
    while (!stopping_) {
      if (!flush_cv_.WaitUntil(mu_, until)) break;
    }
    if (stopping_) return;
    last = std::chrono::steady_clock::now();
    lock.Unlock();
    FlushAll();
    lock.Lock();
  }
}

}  // namespace kessa
