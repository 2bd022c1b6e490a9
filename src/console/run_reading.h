// How far a run has come, as the progress line, a status line and the summary word it: what the
// run's meter reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// A reading of the meter, for the progress line, a status and the summary.
struct RunReading {
  uint64_t bytes_read = 0;       ///< Bytes read from the tables' descriptors.
  uint64_t bytes_handed_on = 0;  ///< Of those, the bytes whose text the filter was handed: a
                                 ///< compressed table's are read far ahead of its text.
  uint64_t bytes_total = 0;      ///< Bytes the tables have, 0 when not known (a pipe).
  int percent = -1;         ///< bytes_handed_on in whole percent of bytes_total, at most 99 until
                            ///< every table was read to its end; -1 when the total is not known.
  uint64_t lines_read = 0;  ///< Lines read, selected or not.
  uint64_t lines_selected = 0;  ///< Lines selected.
  uint64_t files = 0;           ///< Aspect files that received lines, or ratios counted.
  uint64_t new_files = 0;       ///< Of those files, the ones the run made.
  bool census = false;          ///< Lines were counted by ratio, not written.
  double seconds = 0;           ///< Since the run began.
  double rate = 0;     ///< Bytes handed on a second over the last few seconds; 0 when not known.
  double waiting = 0;  ///< Seconds a silent table has kept the reader waiting, once past a
                       ///< second; 0 while no read waits (a busy decoder, a regular file).
  int signal = 0;      ///< The signal that interrupted the run, 0 when none did.
  std::string table;   ///< The table being read, as the texts name it; empty at the end.
  size_t table_number = 0;  ///< Its number among the run's tables, from 1.
  size_t tables = 0;        ///< The run's tables.
};
