// The throttle's worker and the queue between it and the handles. The queue
// is a deque behind a mutex that a sender holds for one append and the worker
// for one removal, never across a wait. The worker sleeps on its timer until
// the next tick; a sender wakes it early by having that timer cancelled on the
// worker's strand, and only when the worker is asleep with an empty queue, no
// job pending and no wake-up already on its way. Jobs sent while one is
// pending would only replace it, so they wait in the queue and the worker
// takes them all at the tick: a flood of jobs costs the worker one wake-up per
// period rather than one per job. Jobs run on the worker itself.
#include "throttle.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

namespace morvik {

class ThrottleQueue {
 public:
  using Job = Throttle::Job;
  using Strand = asio::strand<asio::any_io_executor>;

  explicit ThrottleQueue(Strand strand) : strand_(std::move(strand)) {}

  // Sender side, any thread. A job refused because the worker has ended is
  // destroyed on return, outside the lock.
  void push(Job job, const std::shared_ptr<ThrottleQueue>& self) {
    std::optional<Strand> wake;
    {
      std::lock_guard lock(mutex_);
      if (!strand_) return;
      jobs_.push_back(std::move(job));
      if (asleep_) {
        asleep_ = false;
        wake = strand_;
      }
    }
    if (!wake) return;
    asio::post(*wake, [self] {
      if (self->sleeping_on_ != nullptr) self->sleeping_on_->cancel();
    });
  }

  // The oldest queued job, or an empty one when nothing is queued.
  Job pop() {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return nullptr;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // Worker side, on its strand, right before it waits on `timer`. Returns
  // false when jobs are queued: the worker must take them instead of waiting.
  // With wake_for_jobs false, senders leave the worker asleep until its tick.
  bool fall_asleep(asio::steady_timer& timer, bool wake_for_jobs) {
    std::lock_guard lock(mutex_);
    if (!jobs_.empty()) return false;
    asleep_ = wake_for_jobs;
    sleeping_on_ = &timer;
    return true;
  }

  void wake_up() {
    std::lock_guard lock(mutex_);
    asleep_ = false;
    sleeping_on_ = nullptr;
  }

  // The worker has ended (the run time was destroyed, or a job threw): drop
  // what is queued, refuse what comes later, and let go of the strand, which
  // must not outlive the run time that a handle may outlive.
  void close_receiver() {
    std::deque<Job> dropped;
    std::optional<Strand> strand;
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
    strand.swap(strand_);
    asleep_ = false;
    sleeping_on_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<Job> jobs_;
  // Present while the worker exists.
  std::optional<Strand> strand_;
  // The worker waits on its timer with an empty queue and nobody has asked
  // to wake it yet.
  bool asleep_ = false;
  // The timer the worker waits on; read by wake-ups, which run on the strand.
  asio::steady_timer* sleeping_on_ = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// The worker's hold on the queue, a parameter of the coroutine so that it is
// released with the coroutine frame even if the body never started.
class ReceivingEnd {
 public:
  explicit ReceivingEnd(std::shared_ptr<ThrottleQueue> queue) : queue_(std::move(queue)) {}
  ReceivingEnd(ReceivingEnd&&) = default;
  ReceivingEnd& operator=(ReceivingEnd&&) = delete;
  ~ReceivingEnd() {
    if (queue_) queue_->close_receiver();
  }

  ThrottleQueue* operator->() const { return queue_.get(); }

 private:
  std::shared_ptr<ThrottleQueue> queue_;
};

// A fair coin from a per-thread xorshift64 generator; settles which source
// goes first when a job and a tick are both ready.
bool coin_flip() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32 | device()) | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (state >> 63) != 0;
}

// Holds at most one pending job and runs it at the next tick. A job received
// while none is pending moves the schedule: the next tick falls due one period
// after its receipt. Ticks otherwise keep a fixed rate, so ticks missed while
// a long job ran fall due back to back afterwards and find nothing pending.
// The loop never ends by itself: it outlives the handles and stops only when
// the run time destroys it, dropping the pending job unrun.
asio::awaitable<void> throttle_worker(ReceivingEnd queue, std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Throttle::Job pending;
  // The first tick is due at once and finds nothing pending.
  Clock::time_point next_tick = Clock::now() + period;
  for (;;) {
    const bool tick_due = Clock::now() >= next_tick;
    if (tick_due && pending) {
      // Jobs sent while this one was pending were left in the queue instead
      // of waking the worker; they count as received before the tick, each
      // replacing the pending job, so the newest of them runs now.
      while (Throttle::Job newer = queue->pop()) pending = std::move(newer);
    }
    Throttle::Job received;
    if (!tick_due || coin_flip()) received = queue->pop();
    if (received) {
      if (!pending) next_tick = Clock::now() + period;
      pending = std::move(received);
    } else if (tick_due) {
      next_tick += period;
      if (pending) std::exchange(pending, nullptr)();
    } else if (queue->fall_asleep(timer, !pending)) {
      timer.expires_at(next_tick);
      std::error_code ignored;  // woken early: cancelled, which is the point
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      queue->wake_up();
    }
  }
}

}  // namespace

Throttle::Throttle(asio::any_io_executor executor, std::chrono::nanoseconds period) {
  // A period of zero would keep every tick due and the worker spinning.
  assert(period > std::chrono::nanoseconds::zero());
  auto strand = asio::make_strand(std::move(executor));
  queue_ = std::make_shared<ThrottleQueue>(strand);
  asio::co_spawn(strand, throttle_worker(ReceivingEnd(queue_), period), asio::detached);
}

void Throttle::schedule(Job job) const {
  // An empty callable is no job: running it would throw inside the worker.
  if (!job) return;
  queue_->push(std::move(job), queue_);
}

}  // namespace morvik
