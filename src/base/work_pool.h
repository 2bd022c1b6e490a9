// The program's threads besides the main one, and the one rule for sharing work among them: a
// thread that would wait takes pending tasks instead. Every thread of the program is made here.
//
// Work comes in jobs of tasks, task(0) .. task(count - 1), each run once by whichever thread
// takes it: the pool's threads, the thread that posted the job when it finishes it, and any
// thread that helps while it waits for something else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

/// How many cores this process may run on (its affinity mask), at least one.
size_t usable_cores();

/// Which of a pool's jobs a free thread takes first.
enum class JobOrder {
  kNewestFirst,  ///< After any kOldestFirst job, the newest: its data is likeliest in the cache,
                 ///< or its poster is waiting for it now.
  kOldestFirst,  ///< Before the others, in the order posted: work consumed in that order.
};

/// Threads that run posted work, with the threads that post it joining in.
class WorkPool {
 public:
  /// One task of a job, given its number.
  using Task = std::function<void(size_t task)>;
  /// Names a posted job until it is finished.
  using JobId = uint64_t;
  /// Names no job: no job is ever given this id.
  static constexpr JobId kNoJob = 0;

  /// Makes up to `threads` threads; fewer, or none, when the system refuses them.
  explicit WorkPool(size_t threads);
  /// Ends the threads; every job must have been finished.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  /// How many threads the pool has.
  size_t threads() const { return threads_.size(); }

  /// Runs `task(0)` on a thread of the pool, never on a thread that helps: for work that lasts,
  /// such as reading the whole table. The pool must have a thread. `task` must live until
  /// finish().
  JobId start(const Task& task) EXCLUDES(mutex_);

  /// Posts `count` tasks, taken by the pool's threads and by threads that help. `task` must live
  /// until finish().
  JobId post(size_t count, const Task& task, JobOrder order = JobOrder::kNewestFirst)
      EXCLUDES(mutex_);

  /// True once every task of the job has run.
  bool done(JobId id) EXCLUDES(mutex_);

  /// Runs the job's tasks that no thread has taken, then waits for the others, helping with
  /// other jobs meanwhile when asked; rethrows the first exception a task of the job threw. The
  /// job is forgotten after.
  void finish(JobId id, bool help_others = false) EXCLUDES(mutex_);

  /// Gives the jobs up: their tasks that no thread has taken never run; waits for those under
  /// way, and forgets the jobs and whatever their tasks threw. For work no longer wanted, such as
  /// the units a decoder decodes ahead when the reading ends early. All are given up before any
  /// is waited for, so that no thread takes up one while another is waited for.
  void abandon(std::span<const JobId> ids) EXCLUDES(mutex_);

  /// Posts the tasks and finishes them.
  void run(size_t count, const Task& task) EXCLUDES(mutex_) { finish(post(count, task)); }

  /// Runs posted tasks, newest job first, until done() holds, or wait_ms have passed (-1: no
  /// bound); returns done(). done() is called with the pool's lock held: whoever makes it true
  /// must call wake() after.
  bool help_until(const std::function<bool()>& done, int wait_ms = -1) EXCLUDES(mutex_);

  /// Has the threads that help, or wait for work, look again at what they wait for.
  void wake() EXCLUDES(mutex_);

 private:
  struct Job {
    JobId id = 0;
    const Task* task = nullptr;
    size_t count = 0;
    size_t taken = 0;
    size_t done = 0;
    bool pool_threads_only = false;  // started, not posted: no helper may take it
    bool oldest_first = false;
    std::exception_ptr failure;  // the first exception a task threw
  };

  JobId add_job(size_t count, const Task& task, bool pool_threads_only, JobOrder order)
      EXCLUDES(mutex_);
  Job* find(JobId id) REQUIRES(mutex_);
  // The newest job with a task to take, by a pool thread or by a helper; nullptr when none.
  Job* next_job(bool pool_thread) REQUIRES(mutex_);
  // Takes the job's next task and runs it without the lock.
  void run_next_task(Job& job) REQUIRES(mutex_);
  void serve() EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar work_or_change_;  // a job was posted or done, wake() was called, or the pool ends
  CondVar task_done_;       // the last task of a job ended
  std::vector<Job> jobs_ GUARDED_BY(mutex_);  // posted and not yet finished, oldest first
  JobId next_id_ GUARDED_BY(mutex_) = 1;
  bool ending_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // made in the constructor, joined in the destructor
};
