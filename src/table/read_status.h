// What a read of the table gave, one answer for the table source and the table reader alike.
#pragma once

/// What a read of the table gave.
enum class ReadStatus {
  kMore,         ///< Bytes came, or a chunk was filled: more may follow.
  kEnd,          ///< The table ended.
  kIdle,         ///< No byte came within the wait bound; the next read goes on from there. Only
                 ///< the source says it: the reader hands on what it holds instead.
  kInterrupted,  ///< An interrupt came (interrupts.h).
  kError,        ///< The table cannot be read on; the error says why.
};
