// A fresh libmosquitto client for one connection, set up as every connection of the store
// needs it: MQTT 5, an optional session kept under a client id, TCP_NODELAY, the receive
// maximum, the login and TLS of the settings. Internal to the store.
//
// Threads: any; the client is the caller's alone until it hands it on.
#pragma once

#include <mosquitto.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "kessa/settings.h"

namespace kessa {

// libmosquitto's words for `rc`, or the system's for an errno it left.
inline const char* MosquittoWhy(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

struct ClientOptions {
  // Empty: a clean session of a random id. Otherwise the session kept under this id for
  // `expiry_s` seconds after the link is lost; `clean_start` ends the one the broker had.
  std::string client_id;
  uint32_t expiry_s = 0;
  bool clean_start = false;
  int keep_alive_s = 5;
  int receive_maximum = 0;  // 0: libmosquitto's own
};

// Never null. For mqtts:// with TLS that could not be set up, `*tls_error` says why, naming
// `broker`, and the client must not be used (libmosquitto would connect in clear); else it is
// cleared.
mosquitto* NewClient(const Settings& settings, const ClientOptions& options, void* userdata,
                     const std::string& broker, std::string* tls_error);

}  // namespace kessa
