#include "vexa/loader.h"

#include <dlfcn.h>

#include <exception>

#include "vexa/vexa.h"

namespace vexa {

std::string LoadExtension(const std::string& path) {
  // RTLD_NOW: an unresolved symbol is a load error now, not a crash in the middle of a match.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return "cannot load extension '" + path + "': " + (why != nullptr ? why : "unknown error");
  }
  dlerror();
  auto entry = reinterpret_cast<VEXA_InitExtensionFn>(dlsym(library, VEXA_INIT_EXTENSION_SYMBOL));
  if (entry == nullptr) {
    return "extension '" + path + "' has no entry " VEXA_INIT_EXTENSION_SYMBOL;
  }
  int32_t result = 0;
  try {
    result = entry();
  } catch (const std::exception& e) {
    return "extension '" + path + "': " VEXA_INIT_EXTENSION_SYMBOL " threw: " + e.what();
  } catch (...) {
    return "extension '" + path + "': " VEXA_INIT_EXTENSION_SYMBOL " threw an exception";
  }
  if (result != 0) {
    return "extension '" + path + "': " VEXA_INIT_EXTENSION_SYMBOL " returned " +
           std::to_string(result);
  }
  return std::string();
}

}  // namespace vexa
