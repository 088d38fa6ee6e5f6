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

// A double that a client may send: a number, or nothing when it sent another type or NaN.
// NaN passes both clamps unchanged, so it is refused here rather than slept or added.
std::optional<double> ReceivedNumber(const kessa::EntryNotification& n) {
  auto v = n.value->GetDouble();
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

struct RateListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    auto v = ReceivedNumber(n);
    if (!v) {
      self->rootTable->GetEntry(kTimingHz).ForceSetDouble(self->timingHz.load());
      self->Flush();
      return;
    }
    double c = *v < 1.0 ? 1.0 : (*v > 100.0 ? 100.0 : *v);
    if (c != *v) {
      self->rootTable->GetEntry(kTimingHz).ForceSetDouble(c);
      self->Flush();
    }
    self->timingHz.store(c);
  }
};

struct ModeListener {
  Telvane* self;
  Telvane_Mode mode;
  void operator()(const kessa::EntryNotification& n) const {
    auto pressed = n.value->GetBoolean();
    if (!pressed) {
      self->UpdateModeButtons();  // refused: only show the accepted state again
      return;
    }
    self->HandleModePress(mode, *pressed);
  }
};

struct EnabledListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    std::lock_guard<std::mutex> lock(self->modeMutex);
    if (self->isEstop) {
      self->isEnabled = false;
    } else {
      auto enabled = n.value->GetBoolean();
      if (!enabled) {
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
    std::lock_guard<std::mutex> lock(self->modeMutex);
    auto estop = n.value->GetBoolean();
    if (!estop) {
      self->modeTable->GetEntry(kEstop).ForceSetBoolean(self->isEstop);
      self->UpdateModeButtons();
      return;
    }
    self->isEstop = *estop;
    if (self->isEstop) self->isEnabled = false;
    self->DoModeUpdate();
    self->UpdateModeButtons();
  }
};

struct StationListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    auto v = ReceivedNumber(n);
    if (!v) {
      self->allianceTable->GetEntry(kStation).ForceSetDouble(self->allianceStation.load());
      self->Flush();
      return;
    }
    double c = *v > 3.0 ? 3.0 : (*v < 1.0 ? 1.0 : *v);
    if (c != *v) {
      self->allianceTable->GetEntry(kStation).ForceSetDouble(c);
      self->Flush();
    }
    self->allianceStation.store(c);
    self->DoAllianceUpdate();
  }
};

struct ColourListener {
  Telvane* self;
  void operator()(const kessa::EntryNotification& n) const {
    auto red = n.value->GetBoolean();
    if (!red) {
      self->allianceTable->GetEntry(kRed).ForceSetBoolean(self->isAllianceRed.load());
      self->Flush();
      return;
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

  kessa::Entry timing = rootTable->GetEntry(kTimingHz);
  timing.ForceSetDouble(50.0);
  timing.AddListener(RateListener{this}, kRemoteChanges);

  modeTable = rootTable->GetSubTable(kModeTable);
  kessa::Entry teleop = modeTable->GetEntry(kTeleop);
  kessa::Entry autonomous = modeTable->GetEntry(kAuto);
  kessa::Entry test = modeTable->GetEntry(kTest);
  kessa::Entry enabled = modeTable->GetEntry(kEnabled);
  kessa::Entry estop = modeTable->GetEntry(kEstop);
  teleop.ForceSetBoolean(true);
  autonomous.ForceSetBoolean(false);
  test.ForceSetBoolean(false);
  enabled.ForceSetBoolean(false);
  estop.ForceSetBoolean(false);
  teleop.AddListener(ModeListener{this, Teleop}, kRemoteChanges);
  autonomous.AddListener(ModeListener{this, Auto}, kRemoteChanges);
  test.AddListener(ModeListener{this, Test}, kRemoteChanges);
  enabled.AddListener(EnabledListener{this}, kRemoteChanges);
  estop.AddListener(EstopListener{this}, kRemoteChanges);

  allianceTable = rootTable->GetSubTable(kAllianceTable);
  kessa::Entry station = allianceTable->GetEntry(kStation);
  kessa::Entry red = allianceTable->GetEntry(kRed);
  station.ForceSetDouble(1.0);
  red.ForceSetBoolean(true);
  station.AddListener(StationListener{this}, kRemoteChanges);
  red.AddListener(ColourListener{this}, kRemoteChanges);

  Flush();

  loopThread = std::thread(TickThreadBody{this});
  loopThread.detach();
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
  modeTable->GetEntry(kTeleop).ForceSetBoolean(currentMode == Teleop);
  modeTable->GetEntry(kAuto).ForceSetBoolean(currentMode == Auto);
  modeTable->GetEntry(kTest).ForceSetBoolean(currentMode == Test);
  modeTable->GetEntry(kEnabled).ForceSetBoolean(isEnabled.load());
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
