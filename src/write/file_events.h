// The last stage of writing a batch: plain records of what went wrong, or must be known, handed
// back up: events to the command line, which words them, and appends to the aspect files, which
// remember what the run wrote where.
#pragma once

#include <cstdint>
#include <functional>

#include "select/aspect_ratio.h"
#include "write/aspect_file.h"
#include "write/line_batch.h"

/// Something writing a batch must tell about one aspect file.
struct FileEvent {
  enum class Kind {
    kCannotOpen,       ///< The name could not be opened or made; `lines` lost.
    kCannotWrite,      ///< A write failed with `error`; `lines` lost.
    kTableFile,        ///< The name leads to the table being read; `lines` not written to it.
    kPartialLineLeft,  ///< A failed write left a partial line another writer wrote after.
    kCannotClose,      ///< Closing failed with `error`: lines written before may be lost.
    kTailRemoved,      ///< A partial line left by a killed run, `bytes` long, was removed.
    kTakenBack,        ///< `lines` written from data that then failed its check were removed.
    kTakeBackBlocked,  ///< Lines written from such data are left: another run wrote after.
    kLockWait,         ///< The file is locked by another process, waited for a while now.
    kInterrupted,      ///< An interrupt ended a wait for the file: `lines` not written.
  };

  Kind kind = Kind::kCannotOpen;
  AspectRatio ratio;                 ///< The name the event is about.
  int error = 0;                     ///< errno, for kCannotOpen, kCannotWrite, kCannotClose.
  uint64_t lines = 0;                ///< The lines the event is about.
  uint64_t bytes = 0;                ///< For kTailRemoved, the bytes removed.
  uint32_t bin = LineBatch::kNoBin;  ///< The batch bin of the name, which orders events
                                     ///< by their files' first lines; none after a batch.
};

/// An append of lines from text not yet verified, which may have to be taken back.
struct AppendRecord {
  FileId id;           ///< The file appended to.
  AspectRatio ratio;   ///< The name it was reached by.
  uint64_t start = 0;  ///< Where those lines begin in the file.
  uint64_t end = 0;    ///< Where they end.
  uint64_t lines = 0;  ///< How many they are.
};

/// Receives an event as soon as it happens, from the thread it happens on: what a waiting run
/// must tell while it waits. Must be safe to call from any thread.
using NoticeSink = std::function<void(const FileEvent& event)>;
