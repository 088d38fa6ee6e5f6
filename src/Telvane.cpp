#include "Telvane.h"

#include <chrono>
#include <cmath>
#include <optional>

#include "vexa/vexa.h"

namespace {

constexpr unsigned kRemoteChanges = kessa::kNotifyRemote;

constexpr const char* kTable = "sim";
constexpr const char* kRootTable = "DS_CONTROL";
constexpr const char* kModeTable = "mode";
constexpr const char* kAllianceTable = "alliance";
constexpr const char* kTimingHz = "timing_hz";
constexpr const char* kTeleop = "teleop?";
constexpr const char* kAuto = "auto?";
constexpr const char* kTest = "test?";
constexpr const char* kEnabled = "enabled?";
constexpr const char* kEstop = "estop?";
constexpr const char* kStation = "station";
constexpr const char* kRed = "red?";

// Why a write was refused, for its answer (kessa::SetAnswerReason).
constexpr const char* kNotANumber = "not a number";
constexpr const char* kNotABoolean = "not true or false";

// A double that a client may send: a number, or nothing when it sent another type or NaN.
// NaN passes both clamps unchanged, so it is refused here rather than slept or added.
std::optional<double> ReceivedNumber(const kessa::EntryNotification& n) {
  auto v = n.value->GetDouble();
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

// Whether `entry` holds `value`. A change that the store took in before the start values went
// out was overwritten by them; its listener, which runs after them, writes it back.
bool Holds(const kessa::Entry& entry, double value) {
  auto held = entry.GetValue();
  return held && held->GetDouble() == value;
}
bool Holds(const kessa::Entry& entry, bool value) {
  auto held = entry.GetValue();
  return held && held->GetBoolean() == value;
}

struct RateListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    self->AwaitStartValues();
    kessa::Entry entry = self->rootTable->GetEntry(kTimingHz);
    auto v = ReceivedNumber(n);
    if (!v) {
      kessa::SetAnswerReason(kNotANumber);
      entry.ForceSetDouble(self->timingHz.load());
      self->Flush();
      return;
    }
    double c = *v < 1.0 ? 1.0 : (*v > 100.0 ? 100.0 : *v);
    if (c != *v) kessa::SetAnswerReason("clamped to 1 to 100");
    if (c != *v || !Holds(entry, c)) {
      entry.ForceSetDouble(c);
      self->Flush();
    }
    self->timingHz.store(c);
  }
};

struct ModeListener {
  Telvane* self;
  Telvane_Mode mode;
  void operator()(const kessa::EntryNotification& n) const {
    self->AwaitStartValues();
    auto pressed = n.value->GetBoolean();
    if (!pressed) {
      kessa::SetAnswerReason(kNotABoolean);
      self->UpdateModeButtons();  // refused: only show the accepted state again
      return;
    }
    if (!*pressed && self->currentMode == mode) {
      kessa::SetAnswerReason("the selected mode cannot be switched off");
    }
    self->HandleModePress(mode, *pressed);
  }
};

struct EnabledListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    self->AwaitStartValues();
    std::lock_guard<std::mutex> lock(self->modeMutex);
    if (self->isEstop) {
      if (n.value->GetBoolean() != false) kessa::SetAnswerReason("emergency stop is set");
      self->isEnabled = false;
    } else {
      auto enabled = n.value->GetBoolean();
      if (!enabled) {
        kessa::SetAnswerReason(kNotABoolean);
        self->UpdateModeButtons();
        return;
      }
      self->isEnabled = *enabled;
    }
    self->DoModeUpdate();
    self->UpdateModeButtons();
  }
};

struct EstopListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    self->AwaitStartValues();
    std::lock_guard<std::mutex> lock(self->modeMutex);
    kessa::Entry entry = self->estopEntry;
    auto estop = n.value->GetBoolean();
    if (!estop) {
      kessa::SetAnswerReason(kNotABoolean);
      entry.ForceSetBoolean(self->isEstop);
      self->UpdateModeButtons();
      return;
    }
    self->isEstop = *estop;
    if (self->isEstop) self->isEnabled = false;
    self->DoModeUpdate();
    if (!Holds(entry, self->isEstop)) entry.ForceSetBoolean(self->isEstop);
    self->UpdateModeButtons();
  }
};

struct StationListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    self->AwaitStartValues();
    kessa::Entry entry = self->allianceTable->GetEntry(kStation);
    auto v = ReceivedNumber(n);
    if (!v) {
      kessa::SetAnswerReason(kNotANumber);
      entry.ForceSetDouble(self->allianceStation.load());
      self->Flush();
      return;
    }
    double c = *v > 3.0 ? 3.0 : (*v < 1.0 ? 1.0 : *v);
    if (c != *v) kessa::SetAnswerReason("clamped to 1 to 3");
    if (c != *v || !Holds(entry, c)) {
      entry.ForceSetDouble(c);
      self->Flush();
    }
    self->allianceStation.store(c);
    self->DoAllianceUpdate();
  }
};

struct ColourListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    self->AwaitStartValues();
    kessa::Entry entry = self->allianceTable->GetEntry(kRed);
    auto red = n.value->GetBoolean();
    if (!red) {
      kessa::SetAnswerReason(kNotABoolean);
      entry.ForceSetBoolean(self->isAllianceRed.load());
      self->Flush();
      return;
    }
    if (!Holds(entry, *red)) {
      entry.ForceSetBoolean(*red);
      self->Flush();
    }
    self->isAllianceRed.store(*red);
    self->DoAllianceUpdate();
  }
};

struct TickThreadBody {
  Telvane* self;
  void operator()() const {
    self->running.store(true);
    self->LoopFunc();
  }
};

}  // namespace

void Telvane::Initialize() {
  kessa::Instance instance = kessa::Instance::GetDefault();
  rootTable = instance.GetTable(kTable)->GetSubTable(kRootTable);
  modeTable = rootTable->GetSubTable(kModeTable);
  allianceTable = rootTable->GetSubTable(kAllianceTable);
  kessa::Entry timing = rootTable->GetEntry(kTimingHz);
  teleopEntry = modeTable->GetEntry(kTeleop);
  autoEntry = modeTable->GetEntry(kAuto);
  testEntry = modeTable->GetEntry(kTest);
  enabledEntry = modeTable->GetEntry(kEnabled);
  estopEntry = modeTable->GetEntry(kEstop);
  kessa::Entry station = allianceTable->GetEntry(kStation);
  kessa::Entry red = allianceTable->GetEntry(kRed);

  // The listeners come first. An entry the store holds a start value for, but no listener,
  // would take a client's write into the table with no rule run on it: a rate of 250, or an
  // autonomous mode that the host never heard of. A write that arrives before the start values
  // waits in its listener (AwaitStartValues) until they are out, and is then handled like any
  // later one.
  timing.AddListener(RateListener{this}, kRemoteChanges);
  teleopEntry.AddListener(ModeListener{this, Teleop}, kRemoteChanges);
  autoEntry.AddListener(ModeListener{this, Auto}, kRemoteChanges);
  testEntry.AddListener(ModeListener{this, Test}, kRemoteChanges);
  enabledEntry.AddListener(EnabledListener{this}, kRemoteChanges);
  estopEntry.AddListener(EstopListener{this}, kRemoteChanges);
  station.AddListener(StationListener{this}, kRemoteChanges);
  red.AddListener(ColourListener{this}, kRemoteChanges);

  timing.ForceSetDouble(50.0);
  teleopEntry.ForceSetBoolean(true);
  autoEntry.ForceSetBoolean(false);
  testEntry.ForceSetBoolean(false);
  enabledEntry.ForceSetBoolean(false);
  estopEntry.ForceSetBoolean(false);
  station.ForceSetDouble(1.0);
  red.ForceSetBoolean(true);
  Flush();
  {
    std::lock_guard<std::mutex> lock(startMutex);
    startValuesOut = true;
  }
  startValuesCv.notify_all();
  // Their stops are obeyed from anyone, however they arrive, also one left on the broker
  // while no simulator ran: a stop is never lost.
  estopEntry.SetSafeBoolean(true);
  enabledEntry.SetSafeBoolean(false);

  loopThread = std::thread(TickThreadBody{this});
  loopThread.detach();
}

void Telvane::AwaitStartValues() {
  if (startValuesOut.load()) return;
  std::unique_lock<std::mutex> lock(startMutex);
  startValuesCv.wait(lock, [this] { return startValuesOut.load(); });
}

void Telvane::Flush() { rootTable->GetInstance().Flush(); }

void Telvane::HandleModePress(Telvane_Mode mode, bool pressed) {
  if (pressed && mode != currentMode) {
    std::lock_guard<std::mutex> lock(modeMutex);
    currentMode = mode;
    isEnabled = false;
    DoModeUpdate();
  }
  UpdateModeButtons();
}

void Telvane::DoModeUpdate() {
  std::lock_guard<std::mutex> push(pushMutex);
  VEXA_SetDriverStationAutonomous(currentMode == Auto ? 1 : 0);
  VEXA_SetDriverStationTest(currentMode == Test ? 1 : 0);
  bool enabled = isEnabled.load();
  VEXA_SetDriverStationEnabled(enabled ? 1 : 0);
  if (enabled && !lastIsEnabled) matchTime.store(0.0);
  lastIsEnabled = enabled;
  VEXA_SetDriverStationEStop(isEstop ? 1 : 0);
  VEXA_SetDriverStationFmsAttached(0);
  VEXA_SetDriverStationDsAttached(1);
  VEXA_NotifyDriverStationNewData();
}

void Telvane::UpdateModeButtons() {
  teleopEntry.ForceSetBoolean(currentMode == Teleop);
  autoEntry.ForceSetBoolean(currentMode == Auto);
  testEntry.ForceSetBoolean(currentMode == Test);
  enabledEntry.ForceSetBoolean(isEnabled.load());
  Flush();
}

void Telvane::DoAllianceUpdate() {
  int32_t base = isAllianceRed.load() ? 0 : 3;
  auto s = static_cast<int32_t>(allianceStation.load());
  VEXA_SetDriverStationAllianceStationId(base + (s - 1));
}

void Telvane::LoopFunc() {
  while (running.load()) {
    double period = 1000.0 / timingHz.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(period)));
    // Between two pushes: the notice never shows the host a push half done, and the clock
    // runs from the enable the host was told, not from one still on its way to it.
    std::lock_guard<std::mutex> push(pushMutex);
    if (lastIsEnabled) {
      matchTime.fetch_add(period);
      VEXA_SetDriverStationMatchTime(matchTime.load());
    }
    VEXA_NotifyDriverStationNewData();
  }
}
