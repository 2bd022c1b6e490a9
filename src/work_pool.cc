#include "work_pool.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <system_error>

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

WorkPool::JobId WorkPool::add_job(size_t count, const Task& task, bool pool_threads_only) {
  JobId id = 0;
  {
    const MutexLock lock(mutex_);
    id = next_id_++;
    Job job;
    job.id = id;
    job.task = &task;
    job.count = count;
    job.pool_threads_only = pool_threads_only;
    jobs_.push_back(job);
  }
  work_or_change_.notify_all();
  return id;
}

WorkPool::JobId WorkPool::start(const Task& task) {
  assert(!threads_.empty() && "started work needs a thread of the pool");
  return add_job(1, task, true);
}

WorkPool::JobId WorkPool::post(size_t count, const Task& task) {
  return add_job(count, task, false);
}

WorkPool::Job* WorkPool::find(JobId id) {
  const auto found =
      std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& job) { return job.id == id; });
  assert(found != jobs_.end() && "finishing a job that was not posted");
  return &*found;
}

WorkPool::Job* WorkPool::next_job(bool pool_thread) {
  // Started work first: it is waited for by everything else. Then the newest job: the one whose
  // data is most likely still in the cache, or whose poster is waiting for it now.
  if (pool_thread) {
    for (Job& job : jobs_) {
      if (job.pool_threads_only && job.taken < job.count) {
        return &job;
      }
    }
  }
  for (auto job = jobs_.rbegin(); job != jobs_.rend(); ++job) {
    if (!job->pool_threads_only && job->taken < job->count) {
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
  }
}

void WorkPool::finish(JobId id) {
  std::exception_ptr failure;
  {
    const MutexLock lock(mutex_);
    for (Job* job = find(id); !job->pool_threads_only && job->taken < job->count; job = find(id)) {
      run_next_task(*job);
    }
    // The others' tasks are under way: waiting here, not helping elsewhere, keeps the poster
    // from being held up by longer work of another job.
    while (find(id)->done < find(id)->count) {
      task_done_.wait(mutex_);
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

void WorkPool::help_until(const std::function<bool()>& done) {
  const MutexLock lock(mutex_);
  while (!done()) {
    if (Job* job = next_job(false)) {
      run_next_task(*job);
    } else {
      work_or_change_.wait(mutex_);
    }
  }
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
