// What writing tells of the aspect files: plain records of what went wrong, or must be known,
// handed up to the command line, which words them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "table/aspect_ratio.h"
#include "write/line_batch.h"

/// Something writing must tell about one aspect file.
struct FileEvent {
  enum class Kind {
    kCannotOpen,          ///< The name could not be opened or made: `error`; `lines` lost.
    kCannotWrite,         ///< A write failed with `error`; `lines` lost.
    kTableFile,           ///< The name leads to the table being read; `lines` not written to it.
    kPartialLineLeft,     ///< A failed write left a partial line another writer wrote after.
    kCannotClose,         ///< Closing failed with `error`: lines written before may be lost.
    kPartialLineMoved,    ///< A partial last line of `bytes` was moved to the file's .partial.
    kPartialLineEnded,    ///< A partial last line of `bytes` could not be moved (`error`): a line
                          ///< feed was written after it.
    kCutBack,             ///< `lines` written from text that then failed its check were cut back;
                          ///< the file holds `bytes` now.
    kCutBackBlocked,      ///< Such `lines` are left: another writer wrote after them.
    kCutBackInterrupted,  ///< Such `lines` are left: an interrupt ended the wait for the file.
    kLockWait,            ///< The file is locked by another process, waited for a while now.
    kInterrupted,         ///< An interrupt ended a wait for the file: `lines` not written.
  };

  Kind kind = Kind::kCannotOpen;
  AspectRatio ratio;                 ///< The name the event is about.
  int error = 0;                     ///< errno, where the kind says.
  uint64_t lines = 0;                ///< The lines the event is about.
  uint64_t bytes = 0;                ///< For the partial lines, their bytes.
  uint32_t bin = LineBatch::kNoBin;  ///< The batch bin of the name, which orders the events of a
                                     ///< batch by their files' first lines; none outside one.
  std::string name{};                ///< The file's name when it is no longer the ratio's (moved
                                     ///< during the run); empty otherwise.
};

/// A failure that ends the writing: one of the aspect files' directory or file system, which no
/// later line can escape, or an interrupt that ended a wait for a file.
struct WriteStop {
  AspectRatio ratio;         ///< The name of the first line, in table order, not written.
  int error = 0;             ///< errno.
  bool opening = false;      ///< The name could not be opened or made; else a write failed.
  bool interrupted = false;  ///< An interrupt ended the wait for the file.
  size_t offset = SIZE_MAX;  ///< Where that line lies in the batch's buffer; SIZE_MAX for a
                             ///< long line.
  uint64_t first_line = 0;   ///< That line's number in the table: every line before it is written.
  uint64_t position = 0;     ///< Where it begins in the table's text.
  std::vector<FileEvent> left_in{};  ///< Files where lines from first_line on are left all the
                                     ///< same: another writer wrote after them.
};

/// Receives an event as soon as it happens, from the thread it happens on: what a waiting run
/// must tell while it waits. Must be safe to call from any thread.
using NoticeSink = std::function<void(const FileEvent& event)>;
