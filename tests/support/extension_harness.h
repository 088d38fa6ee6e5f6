// Loads the real extension library into the test process over an in-process store hub, and
// plays both the host (recording every driver-station call with its thread) and another client
// of the store. The extension's instance lives for the process, so each test that uses this
// must run in a process of its own (CTest runs each GoogleTest case separately).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kessa/table.h"
#include "vexa/host.h"

namespace testing_support {

struct RecordedCall {
  vexa::HostCall call;
  std::thread::id thread;
  bool from_tick = false;
};

class ExtensionHarness {
 public:
  // Sets the store's environment for a private memory hub and a long automatic flush period,
  // so that every value that reaches the client was sent by an explicit flush.
  ExtensionHarness();
  ~ExtensionHarness();

  // Loads the library and calls VEXA_InitExtension; returns its result. Standard output of the
  // call is kept for InitOutput().
  int Init();
  const std::string& InitOutput() const { return init_output_; }

  // The other client's view of the control table. `key` is relative to "sim/DS_CONTROL".
  kessa::Entry ClientEntry(const std::string& key);
  std::shared_ptr<const kessa::Value> Read(const std::string& key);
  void WriteBool(const std::string& key, bool value);
  void WriteDouble(const std::string& key, double value);
  void WriteString(const std::string& key, const std::string& value);

  // Waits until the extension has handled every notification sent so far: it sends one that
  // changes nothing but is always answered with a rewrite, and waits for that rewrite.
  // REQUIRES: no other thread writes "alliance/red?" meanwhile.
  void Sync();

  // Calls recorded so far that the listeners made (not the tick thread).
  std::vector<vexa::HostCall> ListenerCalls();
  std::vector<RecordedCall> AllCalls();
  void ClearCalls();
  // Match times the tick thread sent after the call at `from_index` of AllCalls().
  std::vector<double> MatchTimesSince(size_t from_index);
  size_t CallCount();

  std::thread::id tick_thread();

 private:
  std::string hub_;
  std::unique_ptr<kessa::OwnedInstance> client_;
  std::shared_ptr<kessa::Table> client_root_;
  int observer_ = 0;
  // Values written on "red?" since the last Sync: each is answered with the value in force,
  // which may still be on its way when Sync starts.
  int red_rewrites_in_flight_ = 0;
  std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::thread::id tick_thread_;
  std::string init_output_;
};

// "F(v)" for host calls, "F" for the notice, for readable comparisons.
std::string Describe(const vexa::HostCall& call);
std::vector<std::string> Describe(const std::vector<vexa::HostCall>& calls);

}  // namespace testing_support
