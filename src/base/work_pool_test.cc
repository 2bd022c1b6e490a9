#include "base/work_pool.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(WorkPool, RunsEveryTaskOnceWithOrWithoutThreads) {
  for (const size_t threads : {size_t{0}, size_t{1}, size_t{3}}) {
    WorkPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    std::vector<std::atomic<int>> runs(1000);
    pool.run(runs.size(), [&](size_t task) { ++runs[task]; });
    for (const std::atomic<int>& count : runs) {
      ASSERT_EQ(count.load(), 1) << threads << " threads";
    }
  }
}

TEST(WorkPool, FinishRethrowsTheFirstFailureAfterEveryTaskHasRun) {
  WorkPool pool(2);
  std::atomic<int> runs{0};
  const WorkPool::Task task = [&](size_t number) {
    ++runs;
    if (number % 7 == 3) {
      throw std::runtime_error("task failed");
    }
  };
  EXPECT_THROW(pool.run(50, task), std::runtime_error);
  EXPECT_EQ(runs.load(), 50);
  pool.run(1, [&](size_t) { ++runs; });  // the pool goes on working
  EXPECT_EQ(runs.load(), 51);
}

TEST(WorkPool, AbandonedJobsRunNoTaskNotBegunAndAreWaitedForWhereUnderWay) {
  // One pool thread, held in the first task of the first job: giving both jobs up must wait for
  // that task and run none of the others, not even the second job's while the first is waited
  // for; the pool goes on with other jobs.
  WorkPool pool(1);
  std::atomic<bool> begun{false};
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  const WorkPool::Task task = [&](size_t) {
    ++runs;
    begun = true;
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const WorkPool::JobId first = pool.post(100, task, JobOrder::kOldestFirst);
  const WorkPool::JobId second = pool.post(100, task, JobOrder::kOldestFirst);
  while (!begun.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  const std::vector<WorkPool::JobId> jobs = {first, second};
  pool.abandon(jobs);
  EXPECT_TRUE(release.load());  // it waited for the task under way
  releaser.join();
  EXPECT_EQ(runs.load(), 1);
  pool.run(3, [&](size_t) { ++runs; });
  EXPECT_EQ(runs.load(), 4);
}

TEST(WorkPool, AWaitingThreadHelpsUntilItsConditionHolds) {
  // The started task waits, helping, for a flag that only a posted task sets: it must run that
  // task itself or see a pool thread run it, and never deadlock.
  for (const size_t threads : {size_t{1}, size_t{2}}) {
    WorkPool pool(threads);
    std::atomic<bool> flag{false};
    std::atomic<int> helped{0};
    const WorkPool::Task set_flag = [&](size_t) {
      ++helped;
      flag = true;
      pool.wake();
    };
    const WorkPool::Task waiter = [&](size_t) {
      const WorkPool::JobId job = pool.post(1, set_flag);
      pool.help_until([&] { return flag.load(); });
      pool.finish(job);
    };
    pool.finish(pool.start(waiter));
    EXPECT_TRUE(flag.load());
    EXPECT_EQ(helped.load(), 1);
  }
}

TEST(WorkPool, StartedWorkRunsOnAPoolThreadNeverOnAHelper) {
  WorkPool pool(1);
  std::atomic<bool> release{false};
  std::thread::id ran_on;
  const WorkPool::Task started = [&](size_t) {
    ran_on = std::this_thread::get_id();
    while (!release.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const WorkPool::JobId job = pool.start(started);
  // Helping while the started work is pending must not take it: it would chunk this thread.
  pool.help_until([] { return true; });
  release = true;
  pool.finish(job);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(WorkPool, HelpersTakeTheNewestJobFirst) {
  WorkPool pool(0);  // no thread of its own: the order is the helper's alone
  std::vector<int> order;
  const WorkPool::Task older = [&](size_t) { order.push_back(1); };
  const WorkPool::Task newer = [&](size_t) { order.push_back(2); };
  const WorkPool::JobId first = pool.post(1, older);
  const WorkPool::JobId second = pool.post(1, newer);
  pool.help_until([&] { return order.size() == 2; });
  pool.finish(first);
  pool.finish(second);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(WorkPool, OldestFirstJobsAreTakenBeforeOthersInTheOrderPosted) {
  WorkPool pool(0);
  std::vector<int> order;
  const auto record = [&](int mark) { return [&order, mark](size_t) { order.push_back(mark); }; };
  const WorkPool::Task newest_first = record(0);
  const WorkPool::Task first = record(1);
  const WorkPool::Task second = record(2);
  const WorkPool::Task third = record(3);
  const std::vector<WorkPool::JobId> jobs = {
      pool.post(1, first, JobOrder::kOldestFirst), pool.post(1, newest_first),
      pool.post(1, second, JobOrder::kOldestFirst), pool.post(1, third, JobOrder::kOldestFirst)};
  pool.help_until([&] { return order.size() == 4; });
  for (const WorkPool::JobId job : jobs) {
    pool.finish(job);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

TEST(WorkPool, FinishingAJobTakenElsewhereHelpsWithOthersWhenAsked) {
  // A pool thread holds the first job until the second has run; finishing the first must run
  // the second here, or wait for ever.
  WorkPool pool(1);
  std::atomic<bool> second_ran{false};
  std::atomic<bool> first_started{false};
  const WorkPool::Task second = [&](size_t) { second_ran = true; };
  const WorkPool::Task first = [&](size_t) {
    first_started = true;
    while (!second_ran.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const WorkPool::JobId held = pool.post(1, first);
  while (!first_started.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const WorkPool::JobId other = pool.post(1, second);
  EXPECT_FALSE(pool.done(held));
  pool.finish(held, true);
  EXPECT_TRUE(second_ran.load());
  EXPECT_TRUE(pool.done(other));
  pool.finish(other);
}

}  // namespace
