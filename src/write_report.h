// The last stage of writing a batch: plain records of what could not be done, or was done and
// must be told, handed to the command line, which words them.
#pragma once

#include <cstdint>

#include "aspect_ratio.h"
#include "line_batch.h"

/// Something writing a batch must tell about one aspect file.
struct FileEvent {
  enum class Kind {
    kCannotOpen,       ///< The name could not be opened or made; `lines` lost.
    kCannotWrite,      ///< A write failed with `error`; `lines` lost.
    kTableFile,        ///< The name leads to the table being read; `lines` not written to it.
    kPartialLineLeft,  ///< A failed write left a partial line another writer wrote after.
    kCannotClose,      ///< Closing failed with `error`: lines written before may be lost.
  };

  Kind kind = Kind::kCannotOpen;
  AspectRatio ratio;   ///< The name the event is about.
  int error = 0;       ///< errno, for kCannotWrite and kCannotClose.
  uint64_t lines = 0;  ///< Lines this run meant for the file and did not write there.
  uint32_t queue = LineBatch::kNoQueue;  ///< The batch queue of the name, which orders events
                                         ///< by their files' first lines; none for kCannotClose.
};
