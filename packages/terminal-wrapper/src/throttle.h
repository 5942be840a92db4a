// The throttle: turns a stream of requests for the same piece of work into at
// most one run of the newest request per period. A worker coroutine on the run
// time keeps at most one pending job and runs it at the next tick of its
// timer; newer jobs replace the pending one unrun. It knows nothing of what a
// job does, offers no cancel, wait or flush, and reports nothing back.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace morvik {

// Where the handles hand jobs to the worker; defined in throttle.cpp.
class ThrottleQueue;

// A copyable handle on the sending end of the job queue. Copies share the
// queue and the worker. The worker outlives every handle: once they are all
// gone, a job still pending runs at the next tick and the worker goes on
// ticking until the run time is destroyed, which destroys its pending and
// queued jobs unrun.
class Throttle {
 public:
  using Job = std::function<void()>;

  // Starts the worker as a detached coroutine on `executor` (serialised
  // through a strand, so a multi-threaded pool may run it); its first tick is
  // due at once, so a job received right away runs one period later.
  // `period` must be positive.
  Throttle(asio::any_io_executor executor, std::chrono::nanoseconds period);

  // Hands `job` to the worker and returns at once; never waits for a run.
  // When the worker has ended, `job` is destroyed unrun and nothing is
  // reported. Safe from any thread, but not concurrently with the
  // destruction of the run time that runs the worker.
  void schedule(Job job) const;

 private:
  std::shared_ptr<ThrottleQueue> queue_;
};

}  // namespace morvik
