/*
 * Formats and writes results and errors according to one output mode shared by the whole process.
 * PrintResult obeys quiet, while PrintError writes regardless, using the line ErrorLine builds.
 */
#include "output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace telvane_cli {
namespace {

// Run sets this twice: first with only json, so that a usage error is already in the right form,
// then with the parsed options.
OutputMode g_mode;

}  // namespace

void SetOutputMode(const OutputMode& mode) { g_mode = mode; }
const OutputMode& GetOutputMode() { return g_mode; }

void PrintResult(const std::string& text) {
  if (g_mode.quiet) return;
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string ErrorLine(int status, const std::string& message,
                      const std::vector<std::pair<const char*, std::string>>& extra) {
  if (!g_mode.json) return "telvane: " + message + "\n";
  JsonObject error(kErrorSchema);
  error.Add("status", std::to_string(status)).Add("error", JsonString(message));
  for (const auto& [name, json] : extra) error.Add(name, json);
  return error.Line();
}

void PrintError(int status, const std::string& message,
                const std::vector<std::pair<const char*, std::string>>& extra) {
  std::fputs(ErrorLine(status, message, extra).c_str(), stderr);
  std::fflush(stderr);
}

bool StdoutTakesEscapes() {
  // Reads the mode, so the answer holds only once SetOutputMode has its final values.
  if (g_mode.json || g_mode.quiet || isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  const char* no_color = std::getenv("NO_COLOR");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0 &&
         (no_color == nullptr || *no_color == '\0');
}

}  // namespace telvane_cli
