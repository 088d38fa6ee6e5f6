// What `vexa-sim --check` looks at: whether a simulator started with these options would get
// past its start, without starting anything. scripts/sim asks this before it starts a broker,
// so that a bad argument or setting costs nothing and leaves nothing to stop.
#pragma once

#include <string>

#include "options.h"

namespace vexa_sim {

struct StartCheck {
  int status = 0;   // the exit status vexa-sim would end with: 0 when it would start
  std::string why;  // one line when status is not 0
};

// The store's settings (the environment), that each extension is a file this user can read
// (it is not loaded: loading runs its code; a bare name is left to the loader's search) and that
// the trace file could be opened, by the very checks of the start (trace_file.h). Reads only;
// touches no file. Callable from any thread.
StartCheck CheckStart(const Options& options);

}  // namespace vexa_sim
