// What `telvane --help`, `telvane help` and `telvane help COMMAND` print.
#pragma once

#include <string>

namespace telvane_cli {

// The whole command's usage: every command, option and exit status.
extern const char* const kUsage;

// One command's own help (`telvane help station`), or null for a word that is no command.
const char* CommandHelp(const std::string& command);

}  // namespace telvane_cli
