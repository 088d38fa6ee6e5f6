// The Kessa table store: a networked publish/subscribe key-value store.
//
// An instance holds a cache of entries, each a name ("sim/DS_CONTROL/mode/enabled?") with a
// typed Value, and shares it with every other instance on the same transport: an MQTT 5
// broker (mqtt://, mqtts://) or an in-process hub (memory://NAME) with the same semantics.
//
// Writes are local at once and coalesce per entry (last value wins) until Flush() or the
// automatic flush sends them. Other clients' changes arrive on the transport, update the cache
// and call the entry's listeners, in the order they arrived and in turn with what the
// listeners themselves write. Values that a broker replays on subscribing only fill entries
// that have no value yet and call no listener, with two exceptions: an owner obeys a stop in
// a replay (see Ownership), and a client instance's replay after a reconnection updates the
// entries it holds and calls their listeners where the value differs (what it missed while
// its link was down, an e-stop among it).
//
// Ownership. An owner instance (the default; see InstanceRole) owns every entry it writes and
// is the authority for its retained value. Every publish carries the owner's id and a sequence
// number, so that what it hears is judged by who published it, not guessed from its value:
//   - A stop is honoured at once, from anyone, however it arrives: live, replayed after an
//     outage, restored by a broker from an old save, carried in by a bridge, copied with any
//     stamp, or left on the broker before the owner started. An entry's stop is its safe value
//     (SetEntrySafeValue); an entry without one has none.
//   - Only a fresh, live command changes anything else: a client's publish heard while
//     subscribed, carrying no owner's stamp, within its deadline if it has one. A value from
//     the past (a replay, the owner's own old state, another owner's value, a copy of a
//     stamped message, a command past its deadline) is not applied: the owner answers it with
//     the value in force and says once on stderr what it ignored.
//   - An owner keeps a session (over MQTT an hour, ended by a clean stop; the memory hub keeps
//     it too): while its link is down the broker queues every write to its entries and hands
//     them over in order when it is back. A stop among them is honoured; anything else among them
//     is the past unless it is a client's command still within its deadline.
//   - Where only the broker's snapshot is left (a new session: the owner's start, a broker
//     that lost its sessions, another broker after a fail-over), a client's
//     write to an entry with a safe value made while the owner was away (a replay without the
//     owner's stamp of its last publish) counts as that entry's stop, whatever it wrote: the
//     broker keeps the last write only, and a stop followed by a clear would otherwise be
//     lost. After a loss the robot stays stopped until told again.
//   - What the owner believes the broker holds changes only on the broker's acknowledgement
//     or on a retained value it hears. After any client message for an owned entry, and after
//     every reconnection, the owner publishes its stamped value in force once more, so that
//     the broker and every live subscriber end on it; a write of an unchanged value costs
//     nothing on the wire.
//   - No message can make the owner stop answering. A second owner writing the same entry is
//     answered too, at most once a second per entry, so two owners never loop; give each
//     owner its own namespace.
//   - An owner with a liveness entry keeps it true while it runs; the broker sets it false
//     (its MQTT will) when the owner stops or its link dies.
// A client instance writes commands: each write is sent as it was written, whatever arrives
// for the entry before its flush, never republished after a reconnection and never
// reconciled; a command whose flush finds the instance disconnected is dropped, not sent
// late. The owner's answer reaches it like any other change.
// A client takes an answer only from an owner whose stamp it has seen on what it shares, so that
// nobody else's message on its reply topic passes for an owner's answer.
// Every message an owner sends says its wall clock (kessa-now); a client writes a command's
// deadline on the clock of the entry's owner, learnt from what it heard live of it, and on its
// own until then.
// A client may also ask for an answer (SendCommand): the owner then answers on the client's
// own reply topic, below "kessa-reply/", with the entry's value in force once its listeners
// ran, also when nothing changed and so nothing else would go on the wire. The reply topic is
// "kessa-reply/<user name>/<id>": a broker with an ACL must let owners write "kessa-reply/#"
// and each such client read its own ("pattern read kessa-reply/%u/#").
//
// Order: once another client sees a write of this instance, it has seen every earlier write
// of this instance that was not replaced since, except that periodic entries (SetEntryPeriodic)
// keep that order only among themselves.
//
// A write the broker refuses (or a subscription) is reported once on stderr with the topic
// and the broker's reason; it is never silent. An instance made with report_to_stderr off
// says nothing itself: a refused command shows in WaitForCommandResult, a refused login in
// GetLinkStatus, and a refused subscription only as answers and values that never come.
//
// Threads: every function here may be called from any thread, including from inside a
// listener. An instance calls its listeners one at a time, in the order the changes arrived,
// on threads of its own: over MQTT on the network thread that read the change (a second one
// takes over the reading while a listener runs longer than 20 ms), on the memory hub on a
// dispatcher thread. The store never holds a lock of its own while it calls one.
//
// Handles are 32-bit; 0 is never a valid handle. An instance handle is never given out twice
// in the life of a process, which therefore creates at most 255 instances; operations on a
// handle whose instance has been destroyed do nothing and return empty results.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kessa/settings.h"
#include "kessa/value.h"
#include "kessa/version.h"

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

// Gives the default instance a liveness entry (an entry name such as "sim/DS_STATE/alive?",
// below its namespace): true while the process runs, false once it is gone. Returns false and
// changes nothing once the default instance exists. REQUIRES: called before the first
// GetDefaultInstance(), by the program that hosts it.
bool SetDefaultLiveness(std::string_view name);

// The process's default instance, an owner, configured from the environment (see settings.h)
// on the first call. It lives until the process ends and is never destroyed, so that threads still
// running at exit can use it. A malformed setting is reported on stderr once; the instance
// then works locally only, and CheckEnvironment() lets a program refuse to start instead.
InstanceHandle GetDefaultInstance();

// A one-line description of what is wrong with the environment's settings, or "" if nothing.
std::string CheckEnvironment();

// A further instance for `url` (as KESSA_URL) with the given options; the environment is not
// read. Returns 0 and sets *error for a malformed URL.
enum class InstanceRole {
  kOwner,   // the authority for what it writes (see the top of this file)
  kClient,  // its writes are commands to an owner
};

struct InstanceOptions {
  std::string ns;
  std::string username;
  std::string password;            // never logged
  std::string ca_file;             // mqtts:// only: the CA to trust instead of the system's store
  int flush_ms = kDefaultFlushMs;  // 0 or less: the default
  InstanceRole role = InstanceRole::kOwner;
  std::string liveness;  // an owner's liveness entry (see SetDefaultLiveness), or empty
  // The store's own messages on stderr (outages, the broker's refusals, a fatal error). A tool
  // that reports what GetLinkStatus, WaitForCommandResult and its SetFatalErrorHandler tell it
  // turns them off.
  bool report_to_stderr = true;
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

// Makes the entry's writes leave with the automatic flush (or FlushAll) only, never with
// Flush(), and at QoS 0 once the broker has taken one at QoS 1 on the connection: a stream of
// telemetry then never delays, nor rides along with, a command's answer, costs no
// acknowledgement, and a broker that refuses it is still reported. An owner's periodic entry
// is its own: another client's write to it reaches no listener and is answered with the value
// in force, at once and then at most four times a second however fast the writes come.
bool SetEntryPeriodic(EntryHandle entry);

// Calls `writer` on the instance's flush thread every `period`, the first time one period from
// now, and sends at once what it wrote, periodic entries included: telemetry that changes all
// the time (a tick count) then needs no thread of its own that wakes to write it. A later call
// replaces the writer. REQUIRES: `writer` is quick, and calls neither DestroyInstance nor
// SetPeriodicWriter.
void SetPeriodicWriter(InstanceHandle instance, std::function<void()> writer,
                       std::chrono::milliseconds period);

// The entry's current value (for an owned entry, the value in force); null while it has none.
std::shared_ptr<const Value> GetEntryValue(EntryHandle entry);

// A counter that grows with every change of the entry's value, local or remote.
uint64_t GetEntryVersion(EntryHandle entry);

// Waits until the entry's version differs from `version` or the timeout passes; returns the
// version then seen.
uint64_t WaitForEntryChange(EntryHandle entry, uint64_t version, std::chrono::milliseconds timeout);

// Registers `callback` for changes of `entry` selected by `flags` (kNotifyRemote). The store
// keeps the callable until the instance is destroyed. Returns 0 for an invalid entry.
ListenerHandle AddEntryListener(EntryHandle entry, EntryListenerCallback callback, unsigned flags);

// Asks that the root table `key` be shared with the other clients. Table::GetTable does this;
// idempotent. An owner then hears the entries below it that it looks up, before or after this
// call, each on its own topic, and nothing else: what strangers publish elsewhere below the
// root never reaches it, so a flood of new names costs it nothing. A client instance subscribes
// to everything below the root; values for names it did not look up are kept only up to 4096
// names and 4 MiB together (so that junk costs a bounded amount): look up the entries you need
// before sharing their root, and they are never dropped.
void ShareRoot(InstanceHandle instance, std::string_view key);

// Called by a listener of an owner's entry: why the value it leaves in force is not the one the
// change asked for, in a few words ("emergency stop is set", "clamped to 1 to 3"). The answer
// to that change's command carries them (MQTT 5 user property kessa-reason); a listener that
// takes the change as it came says nothing. Outside a listener it does nothing.
void SetAnswerReason(std::string_view words);

// Sends every pending write now.
void Flush(InstanceHandle instance);

// Sends every pending write now, periodic ones included.
void FlushAll(InstanceHandle instance);

// Like ShareRoot, for an MQTT topic filter below the namespace: levels joined by '/', each a
// valid key (see codec.h), '+' for any one level, or a final '#' for any rest. A client that
// watches many tables at once uses it ("+/sim/DS_STATE/#": the host's view in every one-level
// namespace). Values on matching topics fill and update entries as a root's do, within the
// limit on entries that only remote topics created. Returns false for a malformed filter.
bool ShareFilter(InstanceHandle instance, std::string_view filter);

// The names of the entries that hold a value, sorted.
std::vector<std::string> GetEntryNames(InstanceHandle instance);

// Declares `value` the entry's stop, its safe value (an e-stop's true, an enable's false): a
// message that carries it is obeyed however it arrives (see Ownership above). A stop the
// broker held before this call is obeyed now, or at the entry's first write here if it has
// none yet. Returns false for an invalid entry, a null value or an instance that is not an
// owner. Call it once the entry's listeners are registered.
bool SetEntrySafeValue(EntryHandle entry, std::shared_ptr<const Value> value);

// Commands with an answer, for client instances.
enum class CommandOutcome {
  kNone,      // no command was sent on the entry (or the instance is not a client)
  kWaiting,   // sent; neither an answer nor a refusal yet
  kAnswered,  // the owner answered: `in_force` is the entry's value once its rules ran
  kRefused,   // the broker refused the write: `reason` is its MQTT 5 reason code
  kNotSent,   // the instance was not connected when the command was due: dropped
  kLinkLost,  // sent, but the link dropped before an answer came (it may have been obeyed)
};
struct CommandResult {
  CommandOutcome outcome = CommandOutcome::kNone;
  std::shared_ptr<const Value> in_force;  // kAnswered only
  int reason = 0;                         // kRefused only (0x87: not authorised)
};

// Writes `value` as a command (as SetEntryTypeValue does), asks the owner for an answer and
// sends it now (Flush). With a `deadline` above zero the command is valid for that long: the
// owner refuses it past then (by its wall clock), so that a command reported as not done never
// takes effect later. The answer, or the broker's refusal, is then read with
// WaitForCommandResult; a later command on the same entry replaces the one awaited. Returns
// false for an invalid entry, a null value or an instance that is not a client.
bool SendCommand(EntryHandle entry, std::shared_ptr<const Value> value,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

// Waits until the last command sent on `entry` has an outcome other than kWaiting, or the
// timeout passes; returns what is known then. No owner that answers (none running, or one
// cut off from the broker) shows as kWaiting at the timeout.
CommandResult WaitForCommandResult(EntryHandle entry, std::chrono::milliseconds timeout);

// How the instance's link stands.
struct LinkStatus {
  bool connected = false;  // connected, and the retained values of what it shares are in
  // Of the last failed attempt to connect, since the last connection: the broker's CONNACK
  // reason code (0x86 bad user name or password, 0x87 not authorised), 0 when it could not be
  // reached or nothing failed; and in words, without secrets (empty when nothing failed).
  int refusal = 0;
  std::string problem;
};
LinkStatus GetLinkStatus(InstanceHandle instance);

// True while the transport is connected.
bool IsConnected(InstanceHandle instance);

// Waits until the transport is connected and the broker's retained values for every shared
// root have arrived, or the timeout passes; returns whether they have.
bool WaitForConnection(InstanceHandle instance, std::chrono::milliseconds timeout);

// Called once, on one of the instance's network threads (or at once on the caller's, if it
// has already happened), with no lock of the store held, when the instance stops connecting
// for good because its settings can never work: mqtts:// whose TLS could not be set up, or
// whose broker failed the TLS handshake before any session (a certificate that does not
// verify for the host, a port that does not speak TLS). A peer that hangs up, and any failure
// after a first session, are outages that are retried. Nothing is ever sent in clear instead;
// the instance goes on working locally. The handler must not call DestroyInstance on it.
void SetFatalErrorHandler(InstanceHandle instance,
                          std::function<void(const std::string& why)> handler);

// The id this owner stamps on what it publishes ("<start ms>.<random>.<host>.<pid>"); empty
// for a client.
std::string GetOwnerId(InstanceHandle instance);

// memory:// only, for tests: drops the instance's link to its hub as an outage would (its
// will goes out, nothing reaches it) or brings it back (it reconnects and reconciles).
void SetMemoryLinkUp(InstanceHandle instance, bool up);

}  // namespace kessa
