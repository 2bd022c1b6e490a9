// Cutting a compressed table into units that decode apart, one format at a time: zstd and lz4
// frames, whose blocks tell their sizes, bgzip's gzip members, which tell theirs, and bzip2's
// blocks, which start on a bit where a magic number stands and are made into streams of their
// own. The cutting reads the formats' framing; the libraries decode every unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/work_pool.h"
#include "compressed/decoders.h"
#include "compressed/formats.h"
#include "read/read_error.h"

/// One unit of a compressed table, with what its decoding made of it.
struct Unit {
  /// What the decoding of a unit came to.
  enum class State {
    kWaiting,  ///< Not decoded yet.
    kDecoded,  ///< All of its text is in `text`, its checks passed.
    kPartial,  ///< Its text filled `text`; `stream` decodes the rest as it is handed out.
    kFailed,   ///< It cannot be decoded: `error` says why.
  };

  std::string input;             ///< Its compressed bytes: a whole stream of the format.
  std::unique_ptr<char[]> text;  ///< Room for its text, given before it is decoded.
  size_t room = 0;               ///< The bytes `text` holds at most.
  size_t text_expected = 0;      ///< The text its format says it holds, to size its room;
                                 ///< 0 when the format does not say.
  size_t text_size = 0;          ///< The bytes of text decoded into it.
  State state = State::kWaiting;
  ReadError error;          ///< Why it failed.
  uint32_t check = 0;       ///< A bzip2 block's CRC, which the stream's CRC combines.
  bool stream_end = false;  ///< No text: the end of a bzip2 stream, whose CRC is `check`.
  bool absorbed = false;    ///< Joined to the unit before it: passed over.
  uint64_t bit_count = 0;   ///< A bzip2 block's bits, which stand in `input` after the
                            ///< stream header's 32.
  WorkPool::JobId job = WorkPool::kNoJob;
  WorkPool::Task decode;            ///< The job's task; lives as long as the unit.
  size_t handed_out = 0;            ///< Bytes of `text` handed out.
  size_t input_used = 0;            ///< Bytes of `input` that `stream` has taken.
  std::unique_ptr<Decoder> stream;  ///< The decoder of a unit decoded in part.
};

/// Cuts one format's units out of the table's bytes, in order.
class UnitCutter {
 public:
  /// What next() found.
  enum class Cut {
    kUnit,  ///< A unit, cut.
    kMore,  ///< More bytes are needed to cut the next.
    kEnd,   ///< The bytes ended where a unit did.
    kStop,  ///< Units can be cut no more: rest() is decoded as one stream.
  };

  virtual ~UnitCutter() = default;

  /// Takes the next raw bytes of the table.
  virtual void take(const unsigned char* data, size_t size) = 0;

  /// How many bytes taken are not yet cut into units.
  virtual size_t held() const = 0;

  /// Cuts the next unit out of the bytes taken; input_ended says that no more will come.
  virtual Cut next(bool input_ended, Unit* unit) = 0;

  /// After kStop: the bytes taken and not cut, which start where a unit would.
  virtual std::string rest() = 0;

  /// Joins a unit that failed to decode with the one cut after it, for a format whose units'
  /// starts may be found where they are not (a bzip2 block's magic number within another's
  /// bits); false when the format has no such units.
  virtual bool join(Unit* /*first*/, const Unit& /*next*/) { return false; }
};

/// The cutter for a format, or nothing for a format whose units are not cut.
std::unique_ptr<UnitCutter> make_unit_cutter(Compression compression);

/// The compressed bytes a unit may take at most: a larger one is decoded as part of a stream.
constexpr size_t kMostUnitInput = size_t{8} << 20;
