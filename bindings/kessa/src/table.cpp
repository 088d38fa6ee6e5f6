/*
 * Puts small objects over the store's handle-based functions. A Table is only an instance and a
 * path: GetSubTable lengthens the path, and GetEntry joins it with the key to obtain the handle
 * that an Entry's calls go to. OwnedInstance ties an instance's life to its own, from constructor
 * to destructor.
 */
#include "kessa/table.h"

#include <cstdio>
#include <cstdlib>

namespace kessa {

Instance Instance::GetDefault() { return Instance(GetDefaultInstance()); }

std::shared_ptr<Table> Instance::GetTable(std::string_view key) const {
  ShareRoot(handle_, key);
  return std::make_shared<Table>(*this, std::string(key));
}

// Qualified because the member's own name hides the free function.
void Instance::Flush() const { kessa::Flush(handle_); }

void Entry::ForceSetDouble(double value) const { SetEntryTypeValue(handle_, MakeDouble(value, 0)); }

void Entry::ForceSetBoolean(bool value) const { SetEntryTypeValue(handle_, MakeBoolean(value, 0)); }

void Entry::ForceSetString(std::string value) const {
  SetEntryTypeValue(handle_, MakeString(std::move(value), 0));
}

void Entry::SetSafeBoolean(bool value) const { SetEntrySafeValue(handle_, MakeBoolean(value, 0)); }

ListenerHandle Entry::AddListener(EntryListenerCallback callback, unsigned flags) const {
  return AddEntryListener(handle_, std::move(callback), flags);
}

std::shared_ptr<Table> Table::GetSubTable(std::string_view key) const {
  return std::make_shared<Table>(instance_, path_ + "/" + std::string(key));
}

Entry Table::GetEntry(std::string_view key) const {
  return Entry(kessa::GetEntry(instance_.GetHandle(), path_ + "/" + std::string(key)));
}

OwnedInstance::OwnedInstance(const std::string& url, const InstanceOptions& options) {
  std::string error;
  handle_ = CreateInstance(url, options, &error);
  // A constructor has no result to report failure by, so the process ends here and no
  // OwnedInstance ever holds handle 0.
  if (handle_ == 0) {
    std::fprintf(stderr, "kessa: %s\n", error.c_str());
    std::abort();
  }
}

OwnedInstance::~OwnedInstance() { DestroyInstance(handle_); }

}  // namespace kessa
