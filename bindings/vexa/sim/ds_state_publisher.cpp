#include "ds_state_publisher.h"

#include "state_line.h"

namespace vexa_sim {

namespace {

constexpr std::array<const char*, 9> kKeys = {
    "mode", "enabled?", "estop?", "fms?", "ds?", "station_id", "match_time", "ticks", "heartbeat"};

}  // namespace

DsStatePublisher::DsStatePublisher(kessa::Instance instance) : instance_(instance) {
  auto table = instance.GetTable("sim")->GetSubTable("DS_STATE");
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot* slot = &slots_[i];
    slot->entry = table->GetEntry(kKeys[i]);
    kessa::SetEntryPeriodic(slot->entry.GetHandle());
    slot->entry.AddListener([this, slot](const kessa::EntryNotification&) { Restore(*slot); },
                            kessa::kNotifyRemote);
  }
}

void DsStatePublisher::Publish(const vexa::DriverStationState& state, uint64_t ticks, bool beat) {
  std::lock_guard lock(mutex_);
  if (beat) ++beats_;
  const std::array<Field, kKeys.size()> values = {ModeName(state),
                                                  state.enabled,
                                                  state.estop,
                                                  state.fms_attached,
                                                  state.ds_attached,
                                                  static_cast<double>(state.alliance_station_id),
                                                  state.match_time,
                                                  static_cast<double>(ticks),
                                                  static_cast<double>(beats_)};
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    // A match time that is not a number never equals itself; compare the bits' meaning instead.
    bool same = slot.published == values[i];
    if (!same && std::holds_alternative<double>(values[i]) &&
        std::holds_alternative<double>(slot.published)) {
      double a = std::get<double>(values[i]), b = std::get<double>(slot.published);
      same = a != a && b != b;
    }
    if (!same) Write(slot, values[i]);
  }
}

void DsStatePublisher::Write(Slot& slot, const Field& value) {
  slot.published = value;
  if (const bool* b = std::get_if<bool>(&value)) {
    slot.entry.ForceSetBoolean(*b);
  } else if (const double* d = std::get_if<double>(&value)) {
    slot.entry.ForceSetDouble(*d);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    slot.entry.ForceSetString(*s);
  }
}

void DsStatePublisher::Restore(Slot& slot) {
  {
    std::lock_guard lock(mutex_);
    // Before the first Publish there is nothing of the host's to restore.
    if (std::holds_alternative<std::monostate>(slot.published)) return;
    Field value = slot.published;
    Write(slot, value);
  }
  // At once, not with the next automatic flush: the entry is periodic.
  kessa::FlushAll(instance_.GetHandle());
}

}  // namespace vexa_sim
