// Connection settings of a store instance and how they are read from the environment.
//
// Pure functions apart from reading the environment and the password file; safe from any
// thread. The password is held only in Settings::password and is never part of an error
// message, a log line or Describe().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kessa {

enum class TransportKind { kMqtt, kMqtts, kMemory };

// The automatic flush's period unless KESSA_FLUSH_MS or InstanceOptions::flush_ms says other.
inline constexpr int kDefaultFlushMs = 100;

// Where one broker listens, for mqtt:// and mqtts://.
struct BrokerAddress {
  std::string host;
  int port = 0;
};

struct Settings {
  TransportKind kind = TransportKind::kMqtt;
  std::string host = "127.0.0.1";  // for mqtt:// and mqtts://: the first broker
  int port = 1883;
  // Brokers of the same scheme to move on to, in turn after host:port, when the one in use
  // cannot be reached or its link is lost (KESSA_URL lists them all, comma-separated).
  std::vector<BrokerAddress> more_brokers;
  std::string hub;                 // for memory://NAME
  std::string ns;                  // topic prefix, no leading or trailing '/'
  std::string username;            // empty: no login
  std::string password;            // from KESSA_PASSWORD_FILE; never printed
  std::string ca_file;             // mqtts:// only; empty means the system's CA store
  int flush_ms = kDefaultFlushMs;  // period of the automatic flush

  // The URL without any secret, for messages; a list of brokers as KESSA_URL lists them, so
  // that ParseUrl reads it back.
  std::string Describe() const;
  // host:port, then more_brokers.
  std::vector<BrokerAddress> Brokers() const;
  // One of Brokers(), as a URL ("mqtt://HOST:PORT").
  std::string DescribeBroker(const BrokerAddress& broker) const;
};

// The first topic level that the store keeps for itself (owners answer commands below it).
inline constexpr const char* kReservedNamespace = "kessa-reply";

// Why `ns` cannot be a namespace (topic levels joined by '/', none empty, no '+' or '#', not
// below kReservedNamespace), or "" when it can.
std::string CheckNamespace(const std::string& ns);

// Parses "mqtt://HOST:PORT", "mqtts://HOST:PORT" (the port may be left out: 1883 / 8883),
// "mqtt://[::1]:PORT" or "memory://NAME" into *out's transport fields; mqtt:// and mqtts://
// URLs of one scheme may be listed, comma-separated, for brokers to move between. On failure
// returns false and sets *error to a one-line reason. A login in the URL ("user:pw@") is
// refused, and masked in the reason.
bool ParseUrl(const std::string& url, Settings* out, std::string* error);

// Reads KESSA_URL, KESSA_NAMESPACE, KESSA_USERNAME, KESSA_PASSWORD_FILE, KESSA_CA_FILE and
// KESSA_FLUSH_MS. A malformed setting yields nothing and a one-line *error that names the
// variable; there is no silent fallback to a default. The password file must be a regular
// file that is not world-readable or world-writable, and not empty; the CA file (mqtts://
// only) must hold PEM certificates and nothing else.
std::optional<Settings> SettingsFromEnvironment(std::string* error);

// As SettingsFromEnvironment, with `lookup` in place of the environment (it is asked for each
// variable by name and returns null for one that is not set): a tool's command-line flags go
// through the same checks, and *error names the variable that was asked for.
std::optional<Settings> SettingsFromLookup(const std::function<const char*(const char*)>& lookup,
                                           std::string* error);

}  // namespace kessa
