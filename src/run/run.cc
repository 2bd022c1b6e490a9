#include "run/run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/interrupts.h"
#include "read/table_reader.h"
#include "read/table_source.h"
#include "table/read_error.h"
#include "table/text_check.h"
#include "write/aspect_files.h"
#include "write/census.h"

int finish(Console& console, int status) {
  if (const int error = console.output_error(); error != 0) {
    console.complain(file_error_text("standard output", error));
    return status == kExitSuccess ? kExitFailure : status;
  }
  return status;
}

namespace {

// Raises the process's soft open-file limit to its hard limit, so that more aspect files can
// stay open; the limit stays as it was when that fails.
void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// How many aspect files may stay open at once, from the process's open-file limit.
size_t aspect_files_open_limit() {
  // Leave room for standard input, output and error, the table, the interrupt wake-up and a few
  // descriptors of the C library; opening falls back on closing cached files when the room was not
  // enough.
  constexpr rlim_t kReserved = 16;
  constexpr size_t kMost = size_t{1} << 20;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 64;
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return kMost;
  }
  return limit.rlim_cur <= kReserved + 1 ? 1 : std::min<size_t>(limit.rlim_cur - kReserved, kMost);
}

// Prints the counts, a line "P\tQ\tLINES" a ratio. The text goes out in large pieces
// of one buffer, which is made, like the sorted counts, before the first piece is written:
// running out of memory (std::bad_alloc) prints nothing, never part of a census.
void print_counts(Console& console, std::span<const RatioCount> counts) {
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr size_t kMostLine = size_t{3} * 21;  // three numbers of 64 bits, a separator each
  // No bigger than the census needs, and not cleared: every byte sent is written first.
  const size_t size = std::min(kPiece, counts.size() * kMostLine) + kMostLine;
  const std::unique_ptr<char[]> text = std::make_unique_for_overwrite<char[]>(size);
  print_whole_product(console, [&] {
    char* const start = text.get();
    char* const end = start + size;
    char* at = start;
    for (const RatioCount& count : counts) {
      at = std::to_chars(at, end, count.ratio.p).ptr;
      *at++ = '\t';
      at = std::to_chars(at, end, count.ratio.q).ptr;
      *at++ = '\t';
      at = std::to_chars(at, end, count.lines).ptr;
      *at++ = '\n';
      if (at - start >= static_cast<ptrdiff_t>(kPiece)) {
        console.say_lines(std::string_view(start, static_cast<size_t>(at - start)));
        at = start;
        if (console.output_error() != 0) {
          return;  // told at the end, as any failed write to standard output
        }
      }
    }
    console.say_lines(std::string_view(start, static_cast<size_t>(at - start)));
  });
}

// Makes the directory and its parents, as mkdir -p does: 0, or errno.
int make_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return errno;
    }
    if (slash == std::string::npos) {
      return 0;
    }
  }
}

// Opens the directory the aspect files go into, made when missing: a descriptor, or -1 when
// it cannot be had, said.
int open_directory(const std::string& path, Console& console) {
  int error = make_directories(path);
  int fd = -1;
  if (error == 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    console.complain(file_error_text(path, error));
  }
  return fd;
}

}  // namespace

int open_any_table(Table& table) {
  return table.name == "-" ? open_standard_input(&table.info)
                           : open_table(table.name.c_str(), &table.info);
}

int open_classic_table(const Command& command, Table& table, Console& console) {
  // The classic checks, in their order: the table loads, then X is there and alone.
  table.fd = open_any_table(table);
  // Quiet, the classic texts of a command that cannot run go with the other errors.
  const auto tell = [&](const std::string& line) {
    command.quiet ? console.complain(line) : console.say(line);
  };
  if (table.fd < 0) {
    const int error = errno;
    for (const std::string& line : load_error_text(table.name)) {
      tell(line);
    }
    console.complain(file_error_text(shown_name(table.name), error));
    // X first and the table second, as `tavrin 13 o13.bkp`: the order is named.
    struct stat second {};
    if (error == ENOENT && command.operands.size() >= 2 && command.operands[1] != "-" &&
        (command.operands.size() == 2 || !command.late_options.empty()) &&
        ::stat(command.operands[1].c_str(), &second) == 0 && !S_ISDIR(second.st_mode)) {
      console.complain(did_you_mean_text(classic_in_order(command, true)));
    } else if (!command.late_options.empty()) {
      console.complain(options_go_first_text(classic_in_order(command, false)));
    }
    return finish(console, kExitFailure);
  }
  table.found = true;
  if (command.operands.size() != 2) {
    ::close(table.fd);
    for (const char* line : limit_hint_text()) {
      tell(line);
    }
    if (!command.late_options.empty()) {
      console.complain(options_go_first_text(classic_in_order(command, false)));
    }
    return finish(console, kExitUsage);
  }
  return -1;
}

// A mistyped name is known at once, not after hours of the tables before it. A file is opened
// and closed at once to know that it can be; a FIFO or a device is only looked at, since opening
// a FIFO lets its writer come, and die of SIGPIPE when it is closed.
bool check_tables(std::vector<Table>& tables, Console& console) {
  const auto tell = [&](Table& table, int error) {
    console.complain(file_error_text(shown_name(table.name), error));
    table.told = true;
    table.found = false;
  };
  for (Table& table : tables) {
    if (table.name == "-") {
      continue;
    }
    if (::stat(table.name.c_str(), &table.info) != 0) {
      tell(table, errno);
    } else if (S_ISDIR(table.info.st_mode)) {
      tell(table, EISDIR);
    } else if (S_ISREG(table.info.st_mode)) {
      const int fd = ::open(table.name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        tell(table, errno);
      } else {
        ::close(fd);
      }
    }
  }
  for (Table& table : tables) {
    if (!table.told) {
      table.fd = open_any_table(table);
      if (table.fd >= 0) {
        return true;
      }
      tell(table, errno);
    }
  }
  return false;
}

void Run::note_progress(const FilterCounts& counts) {
  const OutputTotals totals = output_->totals();
  MeterCounts noted;
  noted.bytes_read = done_.bytes_read + counts.bytes_read;
  noted.bytes_handed_on = done_.bytes_handed_on + counts.bytes_handed_on;
  noted.lines_read = done_.lines_read + counts.lines_read;
  noted.lines_selected = done_.lines_selected + counts.lines_selected;
  noted.files = totals.files;
  noted.new_files = totals.files_made;
  noted.waiting_since =
      counts.waiting_since_ms < 0 ? -1 : static_cast<double>(counts.waiting_since_ms) / 1000;
  noted.all_read = all_read_;
  meter_->note(noted, monotonic_seconds());
  const RunReading now = reading();
  console_.update_progress(now);
  if (take_status_request()) {
    console_.complain(status_text(now));
  }
}

RunReading Run::reading() const {
  RunReading now = meter_->read(monotonic_seconds());
  now.census = !output_->writes_files();  // its files are the ratios it counts
  now.signal = interrupting_signal();
  now.table = table_name_;
  now.table_number = table_number_;
  now.tables = tables_;
  return now;
}

namespace {

// The check of the first `bytes` bytes of the file open as `fd`, read again: nothing when they
// cannot be.
std::optional<uint64_t> file_text_check(int fd, uint64_t bytes) {
  // On the stack: a run that ran out of memory is taken up too.
  constexpr size_t kPiece = size_t{64} << 10;
  char buffer[kPiece];
  TextSum sum;
  for (uint64_t at = 0; at < bytes;) {
    const ssize_t got =
        ::pread(fd, buffer, std::min<uint64_t>(kPiece, bytes - at), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    sum.add(std::string_view(buffer, static_cast<size_t>(got)));
    at += static_cast<uint64_t>(got);
  }
  return sum.check().sum;
}

}  // namespace

void Run::note_resume(const Table& table, size_t index, const FilterCounts& counts,
                      ReadStatus status, bool plain) {
  const std::optional<ResumePlace>& place = output_->resume_place();
  if (!place || (status == ReadStatus::kEnd && !output_->stopped() &&
                 place->place.position >= counts.text_end)) {
    if (status == ReadStatus::kEnd && interrupting_signal() != 0 && !S_ISREG(table.info.st_mode)) {
      // A pipe that ended as the run was interrupted may have been cut short by the same
      // signal, its writer killed: the run goes on after its last line, which brings nothing
      // more from a pipe that really had ended.
      resume_ = Resume{index, counts.lines_read + 1,
                       counts.text_checked
                           ? std::optional<TextCheck>(TextCheck{counts.text_end, counts.text_check})
                           : std::nullopt};
      return;
    }
    resume_ = Resume{index + 1, 1, std::nullopt};  // the table was read and written whole
    return;
  }
  // Memory that ran out in the middle of writing a batch may leave part of it in the files, not
  // taken back, and the batch's place unknown: no command goes on from there exactly.
  Resume resume{index, place->place.line, std::nullopt, place->exact && !out_of_memory_};
  if (place->text_check) {
    resume.check = TextCheck{place->place.position, *place->text_check};
  } else if (plain && S_ISREG(table.info.st_mode)) {
    // A plain file: its text is read again for the check, rather than checked as it came.
    if (const std::optional<uint64_t> check = file_text_check(table.fd, place->place.position)) {
      resume.check = TextCheck{place->place.position, *check};
    }
  }
  resume_ = resume;
}

void Run::tell_resume(const std::vector<Table>& tables) const {
  if (!resume_ || resume_->table >= tables.size()) {
    return;
  }
  Resume resume = *resume_;
  if (resume.table == 0 && resume.line < command_.start_line) {
    // A run that was itself taken up and stopped before its start line goes on from there
    // still: the lines before it were written by the run it took up.
    resume = Resume{0, command_.start_line, command_.start_check};
  }
  try {
    const std::string name = shown_name(tables[resume.table].name);
    if (!resume.exact) {
      console_.complain(inexact_resume_text(name, resume.line));
      return;
    }
    std::string words;
    for (const std::string& word :
         command_from(command_, resume.table, resume.line, resume.check)) {
      words += words.empty() ? "" : " ";
      words += shell_word(word);
    }
    console_.complain(resume_text(name, resume.line, resume.check.has_value()));
    console_.complain(words);
  } catch (const std::bad_alloc&) {
    // Out of memory for a few words: the account above stands, without the command.
  }
}

void Run::read_table(Table& table, size_t index, bool among_several) {
  TableSource source(table.fd, table.info, &pool_, usable_cores());
  TableReader reader(source, test_);
  if (index == 0 && (command_.start_line > 1 || command_.start_check)) {
    reader.start_at(TableStart{command_.start_line, command_.start_check});
  }
  if (!S_ISREG(table.info.st_mode)) {
    reader.keep_text_sum();  // its text cannot be read again at a stop
  }
  ReadStatus status = ReadStatus::kEnd;
  FilterCounts counts;
  try {
    status = filter_table(reader, test_, *output_, pool_, [&](const FilterCounts& so_far) {
      counts = so_far;
      note_progress(so_far);
    });
  } catch (const std::bad_alloc&) {
    // The run ends like a read error: what is in hand is written, whole lines only.
    out_of_memory_ = true;
    status = ReadStatus::kError;
  }
  done_.bytes_read += counts.bytes_read;
  done_.bytes_handed_on += counts.bytes_handed_on;
  tables_read_whole_ += status == ReadStatus::kEnd ? 1 : 0;
  done_.lines_read += counts.lines_read;
  done_.lines_selected += counts.lines_selected;
  out_of_memory_ = out_of_memory_ || reader.error().kind == ReadError::Kind::kOutOfMemory;
  if (out_of_memory_) {
    console_.complain(kOutOfMemoryText);
  } else if (status == ReadStatus::kError) {
    const std::string reason = read_error_reason(reader.error(), table.name, tavrin_command());
    console_.complain(read_error_text(table.name, reason));
  }
  if (status == ReadStatus::kError) {
    failed_ = true;
  }
  if (!output_->stopped()) {
    // A run that ends before the table's end keeps nothing of text not verified: the table's
    // check, when it comes, would no longer be read.
    const bool interrupted = status == ReadStatus::kInterrupted || interrupting_signal() != 0;
    if (out_of_memory_ || status == ReadStatus::kError || interrupted) {
      const CutBackReason reason = out_of_memory_                 ? CutBackReason::kOutOfMemory
                                   : status == ReadStatus::kError ? CutBackReason::kDamage
                                                                  : CutBackReason::kInterrupt;
      try {
        // From the table's last line when it came without its line feed: it may be one the
        // interrupt tore, its pipe's writer killed.
        const bool unended = counts.unended_line_start != kNoPlace;
        output_->cut_back_unverified(ResumePlace{
            unended ? TablePlace{counts.unended_line_start, counts.lines_read}
                    : TablePlace{counts.text_end, counts.lines_read + 1},
            counts.text_checked
                ? std::optional<uint64_t>(unended ? counts.unended_line_check : counts.text_check)
                : std::nullopt});
      } catch (const std::bad_alloc&) {
        if (!out_of_memory_) {
          console_.complain(kOutOfMemoryText);
        }
        out_of_memory_ = true;
      }
      // Told after the read error: its lock waits may take a while.
      reports_.tell_cut_back(shown_name(table.name), reason);
    }
  }
  if (const std::optional<WriteStop>& stop = output_->stopped(); stop && !stop->interrupted) {
    reports_.tell_stop(*stop, among_several ? shown_name(table.name) : "");
    line_lost_ = true;
  }
  if (output_->writes_files() &&
      (out_of_memory_ || output_->stopped() || status == ReadStatus::kInterrupted ||
       interrupting_signal() != 0)) {
    // Allocates nothing.
    note_resume(table, index, counts, status, source.compression() == Compression::kNone);
  }
  if (reader.lines_passed_over() > 0) {
    console_.complain(
        lines_passed_over_text(shown_name(table.name), reader.lines_passed_over(), kMostLineHead));
    line_lost_ = true;
  }
}

std::unique_ptr<RunOutput> Run::make_output(int directory_fd) {
  if (command_.count) {
    return std::make_unique<Census>();
  }
  AspectFilesOptions options;
  options.directory_fd = directory_fd;
  options.max_open_files = aspect_files_open_limit();
  return std::make_unique<AspectFiles>(
      options, pool_,
      [this](std::span<const FileEvent> events) {
        line_lost_ = reports_.tell(events).line_lost || line_lost_;
      },
      [this](const FileEvent& event) { reports_.tell_lock_wait(event); });
}

int Run::over(std::vector<Table>& tables, bool opened) {
  raise_open_file_limit();
  // The files' directory is made only once a table opened, and not for a census, which writes
  // none: nothing is made for nothing.
  int directory_fd = AT_FDCWD;
  if (!command_.count && opened && !command_.directory.empty()) {
    directory_fd = open_directory(command_.directory, console_);
    if (directory_fd < 0) {
      return finish(console_, kExitFailure);
    }
  }
  // The one choice of output; the filter and the rest of the run never ask which it is.
  output_ = make_output(directory_fd);
  if (output_->writes_files() && command_.form == Command::Form::kClassic && !command_.quiet) {
    console_.say("Processing...");
  }
  // No line ever goes into a table of the run, read already or still to come.
  for (const Table& table : tables) {
    if (table.found) {
      output_->protect_table(table.info);
    }
  }
  catch_interrupts();
  console_.start_progress(command_.quiet);
  // The bytes to read are known only when every table is a file: a pipe among them may bring
  // any number.
  uint64_t bytes_total = 0;
  for (const Table& table : tables) {
    if (table.found && !S_ISREG(table.info.st_mode)) {
      bytes_total = 0;
      break;
    }
    bytes_total += table.found ? static_cast<uint64_t>(table.info.st_size) : 0;
  }
  meter_ = std::make_unique<RunMeter>(monotonic_seconds(), bytes_total);

  tables_ = tables.size();
  for (size_t index = 0; index < tables.size(); ++index) {
    Table& table = tables[index];
    if (interrupting_signal() != 0 || out_of_memory_ || output_->stopped()) {
      if (output_->writes_files() && !resume_) {
        resume_ = Resume{index, 1, std::nullopt};  // stopped between two tables
      }
      break;
    }
    ++table_number_;
    table_name_ = shown_name(table.name);
    if (table.told) {
      failed_ = true;  // told before the run began
      continue;
    }
    if (table.fd < 0) {
      table.fd = open_any_table(table);
      if (table.fd < 0) {
        // As cat and grep do: said, and the run goes on with the next table.
        console_.complain(file_error_text(shown_name(table.name), errno));
        failed_ = true;
        continue;
      }
    }
    read_table(table, index, tables.size() > 1);
    ::close(table.fd);
    table.fd = -1;
    try {
      output_->begin_table();
    } catch (const std::bad_alloc&) {
      console_.complain(kOutOfMemoryText);
      out_of_memory_ = true;
    }
  }
  try {
    output_->close();
  } catch (const std::bad_alloc&) {
    if (!out_of_memory_) {
      console_.complain(kOutOfMemoryText);
    }
    out_of_memory_ = true;
  }
  if (interrupting_signal() == 0 && tables_ > 1) {
    table_name_.clear();  // the summary of a whole run of several tables names them by number
  }
  all_read_ = tables_read_whole_ == tables_ && interrupting_signal() == 0;
  note_progress(FilterCounts{});
  RunReading last = reading();
  // The lines selected that are in the files, or counted: not those of text not verified.
  last.lines_selected = output_->lines_kept(last.lines_selected);
  // On a terminal, in place of the progress line; asked for, whatever standard error is.
  const bool summarized = console_.on_terminal() || command_.stats;
  if (interrupting_signal() != 0) {
    if (summarized) {
      console_.summarize(last);
    }
    console_.end_progress();
    tell_resume(tables);
    die_of(interrupting_signal());
  }
  console_.end_progress();
  // A census cut short by memory is not printed: its counts are not the table's.
  if (!command_.quiet && !out_of_memory_) {
    try {
      if (const std::span<const RatioCount> counts = output_->sorted_counts(); !counts.empty()) {
        print_counts(console_, counts);
      }
    } catch (const std::bad_alloc&) {
      console_.complain(kOutOfMemoryText);
      out_of_memory_ = true;
    }
  }
  if (summarized) {
    console_.summarize(last);  // after the census, so that it does not scroll away
  }
  tell_resume(tables);  // last, so that the command is the last line
  const bool failed = failed_ || out_of_memory_ || line_lost_ || output_->stopped();
  return finish(console_, failed ? kExitFailure : kExitSuccess);
}
