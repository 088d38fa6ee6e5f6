/*
 * Builds a command's settings, opens its client link to the store, and waits on that link and its
 * entries until they are ready or a deadline passes. The settings from SettingsFor feed the
 * constructor, which creates the instance; Connect then shares topics on that handle before the
 * entry waits are of use. Deadlines are absolute times, so several waits can draw on one time
 * budget. A fatal error raised on a store thread reaches the connect loop through the
 * mutex-guarded fatal_.
 */
#include "session.h"

#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "exit_status.h"
#include "output.h"
#include "watchdog.h"

namespace telvane_cli {

std::optional<kessa::Settings> SettingsFor(const Options& options, std::string* error) {
  const std::map<std::string, const std::optional<std::string>*> flags = {
      {"KESSA_URL", &options.url},
      {"KESSA_NAMESPACE", &options.ns},
      {"KESSA_USERNAME", &options.username},
      {"KESSA_PASSWORD_FILE", &options.password_file},
      {"KESSA_CA_FILE", &options.ca_file}};
  const std::map<std::string, std::string> flag_names = {{"KESSA_URL", "--url"},
                                                         {"KESSA_NAMESPACE", "--ns"},
                                                         {"KESSA_USERNAME", "--username"},
                                                         {"KESSA_PASSWORD_FILE", "--password-file"},
                                                         {"KESSA_CA_FILE", "--ca-file"}};
  // An option that was given wins over the environment, even when its text is empty. The returned
  // pointer refers into `options` or the environment, so it is not a copy.
  auto lookup = [&](const char* name) -> const char* {
    auto it = flags.find(name);
    if (it != flags.end() && it->second->has_value()) return (*it->second)->c_str();
    return std::getenv(name);
  };
  auto settings = kessa::SettingsFromLookup(lookup, error);
  if (!settings) {
    // Name what the user typed: the option, when the bad value came from one.
    for (const auto& [variable, flag] : flag_names) {
      // The colon makes the whole variable name match. With --url given, "KESSA_URL: bad" becomes
      // "--url: bad"; if the value came from the environment, the text stays as it is.
      if (error->rfind(variable + ":", 0) == 0 && flags.at(variable)->has_value()) {
        *error = flag + error->substr(variable.size());
      }
    }
  }
  return settings;
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  // The cast drops fractions, so 0.4 ms left counts as 0 and ends a wait loop.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

Clock::time_point DeadlineAfter(double seconds) {
  // The cast to the clock's own ticks keeps fractions of a second: 0.25 gives 250 ms.
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Session::Session(const kessa::Settings& settings, const std::string& ns) : settings_(settings) {
  settings_.ns = ns;
  kessa::InstanceOptions options;
  options.ns = ns;
  options.username = settings.username;
  options.password = settings.password;
  options.ca_file = settings.ca_file;
  options.flush_ms = settings.flush_ms;
  options.role = kessa::InstanceRole::kClient;
  // This command says what went wrong itself, once, with its exit status.
  options.report_to_stderr = false;
  std::string error;
  handle_ = kessa::CreateInstance(settings.Describe(), options, &error);
  // The handler holds its own reference to the record instead of `this`, so the record stays valid
  // for as long as the handler exists.
  kessa::SetFatalErrorHandler(handle_, [fatal = fatal_](const std::string& why) {
    telvane::MutexLock lock(fatal->mu);
    fatal->why = why;
  });
}

Session::~Session() {
  if (handle_ != 0) kessa::DestroyInstance(handle_);
}

int Session::Connect(Clock::time_point deadline, const std::vector<std::string>& filters) {
  std::string why = ConnectOrWhy(deadline, filters);
  if (why.empty()) {
    SetWatchdogStatus(kNoSimulator, "no simulator answered on " + Where() + " within --timeout");
    return kOk;
  }
  PrintError(kBrokerRefused, why);
  // Every command ends here; what may still hang is the store's teardown.
  return Decided(kBrokerRefused);
}

std::string Session::ConnectOrWhy(Clock::time_point deadline,
                                  const std::vector<std::string>& filters) {
  if (filters.empty()) kessa::ShareRoot(handle_, "sim");
  for (const auto& filter : filters) kessa::ShareFilter(handle_, filter);
  while (true) {
    // Short rounds: a refused login is known within one of them, not at the deadline.
    auto round = std::min(Left(deadline), std::chrono::milliseconds(20));
    if (kessa::WaitForConnection(handle_, round)) return "";
    {
      // The lock ends with this block, so the store is not called while holding a mutex its
      // handler needs.
      telvane::MutexLock lock(fatal_->mu);
      if (!fatal_->why.empty()) {
        return fatal_->why;
      }
    }
    kessa::LinkStatus link = kessa::GetLinkStatus(handle_);
    if (link.refusal != 0) {
      return "the broker " + settings_.Describe() + " refused the login: " + link.problem;
    }
    // Tested last, so a refusal seen in the final round is reported as one, and even a deadline
    // already past gets one connection check.
    if (Left(deadline).count() == 0) {
      return "cannot reach the broker " + settings_.Describe() +
             (link.problem.empty() ? std::string(": no answer") : ": " + link.problem);
    }
  }
}

kessa::EntryHandle Session::Entry(const std::string& name) const {
  return kessa::GetEntry(handle_, name);
}

std::shared_ptr<const kessa::Value> Session::Get(const std::string& name) const {
  return kessa::GetEntryValue(Entry(name));
}

std::optional<bool> Session::GetBoolean(const std::string& name) const {
  auto value = Get(name);
  // A missing entry and one of another type both give nullopt.
  return value ? value->GetBoolean() : std::nullopt;
}

std::optional<double> Session::GetDouble(const std::string& name) const {
  auto value = Get(name);
  return value ? value->GetDouble() : std::nullopt;
}

bool Session::WaitAlive(Clock::time_point deadline) const {
  // The host's view is first written once the extensions are loaded, so its presence also
  // says that the control table's listeners are in place.
  kessa::EntryHandle alive = Entry(kAlive);
  kessa::EntryHandle view = Entry(std::string(kHostView) + "mode");
  while (true) {
    // Read before the values: a change between the reads then leaves this version outdated instead
    // of going unnoticed by the wait.
    uint64_t version = kessa::GetEntryVersion(view);
    auto value = kessa::GetEntryValue(alive);
    if (value && value->GetBoolean() == true && kessa::GetEntryValue(view)) return true;
    if (Left(deadline).count() == 0) return false;
    // Short rounds: the liveness entry may be the one that changes.
    kessa::WaitForEntryChange(view, version,
                              std::min(Left(deadline), std::chrono::milliseconds(20)));
  }
}

bool Session::WaitForValues(const std::vector<std::string>& names,
                            Clock::time_point deadline) const {
  // The entries take turns against one shared deadline, so more names do not extend the total
  // wait. An empty list succeeds at once.
  for (const std::string& name : names) {
    kessa::EntryHandle entry = Entry(name);
    while (true) {
      uint64_t version = kessa::GetEntryVersion(entry);
      if (kessa::GetEntryValue(entry)) break;
      if (Left(deadline).count() == 0) return false;
      kessa::WaitForEntryChange(entry, version, Left(deadline));
    }
  }
  return true;
}

std::string Session::Where() const {
  return settings_.Describe() +
         (settings_.ns.empty() ? std::string() : " namespace '" + settings_.ns + "'");
}

}  // namespace telvane_cli
