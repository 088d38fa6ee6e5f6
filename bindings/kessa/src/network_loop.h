// The MQTT transport's network threads: the reader and the standby, the eventfd that wakes
// them, the watch that lets the standby read while a listener stalls, and the halt once
// connecting has stopped for good.
//
// The loop runs on these two threads rather than libmosquitto's: its loop does not retry a
// first connection that failed, and a broker that is not up yet is the common case here; and
// listeners run on the thread that read their message (see Run).
//
// What a pass does to the connection is the Link's (the transport's): the loop only waits,
// runs the listeners, and decides which thread takes part.
//
// Threads: Start once; Wake, Halt and Release from any thread; Join from any thread but the
// two it joins. No lock of its own but the stall watch's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "telvane/mutex.h"
#include "transport.h"

namespace kessa {

// Which network thread runs the listeners, and when the standby takes part: once a listener
// has run longer than kStallNs, so that a listener that blocks does not stop the reading;
// after kIdleNs without a listener it sleeps until the next, so an idle transport costs no
// wake-ups. Judge is the rule, with the time handed in.
//
// Threads: any; its own lock (mu_), under which nothing else is taken.
class StallWatch {
 public:
  // A listener running longer than this lets the standby thread read meanwhile.
  static constexpr int64_t kStallNs = 20'000'000;
  // The standby sleeps for good after this long without a listener.
  static constexpr int64_t kIdleNs = 200'000'000;

  enum class Verdict {
    kTakePart,  // a listener stalls: read meanwhile
    kSleep,     // none ran for kIdleNs: sleep until the next one starts
    kLook,      // look again in kStallNs
  };
  // `drain_started_ns`: when the running batch of listeners started, 0 when none runs.
  static Verdict Judge(int64_t drain_started_ns, int64_t last_drain_ns, int64_t now_ns) {
    if (drain_started_ns != 0 && now_ns - drain_started_ns >= kStallNs) return Verdict::kTakePart;
    if (drain_started_ns == 0 && now_ns - last_drain_ns >= kIdleNs) return Verdict::kSleep;
    return Verdict::kLook;
  }

  explicit StallWatch(const std::atomic<bool>& stopped) : stopped_(stopped) {}
  // A batch of listeners is to run on this thread: false when the other one runs them (and
  // looks for more once it has finished). True wakes a sleeping standby.
  bool BeginDrain(int64_t now_ns) EXCLUDES(mu_);
  void EndDrain() EXCLUDES(mu_);
  // The standby's wait: true once a listener stalls, false once stopped.
  bool WaitForStall() EXCLUDES(mu_);
  void WaitUntilStopped() EXCLUDES(mu_);
  // After `stopped` was set: every wait ends.
  void Release() EXCLUDES(mu_);
  // The standby sleeps until the next batch (for a test to see).
  bool StandbyAsleep() EXCLUDES(mu_) {
    telvane::MutexLock lock(mu_);
    return standby_asleep_;
  }

 private:
  const std::atomic<bool>& stopped_;
  telvane::Mutex mu_;
  telvane::CondVar cv_;
  int64_t drain_started_ns_ GUARDED_BY(mu_) = 0;  // 0 when no batch runs
  int64_t last_drain_ns_ GUARDED_BY(mu_) = 0;
  bool standby_asleep_ GUARDED_BY(mu_) = false;
};

class NetworkLoop {
 public:
  // What a pass waits for.
  struct Wait {
    int fd = -1;
    bool want_write = false;
    int timeout_ms = 0;
  };

  // The connection the threads serve (the transport), pass by pass.
  class Link {
   public:
    // Connects when there is no socket (false: nothing to wait for on this pass), or says what
    // to wait for.
    virtual bool Prepare(Wait* wait) = 0;
    // After the wait, with what the socket is (poll's revents, 0 for none of it).
    virtual void Serve(short revents) = 0;
    // After the listeners the pass started: what waits to leave.
    virtual void Finish() = 0;

   protected:
    ~Link() = default;
  };

  // `stopped`: set once the threads are to end (the transport's Stop).
  explicit NetworkLoop(const std::atomic<bool>& stopped);
  ~NetworkLoop();
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  void Start(Link* link, TransportSink* sink);
  // Makes a thread that waits for the socket look again (something waits to be written). A
  // semaphore: each call ends one wait.
  void Wake();
  // The eventfd Wake counts on, for a wait of the Link's own (see TcpPeerAnswers).
  int WakeFd() const { return wake_fd_; }
  // Connecting stops for good: the threads tell the sink why (once, outside every lock of the
  // transport's, so its handler may call back into it) and wait for Stop. False when it had
  // stopped already.
  bool Halt(const std::string& why);
  bool Halted() const { return halted_; }
  // After `stopped` was set: every wait of the threads ends.
  void Release() { watch_.Release(); }
  void Join();

 private:
  void Run(bool standby);
  short WaitForSocket(const Wait& wait);
  void DrainWatched();

  const std::atomic<bool>& stopped_;
  const int wake_fd_;              // an eventfd semaphore: each Wake() ends one WaitForSocket
  Link* link_ = nullptr;           // set before the threads start
  TransportSink* sink_ = nullptr;  // set before the threads start
  std::thread reader_;             // see Run
  std::thread standby_;
  std::string halt_why_;  // written once, before halted_ is set
  std::atomic<bool> halted_{false};
  std::atomic<bool> halt_told_{false};
  StallWatch watch_{stopped_};
};

}  // namespace kessa
