// The mosquitto plugin that puts a RetainBudget in front of the broker's retained values: a
// retained write past its writer's budget is delivered as a plain message. Options, from the
// broker's configuration:
//   plugin_opt_names_per_client N   new retained names one client may create (default 1000)
//   plugin_opt_bytes_per_client N   bytes of name and payload of those (default 1 MiB, at least
//                                   64 KiB so that one value of the largest packet always fits)
// The broker's log says, at most once every ten seconds, whose writes were not kept.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "retain_budget.h"

namespace {

using telvane_broker::RetainBudget;

constexpr auto kLogEvery = std::chrono::seconds(10);
constexpr uint64_t kMinBytes = 64 * 1024;

// A client id as it may go into one log line: the broker takes any bytes in one.
std::string Printable(const char* id) {
  std::string out;
  for (const char* c = id ? id : ""; *c && out.size() < 64; ++c) {
    out += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
  }
  return out;
}

class Plugin {
 public:
  Plugin(mosquitto_plugin_id_t* id, uint64_t names, uint64_t bytes)
      : id_(id), names_(names), bytes_(bytes), budget_(names, bytes) {}

  int OnMessage(mosquitto_evt_message& message) {
    if (!message.retain) return MOSQ_ERR_SUCCESS;
    const char* client = mosquitto_client_id(message.client);
    if (budget_.Keep(client ? client : "", message.topic, message.payloadlen)) {
      return MOSQ_ERR_SUCCESS;
    }
    message.retain = false;
    ++refused_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_line_ >= kLogEvery) {
      mosquitto_log_printf(MOSQ_LOG_WARNING,
                           "telvane-retain-budget: client '%s' has used up its %llu retained "
                           "names or %llu bytes: its new ones are delivered, not kept (writes "
                           "not kept since the last such line: %llu)",
                           Printable(client).c_str(), static_cast<unsigned long long>(names_),
                           static_cast<unsigned long long>(bytes_),
                           static_cast<unsigned long long>(refused_));
      last_line_ = now;
      refused_ = 0;
    }
    return MOSQ_ERR_SUCCESS;
  }

  mosquitto_plugin_id_t* id() const { return id_; }

 private:
  mosquitto_plugin_id_t* const id_;
  const uint64_t names_, bytes_;
  RetainBudget budget_;
  uint64_t refused_ = 0;
  std::chrono::steady_clock::time_point last_line_{};
};

int OnMessage(int, void* event_data, void* userdata) {
  return static_cast<Plugin*>(userdata)->OnMessage(
      *static_cast<mosquitto_evt_message*>(event_data));
}

// A whole positive decimal number no larger than 2^40, or 0.
uint64_t Number(const char* text) {
  if (!text || !*text || std::strlen(text) > 13) return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end || text[0] == '-' || text[0] == '+' || value > (1ULL << 40)) return 0;
  return value;
}

}  // namespace

// The broker finds these three by name; everything else stays hidden.
#define TELVANE_PLUGIN_ENTRY __attribute__((visibility("default")))

extern "C" {

TELVANE_PLUGIN_ENTRY int mosquitto_plugin_version(int supported_version_count,
                                                  const int* supported_versions) {
  for (int i = 0; i < supported_version_count; ++i) {
    if (supported_versions[i] == 5) return 5;
  }
  return -1;
}

TELVANE_PLUGIN_ENTRY int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata,
                                               struct mosquitto_opt* options, int option_count) {
  uint64_t names = 1000, bytes = 1 << 20;
  for (int i = 0; i < option_count; ++i) {
    const std::string key = options[i].key ? options[i].key : "";
    uint64_t* into = key == "names_per_client"   ? &names
                     : key == "bytes_per_client" ? &bytes
                                                 : nullptr;
    if (!into) {
      mosquitto_log_printf(MOSQ_LOG_ERR, "telvane-retain-budget: unknown option '%s'",
                           Printable(options[i].key).c_str());
      return MOSQ_ERR_INVAL;
    }
    *into = Number(options[i].value);
    if (*into == 0 || (into == &bytes && bytes < kMinBytes)) {
      mosquitto_log_printf(MOSQ_LOG_ERR,
                           "telvane-retain-budget: %s '%s' is not a number (bytes at least %llu)",
                           key.c_str(), Printable(options[i].value).c_str(),
                           static_cast<unsigned long long>(kMinBytes));
      return MOSQ_ERR_INVAL;
    }
  }
  auto plugin = std::make_unique<Plugin>(identifier, names, bytes);
  int rc =
      mosquitto_callback_register(identifier, MOSQ_EVT_MESSAGE, OnMessage, nullptr, plugin.get());
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  *userdata = plugin.release();
  return MOSQ_ERR_SUCCESS;
}

TELVANE_PLUGIN_ENTRY int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt*, int) {
  auto* plugin = static_cast<Plugin*>(userdata);
  if (!plugin) return MOSQ_ERR_SUCCESS;
  mosquitto_callback_unregister(plugin->id(), MOSQ_EVT_MESSAGE, OnMessage, nullptr);
  delete plugin;
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
