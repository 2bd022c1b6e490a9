// Cutting a compressed table into units that decode apart, one format at a time: zstd and lz4
// frames, whose blocks tell their sizes, bgzip's gzip members, whose headers tell theirs as a
// hint, bzip2's blocks, which start on a bit where a magic number stands, and the blocks of an
// xz file, whose indexes tell their sizes; blocks are made into streams of their own. The
// cutting reads the formats' framing; the libraries decode every unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compressed/formats.h"
#include "table/read_error.h"

/// One unit cut out of a compressed table, to be decoded apart from the others.
struct CutUnit {
  std::string input;          ///< Its compressed bytes: a whole stream of the format.
  size_t text_expected = 0;   ///< The text its format says it holds, to size the room for it;
                              ///< 0 when the format does not say.
  size_t decoder_memory = 0;  ///< The memory its decoder takes beside the room for its text (an
                              ///< xz block's dictionary), counted while it is in flight.
  uint32_t check = 0;         ///< Its check where a check of several units combines it (a bzip2
                              ///< block's CRC, combined into its stream's).
  bool stream_end = false;    ///< No text: the end of a bzip2 stream, whose CRC is `check`.
  uint64_t bit_count = 0;     ///< A bzip2 block's bits, which stand in `input` after the stream
                              ///< header's 32.
  ReadError error;            ///< Why it cannot be decoded, when cutting it found the data
                              ///< damaged; kind kNone otherwise.
};

/// Cuts one format's units out of the table's bytes, in order, and keeps the checks that span
/// units. It knows the format's framing only: who decodes the units, and where, is not its
/// concern.
class UnitCutter {
 public:
  /// What next() found.
  enum class Cut {
    kUnit,  ///< A unit, cut.
    kMore,  ///< More bytes are needed to cut the next.
    kEnd,   ///< The bytes ended where a unit did.
    kStop,  ///< Units can be cut no more: rest() is decoded as one stream.
  };

  /// What a unit that failed to decode for damage may yet be (a unit that failed for want of
  /// memory is never judged: memory is all it lacked).
  enum class Failure {
    kDamage,       ///< Damaged: the table cannot be read past it.
    kCutByChance,  ///< Maybe the first part of a unit cut in two where its magic number stood
                   ///< by chance: if the next unit failed too, join() them and decode them as one.
    kCutBySizeHint,  ///< Cut short or long by a size its header gave (bgzip's BC field), which
                     ///< its members may disagree with: the rest of the table is decoded in
                     ///< order, as one stream, from the unit's first byte.
  };

  virtual ~UnitCutter() = default;

  /// Takes the next raw bytes of the table.
  virtual void take(const unsigned char* data, size_t size) = 0;

  /// How many bytes taken are not yet cut into units.
  virtual size_t held() const = 0;

  /// Cuts the next unit out of the bytes taken; input_ended says that no more will come.
  virtual Cut next(bool input_ended, CutUnit* unit) = 0;

  /// After kStop: the bytes taken and not cut, which start where a unit would.
  virtual std::string rest() = 0;

  /// What a unit that failed to decode for damage, as `error` says, may yet be.
  virtual Failure judge_failure(const CutUnit& /*unit*/, const ReadError& /*error*/) const {
    return Failure::kDamage;
  }

  /// Joins a unit judged kCutByChance with the one cut after it, which failed too; false when
  /// the two cannot be one unit.
  virtual bool join(CutUnit* /*first*/, const CutUnit& /*next*/) { return false; }

  /// Told each unit whose text was all handed out, stream ends included, in table order; false,
  /// with the error, when a check that spans units fails there (a bzip2 stream's CRC, which
  /// combines those of its blocks, at the stream's end).
  virtual bool handed_out(const CutUnit& /*unit*/, ReadError* /*error*/) { return true; }
};

/// The cutter for a format, or nothing for a format whose units are not cut.
std::unique_ptr<UnitCutter> make_unit_cutter(Compression compression);

/// Reads up to `size` bytes of a file from byte `at` into `to`: the count read, 0 at its end,
/// or -1 when the read failed.
using ReadAt = std::function<int64_t(uint64_t at, unsigned char* to, size_t size)>;

/// The cutter of an xz file's blocks, planned from the indexes of its streams, which liblzma
/// reads from the file's end (read_at, `file_size` bytes): each block is cut with the sizes its
/// stream's index gives it, whether or not its header tells them, and made into a stream of its
/// own; the bytes between blocks must be those the plan made of the indexes. Nothing when the
/// file is not all xz streams whose indexes can be read, a block is too large to be a unit, or
/// every block's header tells its sizes (as xz writes them with threads): liblzma's own threads
/// then decode it as a stream.
std::unique_ptr<UnitCutter> make_xz_block_cutter(uint64_t file_size, const ReadAt& read_at);

/// The compressed bytes a unit may take at most: a larger one is decoded as part of a stream.
constexpr size_t kMostUnitInput = size_t{8} << 20;

/// Room for a unit's text. A unit with more has the rest decoded as it is handed out, on the
/// thread that hands it out, after what the room held.
constexpr size_t kUnitRoom = size_t{8} << 20;

/// The bytes a cutter is given until they hold kMostHeld, more than the largest unit; the last
/// bytes given may take it past that by one read of the table.
constexpr size_t kMostHeld = kMostUnitInput + (size_t{4} << 20);
