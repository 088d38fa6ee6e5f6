// Writes an entry on one instance of the installed store and reads it back on another, over
// the in-process hub: the headers, the library and the package files are all it needs.
#include <kessa/kessa.h>
#include <kessa/table.h>
#include <vexa/host.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main() {
  if (std::strcmp(KESSA_VERSION, KESSA_PACKAGE_VERSION) != 0 ||
      std::strcmp(VEXA_VERSION, VEXA_PACKAGE_VERSION) != 0) {
    std::fprintf(stderr, "store_client: headers say %s and %s, packages %s and %s\n", KESSA_VERSION,
                 VEXA_VERSION, KESSA_PACKAGE_VERSION, VEXA_PACKAGE_VERSION);
    return 1;
  }
  kessa::InstanceOptions options;
  options.flush_ms = 10;
  std::string error;
  kessa::InstanceHandle writer = kessa::CreateInstance("memory://client", options, &error);
  options.role = kessa::InstanceRole::kClient;
  kessa::InstanceHandle reader = kessa::CreateInstance("memory://client", options, &error);
  if (writer == 0 || reader == 0) {
    std::fprintf(stderr, "store_client: %s\n", error.c_str());
    return 1;
  }
  kessa::ShareRoot(reader, "sim");
  kessa::SetEntryTypeValue(kessa::GetEntry(writer, "sim/answer"), kessa::MakeDouble(42));
  kessa::Flush(writer);
  kessa::EntryHandle read = kessa::GetEntry(reader, "sim/answer");
  for (int i = 0; i < 500; ++i) {
    auto value = kessa::GetEntryValue(read);
    if (value && value->GetDouble() == 42.0) {
      std::printf("store_client: read 42; host state version %llu\n",
                  static_cast<unsigned long long>(vexa::GetStateVersion()));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "store_client: the value never arrived\n");
  return 1;
}
