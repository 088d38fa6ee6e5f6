#include "ds_state_publisher.h"

#include "state_line.h"

namespace vexa_sim {

namespace {

constexpr std::array<const char*, 9> kKeys = {
    "mode", "enabled?", "estop?", "fms?", "ds?", "station_id", "match_time", "ticks", "heartbeat"};
constexpr size_t kHeartbeat = 8;

}  // namespace

DsStatePublisher::DsStatePublisher(kessa::Instance instance) : instance_(instance) {
  static_assert(kKeys.size() == kFields);
  auto table = instance.GetTable("sim")->GetSubTable("DS_STATE");
  for (size_t i = 0; i < kFields; ++i) {
    entries_[i] = table->GetEntry(kKeys[i]);
    kessa::SetEntryPeriodic(entries_[i].GetHandle());
    entries_[i].AddListener([this, i](const kessa::EntryNotification&) { Restore(i); },
                            kessa::kNotifyRemote);
  }
}

void DsStatePublisher::Publish(const vexa::DriverStationState& state, uint64_t ticks, bool beat) {
  telvane::MutexLock lock(mutex_);
  if (beat) ++beats_;
  const std::array<Field, kFields> values = {ModeName(state),
                                             state.enabled,
                                             state.estop,
                                             state.fms_attached,
                                             state.ds_attached,
                                             static_cast<double>(state.alliance_station_id),
                                             state.match_time,
                                             static_cast<double>(ticks),
                                             static_cast<double>(beats_)};
  for (size_t i = 0; i < kFields; ++i) {
    const Field& published = published_[i];
    // A match time that is not a number never equals itself; compare the bits' meaning instead.
    bool same = published == values[i];
    if (!same && std::holds_alternative<double>(values[i]) &&
        std::holds_alternative<double>(published)) {
      double a = std::get<double>(values[i]), b = std::get<double>(published);
      same = a != a && b != b;
    }
    if (!same) Write(i, values[i]);
  }
}

void DsStatePublisher::Beat() {
  Publish(vexa::GetDriverStationState(), vexa::GetNewDataCount(), true);
}

void DsStatePublisher::Write(size_t i, const Field& value) {
  published_[i] = value;
  const kessa::Entry& entry = entries_[i];
  if (const bool* b = std::get_if<bool>(&value)) {
    entry.ForceSetBoolean(*b);
  } else if (const double* d = std::get_if<double>(&value)) {
    entry.ForceSetDouble(*d);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    entry.ForceSetString(*s);
  }
}

void DsStatePublisher::Restore(size_t i) {
  bool answer = false;
  {
    telvane::MutexLock lock(mutex_);
    // Before the first Publish there is nothing of the host's to restore.
    if (std::holds_alternative<std::monostate>(published_[i])) return;
    answer = i == kHeartbeat;
    if (!answer) {
      Field value = published_[i];
      Write(i, value);
    }
  }
  // The raised count overwrites the asker's value, and shows the asker a beat later than its
  // question.
  if (answer) Beat();
  // At once, not with the next automatic flush: the entry is periodic.
  kessa::FlushAll(instance_.GetHandle());
}

}  // namespace vexa_sim
