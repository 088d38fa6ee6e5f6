// A topic from the broker maps to an entry name only when every level is a valid key, and the
// name maps back to exactly that topic: no topic can reach an entry it does not spell out.
// The input is "namespace\ntopic"; without a line break the namespace is empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kessa/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\n');
  std::string_view ns = split == std::string_view::npos ? "" : input.substr(0, split);
  std::string_view topic = split == std::string_view::npos ? input : input.substr(split + 1);
  auto name = kessa::NameForTopic(ns, topic);
  if (!name) return 0;
  if (kessa::TopicForName(ns, *name) != topic) std::abort();
  std::string_view rest = *name;
  while (true) {
    size_t slash = rest.find('/');
    if (!kessa::IsValidKey(rest.substr(0, slash))) std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
