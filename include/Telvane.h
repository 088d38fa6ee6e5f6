// Telvane: the simulated driver station, controllable through the Kessa table store.
//
// One instance, `telvane`, lives in main.cpp for the whole process. Initialize() registers one
// listener per entry of the control table "sim/DS_CONTROL", publishes the table and starts the
// tick thread. From then on two threads run this code:
//   - the store's dispatcher thread calls the listeners, one call at a time (the first ones
//     wait in AwaitStartValues until the table is published);
//   - the tick thread runs LoopFunc() for the life of the process.
// modeMutex serialises the mode, enable and e-stop rules and their pushes to the host.
// pushMutex is held for each push's host calls and for each tick's, and for nothing else (never
// while the store is called): the robot program then sees a notice only between two pushes,
// never a push half done, and the tick never waits for a rule's answer to go out. Order:
// modeMutex before pushMutex. Every other field that the tick thread shares, or that is written
// without a lock, is atomic with sequentially consistent access.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "kessa/table.h"

enum Telvane_Mode : int32_t {
  Teleop = 0,
  Auto = 1,
  Test = 2,
};

class Telvane {
 public:
  // Registers the eight listeners, then publishes the control table with its start values,
  // flushes and starts the tick thread. Called once, from the host's thread.
  void Initialize();

  // Returns once Initialize has published the start values. Each listener calls it first: a
  // write that arrives between the registration and the start values is handled after them,
  // as if it came later, and neither lost nor undone by them. REQUIRES: listener thread.
  void AwaitStartValues();

  // Sends the values written so far to the other clients now.
  void Flush();

  // A mode entry changed to `pressed`. REQUIRES: modeMutex not held; listener thread.
  void HandleModePress(Telvane_Mode mode, bool pressed);

  // Pushes the whole mode, enable and e-stop state to the host, then the new-data notice, in
  // one hold of pushMutex. REQUIRES: modeMutex held, pushMutex not.
  void DoModeUpdate();

  // Rewrites "teleop?", "auto?", "test?" and "enabled?" from the state, then flushes.
  // REQUIRES: listener thread (modeMutex held or not, as its caller's rule says).
  void UpdateModeButtons();

  // Pushes the alliance station id formed from the colour and the station.
  void DoAllianceUpdate();

  // The tick loop; returns only once `running` is false, which never happens.
  void LoopFunc();

  // Tables: written by Initialize before any listener is registered, never changed afterwards.
  std::shared_ptr<kessa::Table> rootTable;
  std::shared_ptr<kessa::Table> modeTable;
  std::shared_ptr<kessa::Table> allianceTable;
  // The mode buttons, rewritten after every command: looked up once by Initialize, before any
  // listener is registered, not by name each time.
  kessa::Entry teleopEntry, autoEntry, testEntry, enabledEntry, estopEntry;

  Telvane_Mode currentMode = Teleop;         // written under modeMutex; listener thread only
  std::atomic<bool> isEnabled{false};        // written under modeMutex
  bool lastIsEnabled = false;                // under pushMutex: what the last push told the host
  bool isEstop = false;                      // under modeMutex
  std::atomic<bool> isAllianceRed{true};     // colour listener
  std::atomic<bool> running{false};          // tick thread
  std::atomic<double> matchTime{0.0};        // ms; reset and advanced under pushMutex
  std::atomic<double> timingHz{50.0};        // rate listener; read once per tick
  std::atomic<double> allianceStation{1.0};  // station listener
  std::thread loopThread;                    // host's thread only; empty once detached
  std::mutex modeMutex;
  std::mutex pushMutex;
  // Set once, under startMutex, when the start values are out; read without it after.
  std::atomic<bool> startValuesOut{false};
  std::mutex startMutex;
  std::condition_variable startValuesCv;
};
