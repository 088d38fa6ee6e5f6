// Any bytes a client publishes decode to a value whose encoding decodes to the same value: the
// store never turns one payload into two different states, and nothing crashes on the way.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kessa/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto value = kessa::DecodePayload(payload);
  if (!value) std::abort();
  auto again = kessa::DecodePayload(kessa::EncodePayload(*value));
  if (value->type() != again->type()) std::abort();
  if (auto d = value->GetDouble()) {
    double e = *again->GetDouble();
    bool same = std::isnan(*d) ? std::isnan(e) : std::memcmp(&*d, &e, sizeof e) == 0;
    if (!same) std::abort();
  } else if (auto b = value->GetBoolean()) {
    if (*b != *again->GetBoolean()) std::abort();
  } else if (value->GetString() != again->GetString()) {
    std::abort();
  }
  return 0;
}
