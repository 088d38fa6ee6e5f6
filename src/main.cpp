// The exported entry and the one process-lifetime instance.
#include <iostream>
#include <new>

#include "Telvane.h"

namespace {

// The tick thread and the store's dispatcher thread keep running while the process exits and
// runs its static destructors, and nothing can stop either of them. So the instance is built
// in static storage when the library loads and is deliberately never destroyed: its tables,
// fields and mutex stay valid until the process is gone.
alignas(Telvane) unsigned char telvaneStorage[sizeof(Telvane)];
Telvane& telvane = *::new (static_cast<void*>(telvaneStorage)) Telvane();

}  // namespace

extern "C" __attribute__((visibility("default"))) int VEXA_InitExtension() {
  std::cout << "Telvane Initializing." << std::endl;
  telvane.Initialize();
  std::cout << "Telvane Initialized!" << std::endl;
  return 0;
}
