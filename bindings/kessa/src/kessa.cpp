// Handle registry: maps 32-bit handles to instances. A handle is the instance's slot in its
// top 8 bits and a 1-based entry or listener number in the low 24, so 0 is never valid.
#include "kessa/kessa.h"

#include <array>
#include <cstdio>

#include "instance.h"
#include "kessa/settings.h"
#include "telvane/mutex.h"

namespace kessa {
namespace {

// Slots run from 0 to 255, exactly what `handle >> 24` can yield, so an index taken from a handle
// needs no range check.
constexpr uint32_t kSlots = 256;

// One mutex guards the whole table. The slots hold shared pointers so that a call which has looked
// its instance up keeps it alive while another thread destroys it.
struct Registry {
  telvane::Mutex mu;
  std::array<std::shared_ptr<InstanceImpl>, kSlots> slots GUARDED_BY(mu);  // slot 0 unused
  uint32_t default_slot GUARDED_BY(mu) = 0;
  uint32_t next_slot GUARDED_BY(mu) = 1;  // slot 0 is never used
  InstanceConfig default_config GUARDED_BY(mu);
};

// Never destroyed: listener and tick threads of an extension may still run while the process
// runs its static destructors, and must find the store intact.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// `report` reaches only the MQTT transport; a memory hub takes nothing but its name.
std::unique_ptr<Transport> MakeTransport(const Settings& settings, bool report = true) {
  if (settings.kind == TransportKind::kMemory) return MakeMemoryTransport(settings.hub);
  return MakeMqttTransport(settings, report);
}

// A slot is never given out twice, so that a handle of a destroyed instance can never reach a
// later one.
uint32_t AddInstance(Registry& registry, const Settings& settings, const InstanceConfig& config,
                     std::unique_ptr<Transport> t) REQUIRES(registry.mu) {
  // `next_slot` only grows and stops at 256, so slots 1 to 255 can be given out, the default
  // instance's among them. After that the result is 0, and the transport passed in is dropped
  // unstarted.
  if (registry.next_slot >= kSlots) return 0;
  uint32_t slot = registry.next_slot++;
  auto impl = std::make_shared<InstanceImpl>(slot, settings, config, std::move(t));
  registry.slots[slot] = impl;
  // Start runs with the registry's lock held: a Lookup on another thread waits until it returns
  // and cannot meet an instance that is not started yet.
  impl->Start();
  return slot;
}

// Copies the pointer under the lock and lets the lock go before the caller uses the instance, so a
// long call on one instance does not hold up the others. The low 24 bits are ignored. Handle 0
// leads to slot 0, which stays null.
std::shared_ptr<InstanceImpl> Lookup(uint32_t handle) {
  uint32_t slot = handle >> 24;
  Registry& registry = GetRegistry();
  telvane::MutexLock lock(registry.mu);
  return registry.slots[slot];
}

// The instance of an entry handle; null for a handle that names no entry or whose instance
// is gone.
std::shared_ptr<InstanceImpl> LookupEntry(EntryHandle entry) {
  // Without this check, a bare instance handle would make Low wrap round to UINT32_MAX.
  return (entry & 0xFFFFFF) != 0 ? Lookup(entry) : nullptr;
}

// Back from the 1-based number to the instance's own index: 0x02000005 gives 4.
uint32_t Low(uint32_t handle) { return (handle & 0xFFFFFF) - 1; }

}  // namespace

// Only parses the settings and creates no instance; an empty string means they are usable.
std::string CheckEnvironment() {
  std::string error;
  return SettingsFromEnvironment(&error) ? std::string() : error;
}

// Works only before the default instance exists, because `default_config` is read just once that
// instance is being made; later calls change nothing and return false.
bool SetDefaultLiveness(std::string_view name) {
  Registry& registry = GetRegistry();
  telvane::MutexLock lock(registry.mu);
  if (registry.default_slot != 0) return false;
  registry.default_config.liveness = std::string(name);
  return true;
}

// The first call creates the instance under the lock, so threads that race here get the same one.
// If no slot is left, `default_slot` stays 0, the result is 0 and the next call tries again.
InstanceHandle GetDefaultInstance() {
  Registry& registry = GetRegistry();
  telvane::MutexLock lock(registry.mu);
  if (registry.default_slot == 0) {
    std::string error;
    auto settings = SettingsFromEnvironment(&error);
    if (settings) {
      registry.default_slot =
          AddInstance(registry, *settings, registry.default_config, MakeTransport(*settings));
    } else {
      std::fprintf(stderr, "kessa: %s; the store works without a network\n", error.c_str());
      registry.default_slot = AddInstance(registry, Settings{}, registry.default_config, nullptr);
    }
  }
  return registry.default_slot << 24;
}

InstanceHandle CreateInstance(const std::string& url, const InstanceOptions& options,
                              std::string* error) {
  Settings settings;
  if (!ParseUrl(url, &settings, error)) return 0;
  if (std::string why = CheckNamespace(options.ns); !why.empty()) {
    *error = "namespace " + why;
    return 0;
  }
  // Set after ParseUrl, so the options win over whatever it left in these fields.
  settings.ns = options.ns;
  settings.username = options.username;
  settings.password = options.password;
  settings.ca_file = options.ca_file;
  // Zero or a negative period selects the default.
  settings.flush_ms = options.flush_ms > 0 ? options.flush_ms : kDefaultFlushMs;
  Registry& registry = GetRegistry();
  telvane::MutexLock lock(registry.mu);
  InstanceConfig config{options.role, options.liveness, options.report_to_stderr};
  uint32_t slot =
      AddInstance(registry, settings, config, MakeTransport(settings, options.report_to_stderr));
  if (slot == 0) *error = "too many store instances (255 in the life of a process)";
  // A failed slot 0 shifts to handle 0, while slot 3 becomes 0x03000000.
  return slot << 24;
}

// The default instance is left running, and a second call for the same handle finds an empty slot
// and does nothing.
void DestroyInstance(InstanceHandle instance) {
  uint32_t slot = instance >> 24;
  std::shared_ptr<InstanceImpl> impl;
  {
    Registry& registry = GetRegistry();
    telvane::MutexLock lock(registry.mu);
    if (slot == 0 || slot == registry.default_slot) return;
    impl = std::move(registry.slots[slot]);
  }
  // Stopped outside the registry's lock, so calls on other instances need not wait for it. Calls
  // already under way hold their own pointer to the instance.
  if (impl) impl->Stop();
}

EntryHandle GetEntry(InstanceHandle instance, std::string_view name) {
  // An entry or listener handle is refused here: its low bits would mix with the entry number put
  // in below.
  if ((instance & 0xFFFFFF) != 0) return 0;
  auto impl = Lookup(instance);
  if (!impl) return 0;
  uint32_t entry = impl->GetEntry(name);
  // Index 0 in slot 2 becomes 0x02000001; UINT32_MAX, the instance's failure value, must be caught
  // before the addition wraps it.
  return entry == UINT32_MAX ? 0 : (instance | (entry + 1));
}

std::string GetEntryName(EntryHandle entry) {
  auto impl = LookupEntry(entry);
  return impl ? impl->GetName(Low(entry)) : std::string();
}

bool SetEntryTypeValue(EntryHandle entry, std::shared_ptr<const Value> value) {
  auto impl = LookupEntry(entry);
  return impl && impl->Set(Low(entry), std::move(value));
}

std::shared_ptr<const Value> GetEntryValue(EntryHandle entry) {
  auto impl = LookupEntry(entry);
  return impl ? impl->Get(Low(entry)) : nullptr;
}

uint64_t GetEntryVersion(EntryHandle entry) {
  auto impl = LookupEntry(entry);
  return impl ? impl->Version(Low(entry)) : 0;
}

// Waits without the registry's lock. A handle that leads to no instance returns 0 at once instead
// of using up the timeout.
uint64_t WaitForEntryChange(EntryHandle entry, uint64_t version,
                            std::chrono::milliseconds timeout) {
  auto impl = LookupEntry(entry);
  return impl ? impl->WaitForChange(Low(entry), version, timeout) : 0;
}

ListenerHandle AddEntryListener(EntryHandle entry, EntryListenerCallback callback, unsigned flags) {
  auto impl = LookupEntry(entry);
  if (!impl) return 0;
  uint32_t id = impl->AddListener(Low(entry), std::move(callback), flags);
  // The slot comes from the entry's handle, the number from the listener. The first listener of
  // slot 2 is thus 0x02000001, the same value as its first entry: the two kinds of handle cannot
  // be told apart by value.
  return id == UINT32_MAX ? 0 : ((entry & 0xFF000000) | (id + 1));
}

void ShareRoot(InstanceHandle instance, std::string_view key) {
  if (auto impl = Lookup(instance)) impl->ShareRoot(key);
}

void SetPeriodicWriter(InstanceHandle instance, std::function<void()> writer,
                       std::chrono::milliseconds period) {
  if (auto impl = Lookup(instance)) impl->SetPeriodicWriter(std::move(writer), period);
}

bool SetEntryPeriodic(EntryHandle entry) {
  auto impl = LookupEntry(entry);
  return impl && impl->SetPeriodic(Low(entry));
}

void Flush(InstanceHandle instance) {
  if (auto impl = Lookup(instance)) impl->Flush();
}

void FlushAll(InstanceHandle instance) {
  if (auto impl = Lookup(instance)) impl->FlushAll();
}

void SetFatalErrorHandler(InstanceHandle instance,
                          std::function<void(const std::string& why)> handler) {
  // Takes a bare instance handle only, unlike ShareRoot or Flush, where an entry's handle also
  // reaches its instance.
  if ((instance & 0xFFFFFF) != 0) return;
  if (auto impl = Lookup(instance)) impl->SetFatalErrorHandler(std::move(handler));
}

std::string GetOwnerId(InstanceHandle instance) {
  auto impl = Lookup(instance);
  return impl ? impl->OwnerId() : std::string();
}

void SetMemoryLinkUp(InstanceHandle instance, bool up) {
  if (auto impl = Lookup(instance)) impl->SetLinkUp(up);
}

bool ShareFilter(InstanceHandle instance, std::string_view filter) {
  auto impl = Lookup(instance);
  return impl && impl->ShareFilter(filter);
}

std::vector<std::string> GetEntryNames(InstanceHandle instance) {
  auto impl = Lookup(instance);
  return impl ? impl->EntryNames() : std::vector<std::string>();
}

bool SetEntrySafeValue(EntryHandle entry, std::shared_ptr<const Value> value) {
  auto impl = LookupEntry(entry);
  return impl && impl->SetSafe(Low(entry), std::move(value));
}

bool SendCommand(EntryHandle entry, std::shared_ptr<const Value> value,
                 std::chrono::milliseconds deadline) {
  auto impl = LookupEntry(entry);
  return impl && impl->SendCommand(Low(entry), std::move(value), deadline);
}

// A handle without an instance yields a default-constructed result immediately, without waiting.
CommandResult WaitForCommandResult(EntryHandle entry, std::chrono::milliseconds timeout) {
  auto impl = LookupEntry(entry);
  return impl ? impl->WaitForCommandResult(Low(entry), timeout) : CommandResult{};
}

LinkStatus GetLinkStatus(InstanceHandle instance) {
  auto impl = Lookup(instance);
  return impl ? impl->GetLinkStatus() : LinkStatus{};
}

bool IsConnected(InstanceHandle instance) {
  auto impl = Lookup(instance);
  return impl && impl->IsConnected();
}

// False covers both a failed wait and a handle that leads to no instance; the latter returns at
// once.
bool WaitForConnection(InstanceHandle instance, std::chrono::milliseconds timeout) {
  auto impl = Lookup(instance);
  return impl && impl->WaitForConnection(timeout);
}

}  // namespace kessa
