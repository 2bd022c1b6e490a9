/*
 * Builds every text tavrin prints (the classic usage and hints, the help, read-error reasons,
 * progress, status and summary lines, resume advice) and writes them through Console, which
 * serializes all output on one mutex. Console keeps at most one progress line drawn on standard
 * error and erases it before any complaint or summary, so messages never land inside it;
 * start_progress must run first, since it decides whether progress is drawn at all. FileReports
 * turns file events into complaints: some are told at once, while cut-back lines are counted and
 * kept until tell_cut_back reports them after the read error and resets the counts for the next
 * table.
 */
#include "console/messages.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/interrupts.h"
#include "write/append.h"
#include "write/aspect_file.h"

namespace {

// Kept word for word, trailing spaces included: usage_text hands these strings out as they stand.
constexpr const char* kUsage[] = {
    "error; no filename ",
    "tavrin (tessellon) is an application",
    "which searches for rectangles in a bouwkampcode tablecode",
    "file in the form 'order(n) width height e1 e2 ... en'",
    "where the ratio of width to height can be expressed",
    "as an integer ratio (aspect) with integers < or = to x",
    "The format for running the program is;",
    "tavrin 'filename' x ",
    "squared rectangles with small aspect ratios are saved to",
    "file p_q-psr.txt where p:q is the aspect ratio",
    "and p and q are < or = to x",
};

// Handed out unchanged by limit_hint_text; the second line's trailing space is part of the text.
constexpr const char* kLimitHint[] = {
    "you need to provide aspect integer x after filename",
    "to find aspect ratios p:q where p, q < or = x ",
};

// The help, in the order of a GNU tool's: the forms, what it does, the options, examples, exit
// status. The classic usage text is the answer to no argument, not to --help.
constexpr const char* kHelp[] = {
    "Usage: tavrin [OPTION]... TABLE X",
    "  or:  tavrin [OPTION]... -x N [TABLE]...",
    "Sort squared rectangles by aspect ratio: append each line of a Bouwkamp table",
    "whose width:height reduces to p:q, with p and q at most the limit, to the file",
    "p_q-psr.txt.",
    "",
    "In the first form, TABLE is read with the limit X. With -x, every operand is a",
    "table, read in turn into the same files; with none, standard input is read.",
    "A TABLE of - is standard input. Tables may be plain or compressed (gzip, bzip2,",
    "xz, lzma, zstd, lz4), and are named relative to the current directory.",
    "",
    "Options:",
    "  -x, --limit=N        select the ratios p:q with p and q at most N",
    "  -C, --directory=DIR  write the aspect files into DIR, made when missing",
    "      --count          a census: write no file, print each ratio's P, Q and",
    "                         number of lines, tab-separated, one ratio a line",
    "  -q, --quiet          print neither Processing... nor the census, and no",
    "                         progress line or summary; errors are still told",
    "      --stats          print the summary on standard error, terminal or not",
    "      --start-line=N   start the first table at its line N (a stopped run",
    "                         prints the command that goes on from where it stopped)",
    "      --start-check=BYTES:SUM  refuse a first table whose text before line N",
    "                         is not BYTES long with that check sum",
    "  -h, --help           print this help and exit",
    "  -V, --version        print the version and exit",
    "      --               end the options: the next argument is a table",
    "",
    "Examples:",
    "  tavrin o13spsr.bkp 13",
    "  tavrin -x 13 -C simple o21spsr.bkp.gz o22spsr.bkp.gz",
    "  tavrin --count -x 13 *.bkp.xz",
    "  enumerate ... | nohup tavrin --stats -x 13 -C live - 2>>tavrin.log",
    "",
    "SIGUSR1 prints a status line and the run goes on; SIGINT, SIGTERM and SIGHUP",
    "end it between writes, every file holding whole lines, and the run prints the",
    "command that takes it up where it stopped.",
    "",
    "Exit status: 0 when every selected line was written; 1 when a table could not",
    "be opened or read, or a line could not be written; 2 when the command line is",
    "wrong.",
    "",
    "The manual: man tavrin.",
};

// Divides by 1024 until the value is below 1024 or the last unit is reached, so a value beyond the
// PiB range stays in PiB with a larger number. Bytes print with no decimals ("512 B"), larger
// units with one: 1536 gives "1.5 KiB".
std::string human_size(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// The number with its thousands set apart, as "2,000,000".
std::string grouped(uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when the digits left from i are a multiple of three: for 1234567
    // (seven digits) that is before i = 1 and i = 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      text += ',';
    }
    text += digits[i];
  }
  return text;
}

// The width of the terminal on standard error, looked up at each redraw so that a resized
// window is followed; 80 when it does not say.
size_t terminal_columns() {
  struct winsize size {};
  // Descriptor 2 is standard error; a width of 0 is treated as unknown, like a failed ioctl.
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

// The classic texts of a line that could not be written to an aspect file: one that could not
// be opened, or written.
std::string open_error_text(const std::string& name) {
  return "Cannot open file " + name + " for output.";
}

std::string write_error_text(const std::string& name, int error) {
  return "Cannot write to file " + name + ": " + std::strerror(error);
}

// A name in the directory of the aspect files, as the user named that directory: relative to
// the current one, or whole.
std::string in_directory(const std::string& directory, const std::string& name) {
  // An empty directory stands for the current one. An absolute name is kept whole, and a directory
  // with a trailing slash gets no second one: "out" and "1_2-psr.txt" give "out/1_2-psr.txt".
  if (directory.empty() || name.starts_with('/')) {
    return name;
  }
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

}  // namespace

// A word made only of the listed characters is returned unchanged. Any other word, the empty one
// included, is single-quoted, each quote inside written as '\'' (close, escaped quote, reopen): "a
// b" gives 'a b', and it's gives 'it'\''s'.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./=+:,@%^-") == std::string::npos;
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Words are joined by single spaces, each quoted as shell_word does, so the command can be pasted
// back into a shell.
std::string shell_command(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) {
    if (!command.empty()) {
      command += ' ';
    }
    command += shell_word(word);
  }
  return command;
}

std::string options_go_first_text(const std::vector<std::string>& command) {
  return "tavrin: options go before the table: " + shell_command(command);
}

std::string did_you_mean_text(const std::vector<std::string>& command) {
  return "tavrin: did you mean: " + shell_command(command);
}

std::span<const char* const> usage_text() {
  return kUsage;
}

// Copies the static help lines into owned strings, unlike usage_text and limit_hint_text, which
// return views of their arrays.
std::vector<std::string> help_text() {
  return {std::begin(kHelp), std::end(kHelp)};
}

std::vector<std::string> load_error_text(const std::string& table_name) {
  return {"error; file " + table_name + " failed to load",
          "check filename and if file is present in same directory as tavrin"};
}

std::span<const char* const> limit_hint_text() {
  return kLimitHint;
}

// Returns only the reason; read_error_text puts the "Cannot read ..." prefix in front of it.
std::string read_error_reason(const ReadError& error, const std::string& table_name,
                              const std::string& tavrin_command) {
  const bool standard_input = table_name == "-";
  // The command that reads the table in its own tool, piped into tavrin.
  const auto through = [&](const std::string& reader) {
    std::string command = reader;
    if (!standard_input) {
      // A name that starts with - would be taken for an option by the tool.
      command += ' ';
      command += shell_word(table_name[0] == '-' ? "./" + table_name : table_name);
    }
    command += " | ";
    command += tavrin_command;
    return command;
  };
  switch (error.kind) {
    case ReadError::Kind::kSystem:
      return std::strerror(error.system_error);
    case ReadError::Kind::kDecoder:
      return error.detail;
    case ReadError::Kind::kOutOfMemory:
      return std::strerror(ENOMEM);  // told as kOutOfMemoryText by the run
    // With standard input, error.filter_command is the command that reads the pipe; when it is
    // empty the tool can only read a file, so no pipeline is offered. From a file, error.command
    // is used.
    case ReadError::Kind::kForeignFormat: {
      const std::string what = error.archive
                                   ? "a " + error.detail + " archive; extract the table first"
                                   : "compressed with " + error.detail + "; decompress it first";
      if (standard_input && error.filter_command.empty()) {
        return what + " (" + error.detail + " reads it from a file only)";
      }
      return what + ": " + through(standard_input ? error.filter_command : error.command);
    }
    case ReadError::Kind::kCutMagic: {
      // The article is "an" only when the first character is one of those letters, so "xz" gives
      // "an xz file"; find_first_of returns 0 only for the first position.
      const bool an = error.detail.find_first_of("aeiolx") == 0;
      return std::string("it ends inside the magic number of ") + (an ? "an " : "a ") +
             error.detail + " file (" + std::to_string(error.bytes) +
             (error.bytes == 1 ? " byte" : " bytes") + "); it is cut short";
    }
    case ReadError::Kind::kShrank:
      return "the file shrank while it was read: it had " + std::to_string(error.expected_bytes) +
             " bytes when opened and ended after " + std::to_string(error.bytes);
    // The window is 2 to the power window_log bytes, shown in the largest whole unit: 27 gives
    // "128 MiB", 31 gives "2 GiB". The GiB branch shifts a 64-bit value so a large log cannot
    // overflow, and max keeps the KiB shift from going negative below 10.
    case ReadError::Kind::kWindowTooLarge: {
      const int log = error.window_log;
      const std::string window = log >= 30   ? std::to_string(uint64_t{1} << (log - 30)) + " GiB"
                                 : log >= 20 ? std::to_string(1u << (log - 20)) + " MiB"
                                             : std::to_string(1u << std::max(log - 10, 0)) + " KiB";
      const std::string long_option = "--long=" + std::to_string(log);
      return "it was compressed with zstd " + long_option + ", whose window (" + window +
             ") is larger than zstd reads without being asked; if that much memory is fine: " +
             through("zstd -dc " + long_option);
    }
    case ReadError::Kind::kStartDiffers:
      // Fewer lines than the stopped run read means the table ended early; the start line told is
      // expected_lines + 1, the line after those checked.
      if (error.lines < error.expected_lines) {
        return "it ends after " + std::to_string(error.lines) + " lines, before its start line " +
               std::to_string(error.expected_lines + 1) +
               ": it is not the table the stopped run read; nothing was written";
      }
      // Otherwise the lines are there but differ; when the byte counts match, only the check sum
      // can have differed, which the added words say.
      return "its first " + std::to_string(error.lines) +
             " lines are not those the stopped run read (" + std::to_string(error.bytes) +
             " bytes, where it read " + std::to_string(error.expected_bytes) +
             (error.bytes == error.expected_bytes ? ", with another check sum" : "") +
             "): it is not that table; nothing was written";
    // kNone has no reason of its own and falls out of the switch to "unknown error".
    case ReadError::Kind::kNone:
      break;
  }
  return "unknown error";
}

std::string shown_name(const std::string& table_name) {
  return table_name == "-" ? "standard input" : table_name;
}

std::string file_error_text(const std::string& name, int error) {
  return "tavrin: " + name + ": " + std::strerror(error);
}

std::string lines_passed_over_text(const std::string& name, uint64_t lines, size_t most_head) {
  // The shift by 20 gives whole MiB, rounded down: 3,500,000 bytes is told as "more than 3 MiB".
  return "tavrin: " + name + ": " + std::to_string(lines) +
         " selected lines were not written: more than " + std::to_string(most_head >> 20) +
         " MiB came before their width and height";
}

std::string read_error_text(const std::string& table_name, const std::string& reason) {
  return table_name == "-" ? "Cannot read standard input: " + reason
                           : "Cannot read file " + table_name + ": " + reason;
}

namespace {

// A line made of parts, some of which may be left out to fit a width: `render` words the line
// with the parts that `keep` says; the parts are left out in the order given.
template <typename Render>
std::string fitted(size_t columns, size_t parts, const Render& render) {
  // Renders with every part first, then drops parts one at a time in the order of their indexes
  // until the text is shorter than columns; fit_to_width cuts whatever is still too long. With
  // columns 0 nothing is dropped and nothing is cut.
  std::vector<bool> keep(parts, true);
  std::string text = render(keep);
  for (size_t part = 0; columns > 0 && text.size() >= columns && part < parts; ++part) {
    keep[part] = false;
    text = render(keep);
  }
  return fit_to_width(text, columns);
}

std::string signal_name(int signal_number) {
  // sigabbrev_np gives the name without "SIG", so SIGINT's number gives "SIGINT"; a number it does
  // not know (null) is shown as "signal N".
  const char* abbreviation = ::sigabbrev_np(signal_number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal_number);
}

std::string rate_text(double rate) {
  return human_size(rate) + "/s";
}

}  // namespace

namespace {

// The table being read, "t.bkp", or "t.bkp (2 of 3)" among several; empty when none is.
std::string table_text(const RunReading& reading) {
  if (reading.table.empty()) {
    return {};
  }
  // The count is added only when there are several tables: "t.bkp (2 of 3)".
  return reading.tables > 1 ? reading.table + " (" + std::to_string(reading.table_number) + " of " +
                                  std::to_string(reading.tables) + ")"
                            : reading.table;
}

// The time since the run began, to the second: "42 s", "3 min 20 s", "2 h 5 min".
std::string elapsed_text(double seconds) {
  // Truncated to whole seconds, and the hours form leaves the seconds out: 200 s gives "3 min 20
  // s", 7500 s gives "2 h 5 min".
  const auto whole = static_cast<uint64_t>(seconds);
  if (whole < 60) {
    return std::to_string(whole) + " s";
  }
  if (whole < 3600) {
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  }
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

}  // namespace

std::string progress_text(const RunReading& reading, size_t columns) {
  // Left out first to last, as the terminal narrows: the time since the start, the files, the
  // table's size, the lines read, the rate, the table's name, tavrin's name, how far the run
  // has come, and, while the table keeps the run waiting, the lines selected; the wait, or else
  // the lines selected, always stays.
  enum Part { kElapsed, kFiles, kSize, kLines, kRate, kTable, kName, kPosition, kSelected, kParts };
  // While the run waits, the wait takes the rate's place, and the selected count becomes a part
  // that can be dropped.
  const bool waiting = reading.waiting > 0;
  const std::string table = table_text(reading);
  // With all parts kept, a line reads like "tavrin: t.bkp: 42% of 1.5 GiB, 1,000 lines, 30
  // selected into 5 files, 2.0 MiB/s, 42 s".
  return fitted(columns, kParts, [&](const std::vector<bool>& keep) {
    std::vector<std::string> parts;
    if (keep[kPosition]) {
      // A negative percent means the total size is unknown, as for a pipe, so the bytes handed on
      // are shown instead.
      if (reading.percent >= 0) {
        parts.push_back(std::to_string(reading.percent) + "%");
        if (keep[kSize]) {
          parts.back() += " of " + human_size(static_cast<double>(reading.bytes_total));
        }
      } else {
        parts.push_back(human_size(static_cast<double>(reading.bytes_handed_on)));
      }
    }
    if (keep[kLines]) {
      parts.push_back(grouped(reading.lines_read) + (reading.lines_read == 1 ? " line" : " lines"));
    }
    // When not waiting, the selected count stays even after kSelected is dropped.
    if (keep[kSelected] || !waiting) {
      parts.push_back(grouped(reading.lines_selected) + " selected");
      if (keep[kFiles]) {
        parts.back() += (reading.census ? ", of " : " into ") + grouped(reading.files) +
                        (reading.census ? (reading.files == 1 ? " ratio" : " ratios")
                                        : (reading.files == 1 ? " file" : " files"));
      }
    }
    if (waiting) {
      parts.push_back("waiting " + std::to_string(static_cast<uint64_t>(reading.waiting)) + " s");
    } else if (keep[kRate] && reading.rate > 0) {
      parts.push_back(rate_text(reading.rate));
    }
    if (keep[kElapsed]) {
      parts.push_back(elapsed_text(reading.seconds));
    }
    std::string text = keep[kName] ? "tavrin: " : "";
    if (keep[kTable] && !table.empty()) {
      text += table + ": ";
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      text += (i > 0 ? ", " : "") + parts[i];
    }
    return text;
  });
}

std::string summary_text(const RunReading& reading, size_t columns) {
  // Left out first to last, as the terminal narrows: the tables, the bytes, the time, the new
  // files, the lines read, the name, the files, and, for an interrupted run, the lines
  // selected, then the signal; the lines selected, or that the run was interrupted, always stay.
  // The fields keep their order, new ones at the end, for the scripts that read the line.
  enum Part { kTables, kBytes, kTime, kNew, kLines, kName, kFiles, kSelected, kSignal, kParts };
  const bool interrupted = reading.signal != 0;
  return fitted(columns, kParts, [&](const std::vector<bool>& keep) {
    std::string text = keep[kName] ? "tavrin: " : "";
    if (interrupted) {
      text += keep[kSignal] ? "interrupted by " + signal_name(reading.signal) : "interrupted";
      // Once the selected count is dropped, an interrupted run is told only as interrupted,
      // without any count.
      if (!keep[kSelected]) {
        return text;
      }
      text += ": ";
    }
    if (keep[kLines]) {
      text += grouped(reading.lines_read) + (reading.lines_read == 1 ? " line, " : " lines, ");
    }
    text += grouped(reading.lines_selected) + " selected";
    if (keep[kFiles]) {
      text += (reading.census ? ", of " : " into ") + grouped(reading.files) +
              (reading.census ? (reading.files == 1 ? " ratio" : " ratios")
                              : (reading.files == 1 ? " file" : " files"));
      // A census writes no file, so it has no new files to count.
      if (keep[kNew] && !reading.census) {
        text += " (" + grouped(reading.new_files) + " new)";
      }
    }
    if (keep[kBytes]) {
      text += ", " + human_size(static_cast<double>(reading.bytes_read));
    }
    if (keep[kTime]) {
      char time[32];
      // Below ten seconds two decimals are shown (3.21 s); above, whole seconds (42 s).
      std::snprintf(time, sizeof time, reading.seconds < 10 ? "%.2f s" : "%.0f s", reading.seconds);
      text += " in ";
      text += time;
    }
    if (keep[kTables]) {
      // The table the run stopped in, or those it read.
      if (const std::string table = table_text(reading); !table.empty()) {
        // An interrupted run names the table it stopped in; a finished one, the table it read
        // from.
        text += (interrupted ? ", in " : ", from ") + table;
      } else if (reading.tables > 1) {
        text += ", from " + std::to_string(reading.tables) + " tables";
      }
    }
    return text;
  });
}

std::string status_text(const RunReading& reading) {
  // Columns 0 turns off both dropping and cutting, so the status line is always whole.
  return progress_text(reading, 0);  // the same fields in the same order, whole
}

// Measures bytes, not screen columns. A text as long as the width or longer is cut to one
// character less: 85 bytes at 80 columns gives 79.
std::string fit_to_width(const std::string& text, size_t columns) {
  if (columns == 0) {
    return text;  // the terminal does not tell its width
  }
  return text.size() >= columns ? text.substr(0, columns - 1) : text;
}

// Callers hold mutex_. Only errors on standard output are kept, and only the first one; errors on
// standard error are ignored.
void Console::write_line(int fd, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  const int error = write_unless_interrupted(fd, whole);
  if (fd == 1 && error != 0 && output_error_ == 0) {
    output_error_ = error;
  }
}

// Carriage return, then the ANSI erase-to-end-of-line sequence, clears the drawn progress line.
// Clearing shown_ lets the next update_progress redraw at once, without the quarter-second wait.
void Console::erase_progress() {
  if (shown_) {
    (void)write_unless_interrupted(2, "\r\033[K");
    shown_ = false;
  }
}

void Console::say(std::string_view line) {
  const MutexLock lock(mutex_);
  write_line(1, line);
}

void Console::say_lines(std::string_view text) {
  const MutexLock lock(mutex_);
  // After the first error on standard output, say_lines writes nothing more, and that error stays
  // the one output_error returns; say still writes.
  if (output_error_ == 0) {
    output_error_ = write_long_unless_interrupted(1, text);
  }
}

void Console::complain(std::string_view line) {
  const MutexLock lock(mutex_);
  // The progress line goes first so the complaint starts at the beginning of a clean line.
  erase_progress();
  write_line(2, line);
}

int Console::output_error() const {
  const MutexLock lock(mutex_);
  return output_error_;
}

void Console::start_progress(bool quiet) {
  const MutexLock lock(mutex_);
  const char* term = std::getenv("TERM");
  // Progress is drawn only when not quiet, standard error is a terminal, and TERM is not "dumb";
  // an unset TERM counts as not dumb.
  terminal_ = !quiet && ::isatty(2) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

bool Console::on_terminal() const {
  const MutexLock lock(mutex_);
  return terminal_;
}

void Console::update_progress(const RunReading& reading) {
  const MutexLock lock(mutex_);
  // Nothing is drawn before kProgressDelay seconds into the run, and a drawn line is redrawn at
  // most every 0.25 s of the reading's time.
  if (!terminal_ || reading.seconds < kProgressDelay ||
      (shown_ && reading.seconds - drawn_ < 0.25)) {
    return;
  }
  // The carriage return redraws over the old line, and the erase sequence at the end clears what a
  // longer previous line left behind.
  std::string line = "\r";
  line += progress_text(reading, terminal_columns());
  line += "\033[K";
  (void)write_unless_interrupted(2, line);
  shown_ = true;
  drawn_ = reading.seconds;
}

void Console::end_progress() {
  const MutexLock lock(mutex_);
  erase_progress();
}

void Console::summarize(const RunReading& reading) {
  const MutexLock lock(mutex_);
  erase_progress();
  // The summary is fitted to the width only when progress was drawn on a terminal; otherwise it is
  // printed whole, as scripts read it.
  write_line(2, summary_text(reading, terminal_ ? terminal_columns() : 0));
}

std::string FileReports::name_of(const FileEvent& event) const {
  // An event with no name stands for the aspect file of its ratio.
  return in_directory(directory_, event.name.empty() ? aspect_file_name(event.ratio) : event.name);
}

void FileReports::tell_lock_wait(const FileEvent& event) {
  console_.complain("tavrin: " + name_of(event) +
                    ": waiting for a lock another process holds on this file");
}

// For each event, text is complained times times and lost tells whether a selected line went
// unwritten; told.line_lost is set when any told event lost one. The cases that continue skip both
// the shared complain loop and the line_lost update, except kCannotOpen, which sets it itself.
EventsTold FileReports::tell(std::span<const FileEvent> events) {
  EventsTold told;
  for (const FileEvent& event : events) {
    const std::string name = name_of(event);
    uint64_t times = 1;
    std::string text;
    bool lost = true;
    switch (event.kind) {
      case FileEvent::Kind::kCannotOpen: {
        // The classic text once per line; why, once per file and run.
        for (uint64_t i = 0; i < event.lines; ++i) {
          console_.complain(open_error_text(name));
        }
        if (event.error != 0 && std::find(reasons_told_.begin(), reasons_told_.end(),
                                          event.ratio) == reasons_told_.end()) {
          reasons_told_.push_back(event.ratio);
          console_.complain(file_error_text(name, event.error));
        }
        told.line_lost = true;
        continue;
      }
      case FileEvent::Kind::kCannotWrite:
        text = write_error_text(name, event.error);
        times = event.lines;
        break;
      case FileEvent::Kind::kCannotClose:
        text = write_error_text(name, event.error);
        break;
      case FileEvent::Kind::kTableFile:
        // The table-file complaint is told once per ratio; later events for the same ratio set
        // times to 0 but still count as a lost line.
        if (std::find(table_file_ratios_.begin(), table_file_ratios_.end(), event.ratio) !=
            table_file_ratios_.end()) {
          times = 0;
        } else {
          table_file_ratios_.push_back(event.ratio);
        }
        text = "Cannot write to file " + name + ": it is the table file";
        break;
      case FileEvent::Kind::kPartialLineLeft:
        text = "tavrin: " + name + ": a partial line is left at the end of a failed write";
        break;
      case FileEvent::Kind::kPartialLineMoved:
        // The moved and ended partial lines lose no selected line, so they leave told.line_lost as
        // it was.
        text = "tavrin: " + name + ": a partial line at its end (" + std::to_string(event.bytes) +
               " bytes) was moved to " + partial_line_file_name(name);
        lost = false;
        break;
      case FileEvent::Kind::kPartialLineEnded:
        text = "tavrin: " + name + ": a partial line at its end (" + std::to_string(event.bytes) +
               " bytes) was ended with a line feed; it cannot be moved: " +
               (event.error == kPartialFileNotRegular
                    ? partial_line_file_name(name) + " is not a regular file"
                    : std::string(std::strerror(event.error)));
        lost = false;
        break;
      case FileEvent::Kind::kCutBack:
        // Only counted here; tell_cut_back tells the totals, and a file whose cut left 0 bytes is
        // counted as left empty.
        lines_cut_back_ += event.lines;
        ++files_cut_back_;
        files_left_empty_ += event.bytes == 0 ? 1 : 0;
        continue;  // told after the read error
      case FileEvent::Kind::kCutBackBlocked:
      case FileEvent::Kind::kCutBackInterrupted:
        // Kept whole, since tell_cut_back needs each event's name, kind and error to say why its
        // lines stayed.
        cut_back_left_.push_back(event);
        continue;
      case FileEvent::Kind::kLockWait:
        tell_lock_wait(event);
        continue;
      case FileEvent::Kind::kInterrupted:
        text = "tavrin: " + name + ": " + std::to_string(event.lines) +
               " lines not written: the run was interrupted while it waited for the file";
        break;
    }
    told.line_lost = told.line_lost || lost;
    for (uint64_t i = 0; i < times; ++i) {
      console_.complain(text);
    }
  }
  return told;
}

void FileReports::tell_cut_back(const std::string& table_name, CutBackReason reason) {
  // Damage gets its own wording; the other reasons share "text not verified yet" and add their
  // cause, while kDamage adds none.
  const bool damage = reason == CutBackReason::kDamage;
  const std::string why = reason == CutBackReason::kInterrupt     ? ": the run was interrupted"
                          : reason == CutBackReason::kOutOfMemory ? ": the run ran out of memory"
                          : reason == CutBackReason::kWriteStop   ? ": the run stopped"
                                                                  : "";
  if (lines_cut_back_ > 0) {
    console_.complain(
        "tavrin: " + table_name + ": " + std::to_string(lines_cut_back_) +
        (damage ? " lines written from the damaged table"
                : " lines written from text not verified yet") +
        " were cut back from " + std::to_string(files_cut_back_) +
        (files_cut_back_ == 1 ? " file" : " files") +
        // They stay: another run may have opened them meanwhile.
        (files_left_empty_ > 0 ? " (" + std::to_string(files_left_empty_) + " left empty)" : "") +
        why);
  }
  lines_cut_back_ = 0;  // each table's told apart
  files_cut_back_ = 0;
  files_left_empty_ = 0;
  // ENOENT means the file was gone; any other error is told as another run having written after
  // these lines.
  for (const FileEvent& event : cut_back_left_) {
    const std::string left_why =
        event.kind == FileEvent::Kind::kCutBackInterrupted
            ? "the run was interrupted while it waited for the file"
        : event.error == ENOENT ? "the file that bore this name was moved or removed during the run"
                                : "another run wrote after them";
    console_.complain("tavrin: " + name_of(event) +
                      (damage ? ": lines from the damaged table are left in this file; "
                              : ": lines from text not verified yet are left in this file; ") +
                      left_why);
  }
  cut_back_left_.clear();
}

void FileReports::tell_stop(const WriteStop& stop, const std::string& table) {
  // The stopped file is always named from its ratio, unlike events, which may carry a name.
  const std::string name = in_directory(directory_, aspect_file_name(stop.ratio));
  std::string reason = std::strerror(stop.error);
  // On opening, ENOENT and EACCES or EPERM are reworded to point at the directory; every other
  // error is told by strerror alone.
  if (stop.opening && stop.error == ENOENT) {
    reason = "the directory of the aspect files was removed";
  } else if (stop.opening && (stop.error == EACCES || stop.error == EPERM)) {
    reason = "the directory of the aspect files cannot be written: " + reason;
  }
  // The classic text of the line lost, once: the lines after it are not tried.
  console_.complain(stop.opening ? open_error_text(name) : write_error_text(name, stop.error));
  const std::string lines = table.empty() ? "table lines" : "lines of " + table;
  console_.complain("tavrin: " + name + ": " + reason + "; the run stopped: " + lines + " from " +
                    std::to_string(stop.first_line) + " on were not written");
  // Files whose lines of this run from first_line on could not be cut back are each told with
  // their cause, worded as in tell_cut_back.
  for (const FileEvent& left : stop.left_in) {
    const std::string why = left.kind == FileEvent::Kind::kCutBackInterrupted
                                ? "the run was interrupted while it waited for the file"
                            : left.error == ENOENT
                                ? "the file that bore this name was moved or removed during the run"
                                : "another run wrote after them";
    console_.complain("tavrin: " + name_of(left) + ": lines from table line " +
                      std::to_string(stop.first_line) + " on are left in this file; " + why);
  }
}

std::string inexact_resume_text(const std::string& name, uint64_t line) {
  return "tavrin: stopped in " + name + " at line " + std::to_string(line) +
         ": memory ran out while its selected lines were written, and the files may hold some "
         "from there on: no command can go on from there without writing lines twice";
}

std::string resume_text(const std::string& name, uint64_t line, bool checked) {
  if (line <= 1) {
    return "tavrin: stopped before " + name + "; to go on from there, run:";
  }
  // When checked is false, a note says the text before the start line will not be verified against
  // the stopped run's reading.
  return "tavrin: stopped in " + name + " at line " + std::to_string(line) +
         ": its selected lines from there on are not in the files; to go on from there" +
         (checked ? "" : " (the text before it is not checked)") + ", run:";
}
