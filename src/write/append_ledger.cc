#include "write/append_ledger.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <tuple>

namespace {

// The path a descriptor's file has now, as the system tells it; empty when it does not.
std::string path_of(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), path, sizeof path - 1);
  return size > 0 ? std::string(path, static_cast<size_t>(size)) : std::string();
}

// The name to tell for a file moved during the run: its name in the directory of the aspect
// files when it is still there, else its whole path; empty when it still bears its own name.
std::string name_now(int fd, int directory_fd, const std::string& own_name) {
  const std::string path = path_of(fd);
  if (path.empty()) {
    return {};
  }
  const std::string directory = directory_fd == AT_FDCWD ? [] {
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  }()
                                                         : path_of(directory_fd);
  const size_t slash = path.rfind('/');
  const bool in_directory = slash != std::string::npos && path.substr(0, slash) == directory;
  const std::string name = in_directory ? path.substr(slash + 1) : path;
  return name == own_name ? std::string() : name;
}

}  // namespace

std::optional<FileEvent> cut_back_file(const AppendRecord& lines, uint64_t line_count,
                                       int directory_fd, const NoticeSink& notice) {
  // Nothing here may run out of memory between the cut and its report: the name is made in
  // place, and only the name a moved file has now is looked up in memory that may fail.
  const AspectFileName own_name(lines.ratio);
  FileEvent event{FileEvent::Kind::kCutBackBlocked, lines.ratio, 0, line_count};
  int fd = lines.fd;
  if (fd < 0) {
    // No descriptor was kept: the file is looked for by its name, and must still be the one.
    fd = ::openat(directory_fd, own_name.c_str(),
                  O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || file_id_of(status) != lines.id)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      event.error = ENOENT;  // moved or removed: not to be found
      return event;
    }
  }
  struct stat status {};
  std::optional<FileEvent> told = event;
  if (::fstat(fd, &status) == 0 && status.st_nlink == 0) {
    told.reset();  // removed: the lines went with it
  } else if (!lines.interleaved) {
    const FileEvent waiting{FileEvent::Kind::kLockWait, lines.ratio};
    const LockWaitNotice tell_wait = [&] {
      if (notice) {
        try {
          notice(waiting);
        } catch (const std::bad_alloc&) {
          // The wait goes on untold.
        }
      }
    };
    FileLock lock(fd);
    if (!lock.take(&tell_wait)) {
      told->kind = FileEvent::Kind::kCutBackInterrupted;
    } else if (cut_back(fd, lines.end, lines.begin)) {
      told->kind = FileEvent::Kind::kCutBack;
      told->bytes = lines.begin;  // what the file holds now: none when it is left empty
    }
  }
  if (told) {
    try {
      told->name = name_now(fd, directory_fd, own_name.c_str());
    } catch (const std::bad_alloc&) {
      // Told by its own name.
    }
  }
  if (fd != lines.fd) {
    ::close(fd);
  }
  return told;
}

AppendLedger::~AppendLedger() {
  for (auto& [id, record] : kept_) {
    if (record.fd >= 0) {
      ::close(record.fd);
    }
  }
  for (const std::unique_ptr<Journal>& journal : journals_) {
    for (const AppendRecord& record : journal->records_) {
      if (record.fd >= 0) {
        ::close(record.fd);
      }
    }
  }
}

bool AppendLedger::take_descriptor() {
  size_t held = descriptors_.load(std::memory_order_relaxed);
  while (held < most_descriptors_) {
    if (descriptors_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void AppendLedger::give_back_descriptor(int fd) {
  if (fd >= 0) {
    ::close(fd);
    descriptors_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void AppendLedger::Journal::hold_descriptor(AppendRecord& record, int fd) {
  const auto kept = ledger_->kept_.find(record.id);
  const bool held = kept != ledger_->kept_.end() && kept->second.fd >= 0;
  // Taken now, while the writer's descriptor is open: a number it closes later may be given to
  // another file.
  if (!held && ledger_->take_descriptor()) {
    record.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (record.fd < 0) {
      ledger_->descriptors_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

AppendLedger::Journal& AppendLedger::journal(size_t shard) {
  while (journals_.size() <= shard) {
    journals_.push_back(std::unique_ptr<Journal>(new Journal(this)));
  }
  return *journals_[shard];
}

void AppendLedger::end_batch() {
  for (const std::unique_ptr<Journal>& journal : journals_) {
    // Should memory run out in the middle, the records merged so far leave the journal, so that
    // a cut-back then finds each append once, in the journal or merged.
    if (!journal->unverified_) {
      journal->records_.clear();  // verified text only: stays for good
      continue;
    }
    size_t merged = 0;
    try {
      for (; merged < journal->records_.size(); ++merged) {
        merge(journal->records_[merged]);
      }
    } catch (...) {
      journal->records_.erase(journal->records_.begin(),
                              journal->records_.begin() + static_cast<ptrdiff_t>(merged));
      throw;
    }
    journal->records_.clear();
    journal->unverified_ = false;
  }
}

void AppendLedger::merge(AppendRecord& record) {
  if (record.unverified_lines == 0) {
    return;  // verified text only: stays for good
  }
  record.bin = LineBatch::kNoBin;
  const auto [at, made] = kept_.try_emplace(record.id, record);
  AppendRecord& kept = at->second;
  if (made) {
    record.fd = -1;  // the kept record owns it now
    kept.begin = record.unverified_begin;
    least_table_end_ = std::min(least_table_end_, kept.table_end);
    return;
  }
  // The lines kept before lie at the file's end, unless another writer appended after them.
  kept.interleaved = kept.interleaved || record.interleaved || record.begin != kept.end;
  kept.end = record.end;
  kept.unverified_lines += record.unverified_lines;
  kept.table_end = std::max(kept.table_end, record.table_end);
  if (kept.fd < 0) {
    kept.fd = record.fd;
  } else {
    give_back_descriptor(record.fd);
  }
  record.fd = -1;
}

void AppendLedger::forget(std::map<FileId, AppendRecord>::iterator entry) {
  give_back_descriptor(entry->second.fd);
  kept_.erase(entry);
}

void AppendLedger::verified_to(uint64_t position) {
  if (position < least_table_end_) {
    return;
  }
  least_table_end_ = UINT64_MAX;
  for (auto entry = kept_.begin(); entry != kept_.end();) {
    const auto next = std::next(entry);
    if (entry->second.table_end <= position) {
      forget(entry);
    } else {
      least_table_end_ = std::min(least_table_end_, entry->second.table_end);
    }
    entry = next;
  }
}

bool AppendLedger::empty() const {
  return kept_.empty();
}

void AppendLedger::begin_table() {
  while (!kept_.empty()) {
    forget(kept_.begin());
  }
  least_table_end_ = UINT64_MAX;
}

std::vector<FileEvent> AppendLedger::cut_back_from(const TablePlace& from, const BatchInHand* batch,
                                                   int directory_fd, const NoticeSink& notice) {
  // What each file is to be cut back to: its earlier lines of unverified text that end after
  // the place, and the lines of the batch in hand from the place on, merged.
  struct Cut {
    AppendRecord lines;  // begin: where to cut to; end: where the file must still end
    uint64_t count = 0;
    bool any = false;
  };
  std::map<FileId, Cut> cuts;
  for (auto& [id, kept] : kept_) {
    if (kept.table_end <= from.position) {
      continue;
    }
    Cut& cut = cuts[id];
    cut.lines = kept;
    cut.count = kept.unverified_lines;
    cut.any = true;
  }
  for (const std::unique_ptr<Journal>& journal : journals_) {
    for (const AppendRecord& record : journal->records_) {
      uint64_t keep = 0;
      uint64_t count = 0;
      if (record.bin != LineBatch::kNoBin && batch != nullptr) {
        std::tie(keep, count) = batch->split(record.bin);
      } else if (record.table_end > from.position) {
        count = 1;  // a long line that ends after the place, and so begins at it or after
      } else {
        continue;
      }
      const uint64_t to = record.begin + keep;
      Cut& cut = cuts[record.id];
      if (!cut.any) {
        if (to >= record.end) {
          continue;  // nothing of it from the place on
        }
        cut.lines = record;
        cut.lines.begin = to;
        cut.count = count;
        cut.any = true;
        continue;
      }
      // Cut already from earlier lines of the file: this append follows them, unless another
      // writer came between.
      cut.lines.interleaved =
          cut.lines.interleaved || record.interleaved || record.begin != cut.lines.end;
      cut.lines.begin = std::min(cut.lines.begin, to);
      cut.lines.end = record.end;
      cut.count += count;
      if (cut.lines.fd < 0) {
        cut.lines.fd = record.fd;
      }
    }
  }
  std::vector<const Cut*> order;
  for (const auto& [id, cut] : cuts) {
    if (cut.any) {
      order.push_back(&cut);
    }
  }
  // Told in the order a user sees the files listed, not that of their identities.
  std::sort(order.begin(), order.end(), [](const Cut* a, const Cut* b) {
    return std::tie(a->lines.ratio.p, a->lines.ratio.q) <
           std::tie(b->lines.ratio.p, b->lines.ratio.q);
  });
  // Room for every event before the first cut: a cut made must be reported and forgotten, or a
  // second try would take the file, shorter now, for one another writer appended to.
  std::vector<FileEvent> events;
  events.reserve(order.size());
  for (const Cut* cut : order) {
    if (std::optional<FileEvent> event =
            cut_back_file(cut->lines, cut->count, directory_fd, notice)) {
      events.push_back(std::move(*event));
    }
  }
  // Every descriptor goes back, kept or of the batch.
  for (const std::unique_ptr<Journal>& journal : journals_) {
    for (const AppendRecord& record : journal->records_) {
      give_back_descriptor(record.fd);
    }
    journal->records_.clear();
    journal->unverified_ = false;
  }
  begin_table();
  return events;
}
