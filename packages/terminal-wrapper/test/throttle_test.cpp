// Throttle behaviour on a real multi-threaded pool with a 100 ms period. Time
// windows are generous; where the behaviour is itself a lower bound ("not
// before one period") the bound is exact.
#include "throttle.h"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = 100ms;
// Long enough for any due run to have happened on a loaded machine.
constexpr auto kSettle = 400ms;

struct Run {
  int id;
  Clock::time_point at;
};

// Records the runs of the jobs it makes; each job also holds a token whose
// expiry shows that the job was destroyed.
class Runs {
 public:
  Throttle::Job job(int id, std::shared_ptr<int> token = std::make_shared<int>(0)) {
    return [this, id, token] {
      std::lock_guard lock(mutex_);
      runs_.push_back({id, Clock::now()});
      changed_.notify_all();
    };
  }

  bool wait_for(std::size_t count, Clock::duration timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return runs_.size() >= count; });
  }

  std::vector<Run> all() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

  std::vector<int> ids() {
    std::vector<int> ids;
    for (const Run& run : all()) ids.push_back(run.id);
    return ids;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Run> runs_;
};

class ThrottleTest : public ::testing::Test {
 protected:
  Runs runs;  // outlives the pool, whose threads run the jobs
  asio::thread_pool pool{2};
  std::optional<Throttle> throttle{std::in_place, pool.get_executor(), kPeriod};
};

TEST_F(ThrottleTest, SingleJobRunsOnceOnePeriodAfterSubmission) {
  // Submitted at once, and mid-way between two idle ticks: either way the job
  // waits a full period from its submission, not for the next idle tick.
  for (auto idle : {Clock::duration(0ms), Clock::duration(250ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
    const std::size_t before = runs.all().size();
    std::this_thread::sleep_for(idle);
    const auto submitted = Clock::now();
    throttle->schedule(runs.job(1));
    ASSERT_TRUE(runs.wait_for(before + 1));
    const auto delay = runs.all().back().at - submitted;
    EXPECT_GE(delay, kPeriod);
    EXPECT_LT(delay, kPeriod + 1s);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(runs.all().size(), before + 1) << "a job runs once";
  }
}

TEST_F(ThrottleTest, BurstRunsOnlyTheNewestJob) {
  std::vector<std::weak_ptr<int>> tokens;
  for (int id = 0; id < 1000; ++id) {
    auto token = std::make_shared<int>(id);
    tokens.push_back(token);
    throttle->schedule(runs.job(id, std::move(token)));
  }
  ASSERT_TRUE(runs.wait_for(1));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(runs.ids(), std::vector<int>{999});
  for (const auto& token : tokens) EXPECT_TRUE(token.expired()) << "every job is destroyed";
}

TEST_F(ThrottleTest, JobSubmittedRightAfterARunWaitsAFullPeriod) {
  throttle->schedule(runs.job(1));
  ASSERT_TRUE(runs.wait_for(1));
  const auto submitted = Clock::now();
  throttle->schedule(runs.job(2));
  ASSERT_TRUE(runs.wait_for(2));
  const auto all = runs.all();
  EXPECT_GE(all[1].at - submitted, kPeriod);
  EXPECT_GE(all[1].at - all[0].at, kPeriod);
}

TEST_F(ThrottleTest, TicksMissedDuringALongJobRunNothing) {
  // The job ends with its record, 250 ms after it started; the ticks missed
  // meanwhile are due at once afterwards, but the job submitted during the
  // run still waits a full period from its receipt after the run.
  std::promise<void> started;
  auto long_job = runs.job(1);
  throttle->schedule([&started, long_job] {
    started.set_value();
    std::this_thread::sleep_for(250ms);
    long_job();
  });
  started.get_future().wait();
  throttle->schedule(runs.job(2));
  ASSERT_TRUE(runs.wait_for(2));
  const auto all = runs.all();
  EXPECT_EQ(runs.ids(), (std::vector<int>{1, 2}));
  EXPECT_GE(all[1].at - all[0].at, kPeriod);
}

TEST_F(ThrottleTest, SteadySubmissionsRunTheNewestAtMostOncePerPeriod) {
  // One every 10 ms for about 600 ms: a handful of runs, each at least a
  // period after the one before, whatever the load on the machine.
  constexpr int kJobs = 60;
  for (int id = 0; id < kJobs; ++id) {
    throttle->schedule(runs.job(id));
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(kSettle);
  const auto all = runs.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back().id, kJobs - 1) << "the newest job runs last";
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GT(all[i].id, all[i - 1].id);
    EXPECT_GE(all[i].at - all[i - 1].at, kPeriod);
  }
}

TEST_F(ThrottleTest, NothingRunsWithoutSubmissions) {
  std::this_thread::sleep_for(3 * kPeriod + 50ms);
  EXPECT_TRUE(runs.all().empty());
}

TEST_F(ThrottleTest, PendingJobRunsAfterEveryHandleIsGone) {
  const auto submitted = Clock::now();
  {
    Throttle copy = *throttle;
    throttle.reset();
    copy.schedule(runs.job(1));
  }
  ASSERT_TRUE(runs.wait_for(1));
  EXPECT_GE(runs.all()[0].at - submitted, kPeriod);
}

TEST_F(ThrottleTest, ConcurrentSendersKeepTheirOrder) {
  constexpr int kSenders = 4;
  constexpr int kJobsEach = 2000;
  std::vector<std::weak_ptr<int>> tokens(kSenders * kJobsEach);
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int seq = 0; seq < kJobsEach; ++seq) {
        const int id = sender * kJobsEach + seq;
        auto token = std::make_shared<int>(id);
        tokens[id] = token;
        throttle->schedule(runs.job(id, std::move(token)));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  std::this_thread::sleep_for(kSettle);
  const auto ids = runs.ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back() % kJobsEach, kJobsEach - 1) << "the last job run is some sender's last";
  std::vector<int> last_seq(kSenders, -1);
  for (int id : ids) {
    EXPECT_GT(id % kJobsEach, last_seq[id / kJobsEach]) << "runs keep each sender's order";
    last_seq[id / kJobsEach] = id % kJobsEach;
  }
  for (const auto& token : tokens) EXPECT_TRUE(token.expired());
}

TEST(ThrottleShutdownTest, RunTimeEndDropsPendingJobAndLaterSubmissions) {
  std::atomic<bool> ran = false;
  auto pending = std::make_shared<int>(0);
  std::weak_ptr<int> pending_alive = pending;
  std::optional<Throttle> throttle;
  {
    asio::thread_pool pool(2);
    throttle.emplace(pool.get_executor(), kPeriod);
    throttle->schedule([&ran, pending] { ran = true; });
    pending.reset();
    std::this_thread::sleep_for(kPeriod / 4);
    pool.stop();
    pool.join();
  }
  EXPECT_FALSE(ran) << "no final flush";
  EXPECT_TRUE(pending_alive.expired());

  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> late_alive = late;
  throttle->schedule([&ran, late] { ran = true; });
  late.reset();
  EXPECT_TRUE(late_alive.expired()) << "a job for an ended worker is destroyed at once";
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace morvik
