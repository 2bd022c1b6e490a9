// Compressed tables of several units in each format whose units decode apart, made by the
// formats' own tools where they are installed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compressed/formats.h"
#include "compressed/unit_cutters.h"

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

/// A block of an xz file, as `xz --list` tells it.
struct XzBlock {
  size_t start = 0;     ///< Where its bytes start in the file.
  size_t text_end = 0;  ///< Where its text ends in the file's.
};

/// The blocks of an xz file; nothing when xz cannot tell them.
std::optional<std::vector<XzBlock>> xz_blocks(const std::string& bytes);

/// The texts, one unit each, as zstd frames, lz4 frames and the blocks of one xz stream, and,
/// all in one, as the blocks bzip2 -1 cuts (one for each 100 kB of text); bgzf_texts, each under
/// 64 KiB compressed, as bgzip members: a table for each tool installed.
std::vector<UnitTable> unit_tables_of(const std::vector<std::string>& texts,
                                      const std::vector<std::string>& bgzf_texts);

/// Tables of `units` units of `lines_each` whole lines in each format (bgzip's of at most 2000).
std::vector<UnitTable> unit_tables(int units, int lines_each);

/// The cutter of the format for a table of these bytes: an xz table's is planned from them.
std::unique_ptr<UnitCutter> cutter_for(Compression compression, const std::string& bytes);

/// The texts one after another.
std::string joined(const std::vector<std::string>& texts);
