// The Kessa table store: a networked publish/subscribe key-value store.
//
// An instance holds a cache of entries, each a name ("sim/DS_CONTROL/mode/enabled?") with a
// typed Value, and shares it with every other instance on the same transport: an MQTT 5
// broker (mqtt://, mqtts://) or an in-process hub (memory://NAME) with the same semantics.
//
// Writes are local at once and coalesce per entry (last value wins) until Flush() or the
// automatic flush sends them. Other clients' changes arrive on the transport, update the cache
// and call the entry's listeners. Values that a broker replays on subscribing only fill entries
// that have no value yet; they never call a listener.
//
// Threads: every function here may be called from any thread, including from inside a
// listener. Each instance has one dispatcher thread that calls its listeners one at a time, in
// the order the changes arrived; the store never holds a lock of its own while it calls one.
//
// Handles are 32-bit; 0 is never a valid handle. Operations on a handle whose instance has
// been destroyed do nothing and return empty results.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kessa/value.h"

namespace kessa {

using InstanceHandle = uint32_t;
using EntryHandle = uint32_t;
using ListenerHandle = uint32_t;

// Listener flag: call for changes made by other clients. The other bits are reserved.
inline constexpr unsigned kNotifyRemote = 0x10;

struct EntryNotification {
  ListenerHandle listener = 0;
  EntryHandle entry = 0;
  std::string name;
  std::shared_ptr<const Value> value;  // the entry's new value, never null
  unsigned flags = 0;                  // what caused the call: kNotifyRemote
};

using EntryListenerCallback = std::function<void(const EntryNotification&)>;

// The process's default instance, configured from the environment (see settings.h) on the
// first call. It lives until the process ends and is never destroyed, so that threads still
// running at exit can use it. A malformed setting is reported on stderr once; the instance
// then works locally only, and CheckEnvironment() lets a program refuse to start instead.
InstanceHandle GetDefaultInstance();

// A one-line description of what is wrong with the environment's settings, or "" if nothing.
std::string CheckEnvironment();

// A further instance for `url` (as KESSA_URL), with the namespace and login of the
// environment unless given. Returns 0 and sets *error for a malformed URL.
struct InstanceOptions {
  std::string ns;
  std::string username;
  std::string password;  // never logged
  int flush_ms = 100;
};
InstanceHandle CreateInstance(const std::string& url, const InstanceOptions& options,
                              std::string* error);

// Stops the instance's threads and releases it. REQUIRES: not called from one of its own
// listeners; never called for the default instance (it is ignored).
void DestroyInstance(InstanceHandle instance);

// The entry of `name` in `instance`, created empty on first use; one name always yields the
// same handle. Returns 0 for a malformed name (see IsValidKey in codec.h for each level).
EntryHandle GetEntry(InstanceHandle instance, std::string_view name);
std::string GetEntryName(EntryHandle entry);

// Replaces the entry's value and type, whatever it held. Returns false for an invalid entry
// or a null value.
bool SetEntryTypeValue(EntryHandle entry, std::shared_ptr<const Value> value);

// The entry's current value; null while it has none.
std::shared_ptr<const Value> GetEntryValue(EntryHandle entry);

// A counter that grows with every change of the entry's value, local or remote.
uint64_t GetEntryVersion(EntryHandle entry);

// Waits until the entry's version differs from `version` or the timeout passes; returns the
// version then seen.
uint64_t WaitForEntryChange(EntryHandle entry, uint64_t version, std::chrono::milliseconds timeout);

// Registers `callback` for changes of `entry` selected by `flags` (kNotifyRemote). The store
// keeps the callable until the instance is destroyed. Returns 0 for an invalid entry.
ListenerHandle AddEntryListener(EntryHandle entry, EntryListenerCallback callback, unsigned flags);

// Asks that the root table `key` be shared with the other clients: the instance subscribes to
// everything below it. Table::GetTable does this; idempotent.
void ShareRoot(InstanceHandle instance, std::string_view key);

// Sends every pending write now.
void Flush(InstanceHandle instance);

// True while the transport is connected (always true for memory://).
bool IsConnected(InstanceHandle instance);

// Waits until the transport is connected or the timeout passes; returns IsConnected().
bool WaitForConnection(InstanceHandle instance, std::chrono::milliseconds timeout);

}  // namespace kessa
