/*
 * Builds the packet in two passes: the first checks topic and properties and sums exact sizes, the
 * second appends the bytes. Every refusal comes before the first append, so the caller's buffer is
 * then unchanged.
 */
#include "publish_packet.h"

#include <mosquitto.h>

namespace kessa {

namespace {

constexpr uint8_t kPublish = 0x30;
constexpr uint8_t kRetainFlag = 0x01;
constexpr uint8_t kUserProperty = 0x26;
constexpr size_t kMaxRemainingLength = 268'435'455;
constexpr size_t kMaxString = 65'535;

size_t VarIntSize(size_t n) { return n < 128 ? 1 : n < 16'384 ? 2 : n < 2'097'152 ? 3 : 4; }

// Low seven bits go first, with the top bit set while more follow: 321 becomes 0xC1 0x02.
void AppendVarInt(std::string* out, size_t n) {
  do {
    auto byte = static_cast<uint8_t>(n % 128);
    n /= 128;
    if (n > 0) byte |= 0x80;
    out->push_back(static_cast<char>(byte));
  } while (n > 0);
}

// The length prefix is two bytes, high byte first, so a string above kMaxString would lose its
// upper bits.
void AppendString(std::string* out, std::string_view s) {
  out->push_back(static_cast<char>(s.size() >> 8));
  out->push_back(static_cast<char>(s.size() & 0xff));
  out->append(s);
}

// Testing the size first also keeps the cast to int lossless.
bool Utf8(std::string_view s) {
  return s.size() <= kMaxString &&
         mosquitto_validate_utf8(s.data(), static_cast<int>(s.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace

bool AppendQos0Publish(std::string* out, std::string_view topic, std::string_view payload,
                       bool retain, const UserProperties& properties, uint32_t max_size) {
  if (topic.empty() || !Utf8(topic) || topic.find_first_of("+#") != std::string_view::npos) {
    return false;
  }
  size_t props = 0;
  for (const auto& [name, value] : properties) {
    if (!Utf8(name) || !Utf8(value)) return false;
    props += 1 + 2 + name.size() + 2 + value.size();
  }
  // QoS 0 carries no packet identifier. Topic "a/b", no properties and a 2-byte payload give
  // 2+3+1+0+2 = 8, so total is 10.
  size_t remaining = 2 + topic.size() + VarIntSize(props) + props + payload.size();
  if (remaining > kMaxRemainingLength) return false;
  size_t total = 1 + VarIntSize(remaining) + remaining;
  if (max_size != 0 && total > max_size) return false;
  out->reserve(out->size() + total);
  out->push_back(static_cast<char>(kPublish | (retain ? kRetainFlag : 0)));
  AppendVarInt(out, remaining);
  AppendString(out, topic);
  AppendVarInt(out, props);
  for (const auto& [name, value] : properties) {
    out->push_back(static_cast<char>(kUserProperty));
    AppendString(out, name);
    AppendString(out, value);
  }
  out->append(payload);
  return true;
}

}  // namespace kessa
