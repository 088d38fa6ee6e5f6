// A private mosquitto broker on loopback ports of its own, stopped when the object goes away.
//
// A port is the broker's only once proven: the broker held each port (PortHold) before
// mosquitto started, mosquitto's own log says it opened a listener on every one of them and
// runs, and the kernel's table of sockets shows mosquitto's process listening there. Until
// then nothing is handed out; a port that another server took in the meantime is chosen again
// (the ports this object chose, at the first start), so no test ever talks to a server that
// is not its own. The ports stay held while the broker is stopped, so a restart finds them.
//
// Thread rules: one thread at a time; Log() may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "port_hold.h"
#include "process.h"

namespace testing_support {

class Broker {
 public:
  // `extra_config` is appended to the generated configuration. Each of `extra_listeners` adds
  // an MQTT listener on 127.0.0.1, on a port chosen like the others, with these lines below
  // its `listener` line (a certificate and key for TLS, say). Throws if mosquitto does not
  // start.
  explicit Broker(const std::string& extra_config = "",
                  std::vector<std::string> extra_listeners = {});
  // On the port that `port` holds for the caller (who keeps it held while the broker lives):
  // never another one, so a clash there is an error.
  Broker(const std::string& extra_config, const PortHold& port);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  int ws_port() const { return ws_port_; }
  // The port of extra_listeners[i].
  int listener_port(size_t i) const { return extra_ports_.at(i); }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  // The broker's own folder: its configuration, and its persistence file if the extra
  // configuration puts it there. Kept across restarts.
  const std::string& dir() const { return dir_.path(); }

  // What the broker has written to its standard error since its last start.
  std::string Log() const { return process_ ? process_->Stderr() : ""; }

  void Stop();
  // Sends `sig` to the broker's process (SIGSTOP freezes it, SIGCONT resumes it, SIGKILL kills
  // it where it stands).
  void Signal(int sig);
  // Starts again on the same ports, from what it saved in its folder (retained values and
  // sessions, as scripts/sim's broker does; what the extra configuration says instead, if it
  // mentions persistence). Throws if mosquitto does not start or does not
  // prove every port its own.
  void Start();

 private:
  enum class Outcome { kStarted, kClash, kFailed };
  void HoldPorts();
  std::string StoreFolder();
  Outcome TryStart(std::string* why);
  std::vector<int> MqttPorts() const;

  TempDir dir_;
  bool chose_ports_;  // no port was given: another one may be taken if one was gone
  bool started_ = false;
  int port_ = 0;
  int ws_port_ = 0;  // the WebSocket listener of the configuration
  std::vector<int> extra_ports_;
  std::vector<PortHold> holds_;  // every port above, for the broker's whole life
  std::string extra_config_;
  std::vector<std::string> extra_listeners_;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
