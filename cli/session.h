// One run's link to the store: a client instance built from the same settings as vexa-sim's
// (the environment, overridden by the command line), the waits a command needs, and the
// entries of the control table and of the host's view by their names below the namespace.
//
// Threads: used by the command's main thread only; the store's own threads stay inside it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kessa/kessa.h"
#include "kessa/settings.h"
#include "options.h"
#include "telvane/mutex.h"

namespace telvane_cli {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kControl = "sim/DS_CONTROL/";
inline constexpr const char* kHostView = "sim/DS_STATE/";
inline constexpr const char* kAlive = "sim/DS_STATE/alive?";

// The settings for this run, or nothing and a one-line *error naming the option or variable.
std::optional<kessa::Settings> SettingsFor(const Options& options, std::string* error);

class Session {
 public:
  // `ns` replaces the settings' namespace (estop --all and list use none and name every
  // namespace in the entry names instead).
  Session(const kessa::Settings& settings, const std::string& ns);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Shares "sim" (or the `filters`, see kessa::ShareFilter) and waits until the broker's retained
  // values are in. Returns kOk, or kBrokerRefused after saying why (PrintError): the
  // broker refused the login or TLS cannot work (at once), or it could not be reached by
  // `deadline`.
  int Connect(Clock::time_point deadline, const std::vector<std::string>& filters = {});

  kessa::EntryHandle Entry(const std::string& name) const;
  // The entry's value, or null while it has none.
  std::shared_ptr<const kessa::Value> Get(const std::string& name) const;
  std::optional<bool> GetBoolean(const std::string& name) const;
  std::optional<double> GetDouble(const std::string& name) const;

  // Waits until the simulator has started (its liveness entry reads true and its host's view
  // is there) or `deadline` passes. A frozen simulator passes too: whether it answers is for
  // AskSimulator (liveness.h).
  bool WaitAlive(Clock::time_point deadline) const;

  // Waits until every entry in `names` has a value, or `deadline` passes; whether they all do.
  bool WaitForValues(const std::vector<std::string>& names, Clock::time_point deadline) const;

  kessa::InstanceHandle handle() const { return handle_; }
  // The settings it connects with, its namespace in them.
  const kessa::Settings& settings() const { return settings_; }
  const std::string& Namespace() const { return settings_.ns; }
  // The login's user name; empty for none.
  const std::string& Username() const { return settings_.username; }
  // The broker, for messages: its URL without secrets, and the namespace.
  std::string Where() const;

 private:
  // Connect's work: "" once connected, else why not.
  std::string ConnectOrWhy(Clock::time_point deadline, const std::vector<std::string>& filters);

  // Why the store stopped connecting for good (see kessa::SetFatalErrorHandler), set on one
  // of its threads.
  struct FatalError {
    telvane::Mutex mu;
    std::string why GUARDED_BY(mu);
  };

  kessa::Settings settings_;
  kessa::InstanceHandle handle_ = 0;
  std::shared_ptr<FatalError> fatal_ = std::make_shared<FatalError>();
};

// Milliseconds from now to `deadline`, never less than 0.
std::chrono::milliseconds Left(Clock::time_point deadline);

// `seconds` from now.
Clock::time_point DeadlineAfter(double seconds);

}  // namespace telvane_cli
