#include "vexa/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <exception>
#include <map>
#include <utility>

#include "vexa/vexa.h"

namespace vexa {
namespace {

// The file behind a loaded library: the one that dlopen() found, which for a bare name is
// not the one in the working folder.
std::pair<dev_t, ino_t> FileOf(void* library) {
  link_map* map = nullptr;
  struct stat st {};
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      stat(map->l_name, &st) == 0) {
    return {st.st_dev, st.st_ino};
  }
  // Nothing to stat: the library itself stands for its file (dlopen() hands out one handle
  // per file).
  return {0, reinterpret_cast<ino_t>(library)};
}

// Each file initialised so far, and the path it was first loaded by. Start-up's one thread.
std::map<std::pair<dev_t, ino_t>, std::string>& Initialised() {
  static auto* files = new std::map<std::pair<dev_t, ino_t>, std::string>;
  return *files;
}

}  // namespace

std::string LoadExtension(const std::string& path, std::string* loaded_as) {
  if (loaded_as != nullptr) loaded_as->clear();
  // RTLD_NOW: an unresolved symbol is a load error now, not a crash in the middle of a match.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return "cannot load extension '" + path + "': " + (why != nullptr ? why : "unknown error");
  }
  const auto file = FileOf(library);
  if (auto known = Initialised().find(file); known != Initialised().end()) {
    if (loaded_as != nullptr) *loaded_as = known->second;
    return std::string();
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
  Initialised().emplace(file, path);
  return std::string();
}

}  // namespace vexa
