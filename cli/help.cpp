/*
 * Keeps the command's help as fixed text: one raw string for the whole command, and a map from a
 * command word to that command's own page. CommandHelp looks a word up in the map and hands back
 * the stored text; printing it, and choosing what to say for a word without a page, is left to the
 * caller. The numbers are typed by hand, not taken from constants: station 1 to 3 or the match's
 * 15, 1 and 135 seconds stand both in the usage and in a command's page, so a change of behaviour
 * has to be carried into both.
 */
#include "help.h"

#include <map>

namespace telvane_cli {

// Everything between the raw string's delimiters is kept as typed, with its line breaks, quotes
// and alignment, and backslash escapes do not work here. The text ends at the first closing
// parenthesis directly followed by a double quote, so that pair must not turn up inside a
// sentence. It starts right after the opening parenthesis, which avoids an empty first line. A
// const pointer at namespace scope is private to its file by default: the extern declaration in
// help.h, included above, is what lets other files link to this one.
const char* const kUsage = R"(usage: telvane [OPTIONS] COMMAND [ARGS]
       telvane help [COMMAND] | --help | --version

Drives a Telvane simulator (vexa-sim) through its control table and waits for the value in
force: a script can tell from the exit status whether what it asked for was accepted.

Commands:
  status                   what the robot was told, the control table, whether it answers
  enable | disable         enable or disable the robot
  estop | clear-estop      set or clear the emergency stop (clearing leaves it disabled)
  estop --all              e-stop every simulator on the broker this user may reach
  mode auto|teleop|test    select the mode (this disables the robot)
  alliance red|blue        select the alliance colour
  station N                select the station, 1 to 3
  rate HZ                  set the tick rate, 1 to 100 ticks per second
  match [--auto S] [--pause S] [--teleop S]
                           a practice match: autonomous (15 s), a pause (1 s) and
                           teleoperated (135 s), then disabled; Ctrl-C or an e-stop ends it
                           early, disabled
  list                     every simulator on the broker: its namespace, state and liveness
  help [COMMAND]           this text, or one command's

Options:
  --url URL                the broker, mqtt://HOST:PORT or mqtts://HOST:PORT  (KESSA_URL)
  --ns NAME                the simulator's namespace                         (KESSA_NAMESPACE)
  --username USER          broker login                                      (KESSA_USERNAME)
  --password-file FILE     the login's password, read from FILE          (KESSA_PASSWORD_FILE)
  --ca-file FILE           CA certificate for mqtts://                       (KESSA_CA_FILE)
  --timeout S              bounds the whole command: reaching the broker, finding the
                           simulator, its answer and closing the link (3; at most 86400;
                           0 sets no bound of its own, which leaves the longest)
  --json                   results and errors as JSON, one object a line, each with a
                           "schema" field ("telvane.status/1", ...; see the README)
  --quiet                  print no results: only the exit status and errors say how it went
  --version                the version
  -h, --help               this text; after a command, that command's help

A simulator runs when it answers now: one that is frozen or cut off from the broker does not
answer, though the broker still holds it alive for seconds. A write other than an e-stop goes
only to a simulator that answers; an e-stop always goes out, and one nobody answered is kept
on the broker: a frozen simulator is stopped when it is back, a stopped one starts e-stopped.

Results go to standard output; refusals, clamps, timeouts and errors to standard error.
An option's value may not be empty. Durations are seconds from 0 to 86400.

Exit status:
  0    what was asked is in force (status: the simulator answers)
  1    the match ended early: an e-stop (also one set before it began), disabled
       elsewhere, or the simulator went away or stopped beating (frozen)
  2    bad usage, or a malformed setting
  3    refused or clamped by the simulator; what is in force and why is printed
  4    no simulator answered within --timeout, or it does not answer (frozen or cut
       off); list and estop --all: also when some simulators may have been missed
       (an ACL that hides namespaces from this user, said on standard error)
  5    the broker could not be reached, or refused the login or the write, or keeps
       this user out of the namespace (an ACL: it refuses the question there); or the
       simulator obeyed but the broker refused its answer (an ACL)
  130  Ctrl-C ended a match (143: SIGTERM); the robot was disabled first

A password is only ever read from a file, never given on the command line.
)";

namespace {

// Built at program start by a dynamic initialiser, so another file's static initialiser must not
// count on it; kUsage, a plain pointer to a literal, has no such limit. The key is the bare
// command word: "estop --all" has no entry and is described under estop. Of two entries with the
// same key the map keeps the first and silently drops the second. A new command needs its page
// here and its line in kUsage, since neither is derived from the other.
const std::map<std::string, const char*> kCommandHelp = {
    {"status", R"(usage: telvane status [--json]

What the robot was told (the host's view), the control table and whether the simulator runs:
"running" (it answers now), "not answering" (frozen or cut off from the broker) or "not
running". Waits, within --timeout, for a simulator to start and then for every field to have
a value; a field still without one at the timeout reads "unknown" (null in JSON). Exit 0 when
the simulator answers, 4 when it does not.
)"},
    {"enable", R"(usage: telvane enable

Enables the robot and waits for the simulator's answer. Refused (exit 3) while the emergency
stop is set: clear it with 'telvane clear-estop' first.
)"},
    {"disable", R"(usage: telvane disable

Disables the robot and waits for the simulator's answer.
)"},
    {"estop", R"(usage: telvane estop [--all]

Sets the emergency stop; the robot is disabled and stays so until it is cleared and enabled
again. It goes out first, whatever, and is kept on the broker when nobody answers it: a
simulator that does not answer (frozen or cut off) is stopped when it is back, and one that is
not running starts e-stopped (exit 4 for both: no robot is stopped yet). With --all, every
simulator on the broker, running or not (a --ns is left out): each is said to be e-stopped, not running
(kept for its start) or not answering (kept for when it is back); exit 0 when every one that
answers is stopped and none is frozen or cut off.

A stop is never refused for a detail: a stray argument, an option that does not apply and a
malformed --timeout (the default is used) are said on standard error and left out. The same
holds for disable.
)"},
    {"clear-estop", R"(usage: telvane clear-estop

Clears the emergency stop. The robot stays disabled until it is enabled again. For a
simulator that is not running it removes the e-stop kept on the broker for its start (exit 0),
or, with none kept, writes nothing: there is nothing to clear (exit 0 for both).
)"},
    {"mode", R"(usage: telvane mode auto|teleop|test

Selects the mode: autonomous, teleoperated or test. A mode change disables the robot.
)"},
    {"alliance", R"(usage: telvane alliance red|blue

Selects the alliance colour.
)"},
    {"station", R"(usage: telvane station N

Selects the station, 1 to 3. A value outside is clamped by the simulator (exit 3, with the
station in force).
)"},
    {"rate", R"(usage: telvane rate HZ

Sets the tick rate, 1 to 100 ticks per second. A value outside is clamped by the simulator
(exit 3, with the rate in force).
)"},
    {"match", R"(usage: telvane match [--auto S] [--pause S] [--teleop S]

A practice match: autonomous (15 s), a pause, disabled (1 s), and teleoperated (135 s), then
disabled. Each phase is timed from the simulator's answer. An e-stop, someone else disabling
the robot or the simulator stopping ends it early (exit 1), Ctrl-C too (130; 143 for SIGTERM):
every ending leaves the robot disabled. On a terminal a one-line countdown; otherwise one line
per phase. --timeout bounds each write's answer, not the match.
)"},
    {"list", R"(usage: telvane list [--json]

Every simulator on the broker, found by its liveness entry in no namespace or one of up to
three levels: its namespace, whether it answers (ALIVE: yes, no answer, no), mode, enabled,
e-stop and station. Exit 4 when the broker holds so many that some may have been missed.
)"},
    {"help", R"(usage: telvane help [COMMAND]

The usage of the whole command, or of one command.
)"},
};

}  // namespace

// The text is a string literal that lives as long as the program, so a caller may keep the pointer
// and must not free it. The match is exact and case-sensitive: "station" gives its page, while
// "Station", "estop --all" and an empty word give null.
const char* CommandHelp(const std::string& command) {
  // find leaves the map as it is, whereas operator[] would add a null entry for an unknown word
  // and does not compile on a const map.
  auto it = kCommandHelp.find(command);
  // The end iterator refers to no entry, so it has to be ruled out before second is read.
  return it == kCommandHelp.end() ? nullptr : it->second;
}

}  // namespace telvane_cli
