// The exit statuses of the telvane command: part of its interface, since scripts test them.
// Keep them in step with the usage text and the README.
#pragma once

namespace telvane_cli {

enum ExitStatus : int {
  kOk = 0,             // what was asked is in force
  kMatchEnded = 1,     // the match ended early: e-stop, disabled elsewhere, simulator gone
  kBadUsage = 2,       // the command line or a setting is malformed
  kNotAsAsked = 3,     // the simulator refused or clamped the value; what is in force is printed
  kNoSimulator = 4,    // no simulator answered within --timeout
  kBrokerRefused = 5,  // the broker could not be reached, or refused the login or the write
  kInterrupted = 130,  // Ctrl-C (SIGINT) ended a match, the robot disabled first; 143 SIGTERM
};

}  // namespace telvane_cli
