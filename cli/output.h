// Where the telvane command's words go. One rule for every command: the results (what a query
// read, what is in force after a command that did what was asked, a match's progress) go to
// standard output; everything else (refusals, clamps, timeouts, broker and usage errors, how a
// match ended early) goes to standard error, as "telvane: ..." lines or, with --json, as one
// telvane.error/1 object a line. --quiet drops the results and keeps the errors. Every write is
// flushed at once, so that the watchdog's exit (watchdog.h) loses nothing already said.
//
// Threads: the command's main thread only, but for ErrorLine, which any thread may call once
// SetOutputMode was last called (before any output, and before the watchdog is armed).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json.h"

namespace telvane_cli {

struct OutputMode {
  bool json = false;
  bool quiet = false;
};

void SetOutputMode(const OutputMode& mode);
const OutputMode& GetOutputMode();

// `text` as it stands on standard output (a line or a JSON document), unless --quiet.
void PrintResult(const std::string& text);

// The error `message` that goes with exit status `status`: "telvane: message" or a
// telvane.error/1 object with `extra` fields (already JSON, as JsonObject::Add takes them).
void PrintError(int status, const std::string& message,
                const std::vector<std::pair<const char*, std::string>>& extra = {});

// The line PrintError writes, for a writer that cannot use stdio (the watchdog).
std::string ErrorLine(int status, const std::string& message,
                      const std::vector<std::pair<const char*, std::string>>& extra = {});

// Whether standard output may carry terminal escapes: it is a terminal, TERM is set and not
// "dumb", NO_COLOR is unset or empty, and neither --json nor --quiet is given.
bool StdoutTakesEscapes();

}  // namespace telvane_cli
