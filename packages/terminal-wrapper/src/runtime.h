// The asynchronous run time as the wrapper uses it: Asio 1.22's coroutine and
// experimental names spelled once, the pool of threads for blocking system
// calls, and run_blocking(), which lets a coroutine await one such call.
// Owns no I/O of its own; other modules hand in what may block for long:
// resizes, child waits without a pidfd, the release of the pseudo-terminal's
// writer, and reads of a standard input that epoll cannot watch.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "error.h"

namespace morvik {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
// Awaiting with this token yields errors as values: auto [ec, n] = co_await ...
inline constexpr auto use_nothrow = as_tuple(asio::use_awaitable);
// `a || b` (race, losers cancelled) and `a && b` (group) on awaitables.
using namespace asio::experimental::awaitable_operators;

// Threads for blocking calls. A job goes to an idle thread when there is one;
// otherwise a new thread is started, up to max_threads, beyond which jobs wait
// in order for the next free thread. Idle threads sleep on a condition
// variable until a job arrives, so an idle pool costs no wake-ups. Destroying
// the pool does not wait for running jobs (a read of standard input may never
// return); their threads finish on their own. Jobs not yet started are
// dropped, and an awaiter of a dropped job resumes with an error.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);

  // Threads started so far and still alive (idle or busy).
  std::size_t thread_count() const;

  // Called from inside a job whose work is done and which only hands over its
  // result: from then on its thread counts as free for the next submit, which
  // the awaiter, resumed by that hand-over, may issue before the thread is
  // back in its idle wait. Does nothing outside a pool thread.
  static void current_job_finishing();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Result<T> stays Result<T>, void becomes Status, any other T becomes Result<T>.
template <class R>
using BlockingResult =
    std::conditional_t<IsResult<R>::value, R,
                       std::conditional_t<std::is_void_v<R>, Status, Result<R>>>;

template <class F>
auto invoke_job(F& job) -> BlockingResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    job();
    return Status();
  } else {
    return job();
  }
}

// Where the outcome of one blocking job meets its awaiter. Exactly one party
// claims it: the job when it finishes, the cancellation when the awaiter is
// cancelled first, or the destruction of a job that never ran. The claimer
// stores the result and completes the awaiter; later parties do nothing.
template <class R>
struct Outcome {
  std::atomic<bool> claimed{false};
  std::optional<R> result;

  bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
};

// The job's own state: the callable and the parked completion handler with
// the work it keeps outstanding on the handler's executor. The handler and
// its work leave this state the moment the outcome is claimed, so a job that
// runs on after its awaiter has gone keeps no io_context alive.
template <class R, class F, class Handler>
class BlockingOp {
 public:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<asio::associated_executor_t<Handler>>(),
      asio::execution::outstanding_work.tracked))>;

  BlockingOp(std::shared_ptr<Outcome<R>> outcome, F job, Handler handler)
      : outcome_(std::move(outcome)),
        job_(std::move(job)),
        work_(asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  BlockingOp(const BlockingOp&) = delete;
  BlockingOp& operator=(const BlockingOp&) = delete;

  // A job dropped before it ran (the pool went away) still lets its awaiter go.
  // Only the claimer touches the handler, so it is present until claimed.
  ~BlockingOp() {
    if (outcome_->claim()) {
      complete(Error("blocking job was dropped before it ran"));
    }
  }

  void run() {
    std::optional<R> result;
    try {
      result.emplace(invoke_job(job_));
    } catch (const std::exception& e) {
      result.emplace(Error(std::string("blocking job failed: ") + e.what()));
    } catch (...) {
      result.emplace(Error("blocking job failed with an unknown exception"));
    }
    BlockingPool::current_job_finishing();
    if (outcome_->claim()) complete(std::move(*result));
  }

  void cancel() {
    if (outcome_->claim()) complete(Error("blocking job was cancelled"));
  }

 private:
  // Never calls the handler in place: the caller may be a pool thread or the
  // emission of a cancellation signal, and neither may resume the awaiter.
  // The outstanding work travels with the posted completion and ends on the
  // handler's executor, never on a pool thread: the last release of work may
  // let io_context::run() return, and the pool thread must not be touching
  // the context then.
  void complete(R result) {
    outcome_->result.emplace(std::move(result));
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    auto post_to = asio::prefer(*work_, asio::execution::outstanding_work.untracked);
    asio::post(post_to, [handler = std::move(*handler_), work = std::move(*work_), slot]() mutable {
      auto cleared = slot;
      if (cleared.is_connected()) cleared.clear();
      std::move(handler)();
    });
    handler_.reset();
    work_.reset();
  }

  std::shared_ptr<Outcome<R>> outcome_;
  F job_;
  std::optional<WorkExecutor> work_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// Runs job() on the pool and resumes the awaiting coroutine on its own
// executor with the job's result. When the awaiter is cancelled (it loses an
// `||` race, or its group is cancelled) it resumes at once with the error
// "blocking job was cancelled"; the job runs on and its result is dropped.
// A job that throws yields an error describing the failed job. The awaiter's
// execution context must outlive the job's completion being posted to it.
//
// g++ 12 destroys a lambda with non-trivial captures twice when the lambda is
// written inside the co_await expression; name it first and move it in:
//   auto job = [fd = fd_] { ... };
//   auto r = co_await run_blocking(pool, std::move(job));
// (remove this note once the compiler is newer than 12).
template <class F>
auto run_blocking(BlockingPool& pool, F job)
    -> awaitable<detail::BlockingResult<std::invoke_result_t<F&>>> {
  using R = detail::BlockingResult<std::invoke_result_t<F&>>;
  auto outcome = std::make_shared<detail::Outcome<R>>();

  auto initiate = [&pool, outcome](auto handler, F job) {
    using Handler = decltype(handler);
    using Op = detail::BlockingOp<R, F, Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>(outcome, std::move(job), std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Op>(op)](asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        if (auto op = weak.lock()) op->cancel();
      });
    }
    pool.submit([op]() mutable {
      op->run();
      op.reset();
    });
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(initiate, use_awaitable,
                                                                 std::move(job));
  co_return std::move(*outcome->result);
}

}  // namespace morvik
