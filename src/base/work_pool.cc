#include "base/work_pool.h"

#include "base/clock.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <new>
#include <system_error>

size_t usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) {
    return 1;
  }
  return static_cast<size_t>(std::max(1, CPU_COUNT(&cores)));
}

WorkPool::WorkPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // a thread limit, or no memory for a stack: the callers do the work themselves
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

WorkPool::~WorkPool() {
  {
    const MutexLock lock(mutex_);
    assert(jobs_.empty() && "a job was posted and never finished");
    ending_ = true;
  }
  work_or_change_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

WorkPool::JobId WorkPool::add_job(size_t count, const Task& task, bool pool_threads_only,
                                  JobOrder order) {
  JobId id = 0;
  {
    const MutexLock lock(mutex_);
    id = next_id_++;
    Job job;
    job.id = id;
    job.task = &task;
    job.count = count;
    job.pool_threads_only = pool_threads_only;
    job.oldest_first = order == JobOrder::kOldestFirst;
    jobs_.push_back(job);
  }
  work_or_change_.notify_all();
  return id;
}

WorkPool::JobId WorkPool::start(const Task& task) {
  assert(!threads_.empty() && "started work needs a thread of the pool");
  return add_job(1, task, true, JobOrder::kOldestFirst);
}

WorkPool::JobId WorkPool::post(size_t count, const Task& task, JobOrder order) {
  return add_job(count, task, false, order);
}

bool WorkPool::done(JobId id) {
  const MutexLock lock(mutex_);
  const Job* job = find(id);
  return job->done == job->count;
}

WorkPool::Job* WorkPool::find(JobId id) {
  const auto found =
      std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& job) { return job.id == id; });
  assert(found != jobs_.end() && "finishing a job that was not posted");
  return &*found;
}

WorkPool::Job* WorkPool::next_job(bool pool_thread) {
  const auto open = [](const Job& job) { return job.taken < job.count; };
  // Started work first, for a pool thread: it is waited for by everything else.
  if (pool_thread) {
    for (Job& job : jobs_) {
      if (job.pool_threads_only && open(job)) {
        return &job;
      }
    }
  }
  // Then work consumed in the order posted, the oldest first.
  for (Job& job : jobs_) {
    if (job.oldest_first && !job.pool_threads_only && open(job)) {
      return &job;
    }
  }
  // Then the newest job: the one whose data is most likely still in the cache, or whose poster
  // is waiting for it now.
  for (auto job = jobs_.rbegin(); job != jobs_.rend(); ++job) {
    if (!job->pool_threads_only && open(*job)) {
      return &*job;
    }
  }
  return nullptr;
}

void WorkPool::run_next_task(Job& job) {
  assert(job.taken < job.count);
  const size_t task = job.taken++;
  const JobId id = job.id;
  const Task& run = *job.task;
  std::exception_ptr failure;
  mutex_.unlock();
  try {
    run(task);
  } catch (...) {
    failure = std::current_exception();
  }
  mutex_.lock();
  Job* const same = find(id);  // jobs_ may have moved while unlocked
  if (failure && !same->failure) {
    same->failure = failure;
  }
  if (++same->done == same->count) {
    task_done_.notify_all();
    work_or_change_.notify_all();  // a helper may wait for this job among others
  }
}

void WorkPool::finish(JobId id, bool help_others) {
  std::exception_ptr failure;
  {
    const MutexLock lock(mutex_);
    for (Job* job = find(id); !job->pool_threads_only && job->taken < job->count; job = find(id)) {
      run_next_task(*job);
    }
    // The others' tasks are under way. Unless asked to help, waiting here, not helping
    // elsewhere, keeps the poster from being held up by longer work of another job.
    while (find(id)->done < find(id)->count) {
      if (!help_others) {
        task_done_.wait(mutex_);
      } else if (Job* job = next_job(false)) {
        run_next_task(*job);
      } else {
        work_or_change_.wait(mutex_);
      }
    }
    const auto finished =
        std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& job) { return job.id == id; });
    failure = finished->failure;
    jobs_.erase(finished);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void WorkPool::abandon(std::span<const JobId> ids) {
  const MutexLock lock(mutex_);
  for (const JobId id : ids) {
    Job* const abandoned = find(id);
    abandoned->count = abandoned->taken;
  }
  for (const JobId id : ids) {
    while (find(id)->done < find(id)->count) {
      task_done_.wait(mutex_);
    }
    jobs_.erase(
        std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& job) { return job.id == id; }));
  }
  // A waiter on a job's end, or a thread looking for work, looks again.
  work_or_change_.notify_all();
}

bool WorkPool::help_until(const std::function<bool()>& done, int wait_ms) {
  const int64_t deadline = wait_ms < 0 ? -1 : monotonic_ms() + wait_ms;
  const MutexLock lock(mutex_);
  while (!done()) {
    if (Job* job = next_job(false)) {
      run_next_task(*job);
    } else if (deadline < 0) {
      work_or_change_.wait(mutex_);
    } else {
      const int64_t left = deadline - monotonic_ms();
      if (left <= 0) {
        return false;
      }
      work_or_change_.wait_for(mutex_, static_cast<int>(left));
    }
  }
  return true;
}

void WorkPool::wake() {
  {
    // Taking the lock orders this call after any check of done() in progress, so that a helper
    // that found its condition false is already waiting when it is woken.
    const MutexLock lock(mutex_);
  }
  work_or_change_.notify_all();
}

void WorkPool::serve() {
  const MutexLock lock(mutex_);
  while (!ending_) {
    if (Job* job = next_job(true)) {
      run_next_task(*job);
    } else {
      work_or_change_.wait(mutex_);
    }
  }
}
