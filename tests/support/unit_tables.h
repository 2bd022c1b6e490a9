// Compressed tables of several units in each format whose units decode apart, made by the
// formats' own tools where they are installed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "compressed/formats.h"

/// One gzip member as bgzip writes it: gzip's own member, its header given the compressed size in
/// a 'BC' field; nothing when gzip is missing.
std::optional<std::string> bgzf_member(const std::string& text);

/// A table in units of one format, and the text of each unit.
struct UnitTable {
  Compression compression = Compression::kNone;
  std::string name;
  std::string bytes;
  std::vector<std::string> texts;  ///< One per unit, in order; bzip2's blocks' texts are known
                                   ///< only in sum, and are one.
  std::vector<size_t> starts;      ///< Where each unit's bytes start, when texts are per unit.
};

/// The texts, one unit each, as zstd frames and lz4 frames, and, all in one, as the blocks
/// bzip2 -1 cuts (one for each 100 kB of text); bgzf_texts, each under 64 KiB compressed, as
/// bgzip members: a table for each tool installed.
std::vector<UnitTable> unit_tables_of(const std::vector<std::string>& texts,
                                      const std::vector<std::string>& bgzf_texts);

/// Tables of `units` units of `lines_each` whole lines in each format (bgzip's of at most 2000).
std::vector<UnitTable> unit_tables(int units, int lines_each);

/// The texts one after another.
std::string joined(const std::vector<std::string>& texts);
