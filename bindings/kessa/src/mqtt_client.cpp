#include "mqtt_client.h"

#include <mqtt_protocol.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kessa {

mosquitto* NewClient(const Settings& settings, const ClientOptions& options, void* userdata,
                     const std::string& broker, std::string* tls_error) {
  bool keep = !options.client_id.empty();
  mosquitto* m = mosquitto_new(keep ? options.client_id.c_str() : nullptr,
                               !keep || options.clean_start, userdata);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (keep && options.expiry_s != 0) {
    // The session outlives the link only with an expiry in the CONNECT. libmosquitto takes
    // CONNECT properties only in its blocking connect, which keeps them for every later
    // connect of the client, the non-blocking one too: a port it refuses before it touches
    // the network stores them. (The CONNACK's session-present flag shows that it worked.)
    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, options.expiry_s);
    mosquitto_connect_bind_v5(m, "127.0.0.1", -1, options.keep_alive_s, nullptr, props);
    mosquitto_property_free_all(&props);
  }
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (options.receive_maximum > 0) {
    mosquitto_int_option(m, MOSQ_OPT_RECEIVE_MAXIMUM, options.receive_maximum);
  }
  if (!settings.username.empty()) {
    mosquitto_username_pw_set(m, settings.username.c_str(),
                              settings.password.empty() ? nullptr : settings.password.c_str());
  }
  tls_error->clear();
  if (settings.kind == TransportKind::kMqtts) {
    int rc = MOSQ_ERR_SUCCESS;
    std::string why;
    if (settings.ca_file.empty()) {
      rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else if (access(settings.ca_file.c_str(), R_OK) != 0) {
      why = std::strerror(errno);
    } else {
      rc = mosquitto_tls_set(m, settings.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS || !why.empty()) {
      if (why.empty()) why = MosquittoWhy(rc);
      *tls_error = "cannot set up TLS for " + broker + " with " +
                   (settings.ca_file.empty() ? std::string("the system's CA store")
                                             : "the CA file '" + settings.ca_file + "'") +
                   ": " + why;
    }
  }
  return m;
}

}  // namespace kessa
