// The blocking pool's threads. The pool's state is shared with its threads so
// that the pool can go away while a thread is still stuck in a system call
// (a read of standard input may never return); such a thread ends on its own
// once its job returns.
#include "runtime.h"

#include <signal.h>

#include <system_error>
#include <thread>

namespace morvik {

struct BlockingPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 0;
  std::size_t threads = 0;
  // Threads blocked in wake.wait(), and threads whose job is only handing
  // over its result; each will take one queued job.
  std::size_t waiting = 0;
  std::size_t finishing = 0;
  bool stopping = false;
};

namespace {

// The pool a thread serves, and whether its current job said it is finishing.
thread_local BlockingPool::Shared* current_pool = nullptr;
thread_local bool current_finishing = false;

void worker(std::shared_ptr<BlockingPool::Shared> shared) {
  current_pool = shared.get();
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (!shared->queue.empty()) {
      auto job = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      job();
      // The job's captures go before the lock is taken again.
      job = nullptr;
      lock.lock();
      if (current_finishing) {
        current_finishing = false;
        --shared->finishing;
      }
      continue;
    }
    if (shared->stopping) break;
    ++shared->waiting;
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->waiting;
  }
  --shared->threads;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
  }
  shared_->wake.notify_all();
  // Destroyed outside the lock: a dropped job completes its awaiter.
  dropped.clear();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) return;
  shared_->queue.push_back(std::move(job));
  if (shared_->queue.size() <= shared_->waiting + shared_->finishing) {
    lock.unlock();
    shared_->wake.notify_one();
    return;
  }
  if (shared_->threads >= shared_->max_threads) return;
  // Pool threads start with asynchronous signals blocked, so that signal
  // handlers (such as the run time's SIGWINCH handler, installed without
  // SA_RESTART) run on other threads and never interrupt a blocking call
  // here. Signals raised by a fault stay deliverable.
  sigset_t blocked, saved;
  ::sigfillset(&blocked);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) ::sigdelset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  try {
    std::thread(worker, shared_).detach();
    ++shared_->threads;
  } catch (const std::system_error&) {
    // No thread could be started; a busy thread takes the job once it is
    // free. With no thread at all the job is dropped, which completes its
    // awaiter with an error.
    if (shared_->threads == 0) {
      auto job_dropped = std::move(shared_->queue.back());
      shared_->queue.pop_back();
      lock.unlock();
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void BlockingPool::current_job_finishing() {
  if (current_pool == nullptr || current_finishing) return;
  std::lock_guard lock(current_pool->mutex);
  current_finishing = true;
  ++current_pool->finishing;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace morvik
