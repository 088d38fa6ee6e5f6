// An instance's life: its owner id and reply topic, starting, settling before a stop, stopping,
// and what callers see of the link (its status, the wait for it, the fatal error).
//
// Threads: any, as instance.h says. Stop joins the dispatcher and the flusher, so it never runs
// on either of them.
#include "instance.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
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

}  // namespace

InstanceImpl::InstanceImpl(uint32_t index, const Settings& settings, const InstanceConfig& config,
                           std::unique_ptr<Transport> transport)
    : index_(index),
      settings_(settings),
      config_(config),
      owner_id_(config.role == InstanceRole::kOwner ? NewOwnerId() : std::string()),
      transport_(std::move(transport)),
      core_(owner_id_),
      commands_(
          config.role == InstanceRole::kClient ? NewReplyTopic(settings.username) : std::string(),
          (uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {
  if (Owner() && !config_.liveness.empty()) {
    telvane::MutexLock lock(mu_);
    uint32_t entry = table_.FindOrAdd(config_.liveness);
    if (entry != EntryTable::kNone) {
      core_.Own(entry);
      core_.Pin(entry);
      SetValueLocked(entry, MakeBoolean(true));
      if (transport_) transport_->NoClientWrites(TopicForName(settings_.ns, config_.liveness));
    }
  }
}

InstanceImpl::~InstanceImpl() { Stop(); }

void InstanceImpl::Start() {
  // A transport that drains runs the listeners on its own threads; only the others need one.
  if (!transport_ || !transport_->Drains()) dispatcher_ = std::thread([this] { DispatchLoop(); });
  flusher_ = std::thread([this] { FlushLoop(); });
  StartTransport();
}

void InstanceImpl::StartTransport() {
  if (!transport_) return;
  // Each run is a session of its own (its owner id), so that two owners never take over each
  // other's: a simulator that starts again reads the broker's retained values, as at any first
  // start.
  if (config_.role == InstanceRole::kOwner) {
    keeps_session_ = transport_->KeepSession(owner_id_, kSessionExpiryS);
  }
  std::optional<Will> will;
  if (config_.role == InstanceRole::kOwner && !config_.liveness.empty()) {
    Stamp stamp;
    stamp.owner = owner_id_;
    will = Will{TopicForName(settings_.ns, config_.liveness), "false", std::move(stamp)};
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
    if (stopping_ || draining_ || !core_.IsConnected()) return;
    while (core_.IsConnected() && (!queue_.Empty() || queue_.Dispatching()) &&
           std::chrono::steady_clock::now() < deadline) {
      wait();
    }
  }
  FlushAll();
  telvane::MutexLock lock(mu_);
  while (core_.IsConnected() && core_.Unanswered() && std::chrono::steady_clock::now() < deadline) {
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

LinkStatus InstanceImpl::GetLinkStatus() {
  telvane::MutexLock lock(mu_);
  LinkStatus status = link_;
  status.connected = core_.Ready();
  return status;
}

bool InstanceImpl::IsConnected() {
  telvane::MutexLock lock(mu_);
  return core_.IsConnected();
}

bool InstanceImpl::WaitForConnection(std::chrono::milliseconds timeout) {
  telvane::MutexLock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopping_ && !core_.Ready()) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  return core_.Ready();
}

void InstanceImpl::SetLinkUp(bool up) {
  if (transport_) transport_->SetLinkUp(up);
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

}  // namespace kessa
