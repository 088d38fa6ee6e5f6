// Whether a TCP peer takes a connection, within a bounded time that a stop can cut short.
// Internal to the store.
//
// Threads: blocks only the calling thread; any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kessa {

// Connects to the addresses of `host`:`port` in turn until one takes the connection (true; it
// is closed at once), `timeout_ns` has passed since the call, or `stop` is set. `wake_fd`
// turning readable (an eventfd semaphore: one count is taken) makes it look at `stop` again.
// On false `*why` says why in words. A host name is resolved first, which may wait for DNS;
// an address is not.
bool TcpPeerAnswers(const std::string& host, int port, int64_t timeout_ns, int wake_fd,
                    const std::atomic<bool>& stop, std::string* why);

}  // namespace kessa
