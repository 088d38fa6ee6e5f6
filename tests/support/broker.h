// A private mosquitto broker on a free loopback port, stopped when the object goes away.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace testing_support {

class Broker {
 public:
  // `extra_config` is appended to the generated configuration; `port` 0 takes a free one.
  explicit Broker(const std::string& extra_config = "", int port = 0);
  ~Broker();

  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  int ws_port() const { return ws_port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  // What the broker has written to its standard error so far.
  std::string Log() const { return process_ ? process_->Stderr() : ""; }

  void Stop();
  // Sends `sig` to the broker's process (SIGSTOP freezes it, SIGCONT resumes it).
  void Signal(int sig);
  // Starts again on the same port; the broker keeps nothing across the restart. Throws if
  // mosquitto does not start (at first, ports it chose itself and found taken are chosen
  // again).
  void Start();

 private:
  TempDir dir_;
  bool TryStart();

  int port_ = 0;
  bool chose_ports_;  // no port was given: another one may be taken if this one is gone
  bool started_ = false;
  int ws_port_ = 0;  // the WebSocket listener of the configuration
  std::string extra_config_;
  std::unique_ptr<Process> process_;
};

bool PortAccepts(int port);

}  // namespace testing_support
