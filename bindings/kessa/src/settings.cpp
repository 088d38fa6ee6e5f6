#include "kessa/settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kessa {
namespace {

bool ParseInt(const std::string& text, int min, int max, int* out) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  *out = value;
  return true;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

bool ValidNamespace(const std::string& ns) {
  if (ns.front() == '/' || ns.back() == '/') return false;
  if (ns.find("//") != std::string::npos) return false;
  return ns.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

}  // namespace

std::string Settings::Describe() const {
  switch (kind) {
    case TransportKind::kMemory:
      return "memory://" + hub;
    case TransportKind::kMqtt:
    case TransportKind::kMqtts: {
      std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      return std::string(kind == TransportKind::kMqtt ? "mqtt://" : "mqtts://") + h + ":" +
             std::to_string(port);
    }
  }
  return "?";
}

bool ParseUrl(const std::string& url, Settings* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error =
        "'" + url + "' " + why + " (expected mqtt://HOST:PORT, mqtts://HOST:PORT or memory://NAME)";
    return false;
  };
  const std::string memory = "memory://";
  if (url.rfind(memory, 0) == 0) {
    std::string name = url.substr(memory.size());
    if (name.empty()) return fail("names no hub");
    out->kind = TransportKind::kMemory;
    out->hub = name;
    return true;
  }
  TransportKind kind;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    kind = TransportKind::kMqtt;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    kind = TransportKind::kMqtts;
    rest = url.substr(8);
  } else {
    return fail("has an unknown scheme");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host;
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return fail("has an unclosed '['");
    host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("has text after the address");
      port_text = after.substr(1);
      if (port_text.empty()) return fail("has an empty port");
    }
  } else {
    size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return fail("has an empty port");
    }
    if (host.find_first_of(":/@?") != std::string::npos) return fail("has a malformed host");
  }
  if (host.empty()) return fail("names no host");
  int port = kind == TransportKind::kMqtt ? 1883 : 8883;
  if (!port_text.empty() && !ParseInt(port_text, 1, 65535, &port)) {
    return fail("has a port that is not a number from 1 to 65535");
  }
  out->kind = kind;
  out->host = host;
  out->port = port;
  return true;
}

std::optional<Settings> SettingsFromEnvironment(std::string* error) {
  Settings s;
  if (const char* url = Env("KESSA_URL")) {
    std::string why;
    if (!ParseUrl(url, &s, &why)) {
      *error = "KESSA_URL: " + why;
      return std::nullopt;
    }
  }
  if (const char* ns = Env("KESSA_NAMESPACE")) {
    s.ns = ns;
    if (!ValidNamespace(s.ns)) {
      *error = "KESSA_NAMESPACE: '" + s.ns +
               "' must be topic levels joined by '/', without '+', '#' or an empty level";
      return std::nullopt;
    }
  }
  if (const char* user = Env("KESSA_USERNAME")) s.username = user;
  if (const char* path = Env("KESSA_PASSWORD_FILE")) {
    if (s.username.empty()) {
      *error = "KESSA_PASSWORD_FILE: is set but KESSA_USERNAME is not";
      return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = std::string("KESSA_PASSWORD_FILE: cannot read '") + path + "'";
      return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    s.password = text.str();
    while (!s.password.empty() && (s.password.back() == '\n' || s.password.back() == '\r')) {
      s.password.pop_back();
    }
  }
  if (const char* ca = Env("KESSA_CA_FILE")) s.ca_file = ca;
  if (const char* flush = Env("KESSA_FLUSH_MS")) {
    if (!ParseInt(flush, 1, 60000, &s.flush_ms)) {
      *error = std::string("KESSA_FLUSH_MS: '") + flush +
               "' is not a whole number of milliseconds from 1 to 60000";
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace kessa
