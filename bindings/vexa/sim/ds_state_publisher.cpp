#include "ds_state_publisher.h"

#include "state_line.h"

namespace vexa_sim {

namespace {

constexpr std::array<const char*, 9> kKeys = {
    "mode", "enabled?", "estop?", "fms?", "ds?", "station_id", "match_time", "ticks", "heartbeat"};

}  // namespace

DsStatePublisher::DsStatePublisher(kessa::Instance instance) : instance_(instance) {
  static_assert(kKeys.size() == kFields);
  auto table = instance.GetTable("sim")->GetSubTable("DS_STATE");
  for (size_t i = 0; i < kFields; ++i) {
    entries_[i] = table->GetEntry(kKeys[i]);
    // The store answers another client's write to it with the host's value (kessa.h).
    kessa::SetEntryPeriodic(entries_[i].GetHandle());
  }
  ping_ = table->GetEntry("ping");
  ping_.AddListener([this](const kessa::EntryNotification&) { Answer(); }, kessa::kNotifyRemote);
}

void DsStatePublisher::Write(bool beat) {
  telvane::MutexLock lock(mutex_);
  const vexa::DriverStationState state = vexa::GetDriverStationState();
  const uint64_t ticks = vexa::GetNewDataCount();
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
    if (!same) WriteEntry(i, values[i]);
  }
}

void DsStatePublisher::WriteEntry(size_t i, const Field& value) {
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

void DsStatePublisher::Answer() {
  bool at_once = false;
  {
    telvane::MutexLock lock(mutex_);
    // Nothing to answer with before the first Publish.
    if (std::holds_alternative<std::monostate>(published_[0])) return;
    auto now = std::chrono::steady_clock::now();
    at_once = now - last_answer_ >= kShortestGap;
    if (at_once) last_answer_ = now;
  }
  Beat();
  // Questions that come faster are answered by the store's automatic flush, one answer per
  // period for all of them.
  if (at_once) kessa::FlushAll(instance_.GetHandle());
}

}  // namespace vexa_sim
