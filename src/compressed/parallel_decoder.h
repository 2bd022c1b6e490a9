// Decoding a compressed table on several cores at once, where its format cuts it into units
// that decode apart: zstd and lz4 frames, bgzip's gzip members, bzip2's blocks. Units are cut
// from the table's bytes in order, decoded as tasks of the work pool into rooms of their own, as
// many at once as the memory allowed a core holds, and handed out in order: a unit's text is
// handed out only once its check passed, lent in its room where the caller takes it so. A unit
// whose text outgrows its room (8 MiB) has the rest decoded as it is handed out, checked at its end
// like a stream's. Where units can be cut no more (a frame of unknown or great size, bytes that
// start no unit), the rest of the table is decoded as one stream, by the format's own decoder; so
// it is from a unit that failed where the size that cut it was only a hint (bgzip's), which its
// member may disagree with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/work_pool.h"
#include "compressed/decoders.h"
#include "compressed/formats.h"
#include "compressed/unit_cutters.h"
#include "table/read_error.h"

/// A decoder that decodes units on the pool, as described above. The cutter knows the format's
/// framing and the checks that span units; this class knows the threads, the rooms and the order.
class ParallelDecoder final : public Decoder {
 public:
  /// Decodes with the cutter's units decoded on the pool, as many at once as suits `cores`.
  ParallelDecoder(Compression compression, std::unique_ptr<UnitCutter> cutter, WorkPool& pool,
                  size_t cores);
  ~ParallelDecoder() override;
  ParallelDecoder(const ParallelDecoder&) = delete;
  ParallelDecoder& operator=(const ParallelDecoder&) = delete;

  DecodeStatus decode(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                      size_t out_size, size_t* produced, ReadError* error) override;

  /// Lends a unit decoded whole, not a byte of it handed out yet, in its room, which the unit
  /// next decoded into it waits for until the borrower lets it go.
  DecodeStatus decode_lending(const unsigned char** in, size_t* in_size, bool input_ended,
                              char* out, size_t out_size, size_t* produced, LentText* lent,
                              ReadError* error) override;

  std::string take_unread() override;

  /// The bytes taken past the end of the units handed out whole, less, within the unit being
  /// handed out, the share of its input that the share of its text handed out stands for.
  uint64_t input_held() const override;

  /// The bound of memory_in_flight() for a table decoded on `cores`.
  static size_t memory_bound(size_t cores);

  /// Units being decoded or decoded and not yet handed out.
  size_t units_in_flight() const;

  /// The bytes of the units in flight (their input and rooms) and of the rooms lent that a
  /// borrower still held when last looked at: within the bound set for the cores at
  /// construction, but for the one unit that may always be in flight, whatever the borrowers
  /// hold, so that a borrower holding every room it was lent still gets the next unit.
  size_t memory_in_flight() const { return memory_in_flight_ + memory_lent_; }

 private:
  // A unit cut and not yet handed out, with what its decoding made of it.
  struct Unit {
    // What the decoding of a unit came to.
    enum class State {
      kWaiting,  // not decoded yet
      kDecoded,  // all of its text is in `text`, its checks passed
      kPartial,  // its text filled `text`; `stream` decodes the rest as it is handed out
      kFailed,   // it cannot be decoded: `error` says why
    };

    CutUnit cut;
    bool posted = false;            // in flight: its task posted, its memory counted
    size_t memory = 0;              // counted in flight: its input and its room
    std::shared_ptr<char[]> bytes;  // its room, given before it is decoded, with a head before
                                    // and padding after
    char* text = nullptr;           // in `bytes`: where its text goes
    size_t room = 0;                // the bytes `text` holds at most
    size_t room_made = 0;           // and the room `bytes` was made for, which may be larger
    bool fresh_room = false;        // `text` not yet mapped in: its pages are touched first
    size_t text_size = 0;           // the bytes of text decoded into it
    State state = State::kWaiting;
    ReadError error;        // why it failed
    bool absorbed = false;  // joined to the unit before it: passed over
    WorkPool::JobId job = WorkPool::kNoJob;
    WorkPool::Task task;              // the job's task; lives as long as the unit
    size_t handed_out = 0;            // bytes of its text handed out
    size_t input_used = 0;            // bytes of the input that `stream` has taken
    std::unique_ptr<Decoder> stream;  // the decoder of a unit decoded in part
    uint64_t input_start = 0;         // where its bytes begin among those taken
    uint64_t input_end = 0;           // and end
  };

  // Decodes a unit's input into its room, on any thread: all of it (kDecoded), or as much as the
  // room holds (kPartial), or until it fails (kFailed).
  static void decode_unit(Compression compression, Unit* unit);

  // Whether the unit failed for want of memory, on whichever core decoded it.
  static bool lacked_memory(const Unit& unit);

  // The room a unit's text is given, from what its format says it holds.
  static size_t room_for_text(const CutUnit& cut);

  bool room_for_units() const;
  void look_at_lent_rooms();
  void keep_spare(std::shared_ptr<char[]> memory, size_t size);
  bool fits(const Unit& unit) const;
  void cut_units(bool input_ended);
  void post(Unit& unit);
  DecodeStatus decode_units(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                            size_t out_size, size_t* produced, LentText* lent, ReadError* error);
  DecodeStatus hand_out(Unit& unit, char* out, size_t out_size, size_t* produced, LentText* lent,
                        ReadError* error);
  void retry_joined(Unit& front);
  void forget_front();
  // Units cut by sizes that proved wrong: the rest of the table, from the front unit's first
  // byte, is to be decoded in order, as one stream.
  void decode_rest_in_order();
  DecodeStatus decode_rest(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                           size_t out_size, size_t* produced, ReadError* error);

  Compression compression_;
  std::unique_ptr<UnitCutter> cutter_;
  WorkPool& pool_;
  size_t most_units_;            // in flight at once
  size_t most_memory_;           // bytes in flight and lent, past which no unit is added
  size_t memory_in_flight_ = 0;  // of the units in flight
  size_t memory_lent_ = 0;       // of the rooms in lent_rooms_
  std::deque<Unit> units_;  // cut and not yet handed out, in table order; only ever added at the
                            // back and taken from the front, so that tasks' pointers hold
  bool input_ended_ = false;
  bool cut_to_end_ = false;                // the bytes ended where a unit did
  bool stopped_ = false;                   // units can be cut no more
  bool cut_any_ = false;                   // a unit was cut: the rest starts after one
  std::unique_ptr<Decoder> rest_decoder_;  // for the rest of the table, once stopped and drained
  std::string rest_;                       // the bytes to give it first
  size_t rest_given_ = 0;
  uint64_t text_to_pass_over_ = 0;  // text the rest decoder makes again, handed out before
  uint64_t taken_ = 0;              // bytes taken from the table
  uint64_t cut_to_ = 0;             // of those, the bytes cut into units
  uint64_t handed_to_ = 0;          // of those, the bytes of units whose text is all out
  struct Room {
    std::shared_ptr<char[]> memory;
    size_t size = 0;
  };
  std::vector<Room> lent_rooms_;   // rooms of units handed out that a borrower still held
  std::vector<Room> spare_rooms_;  // rooms of units handed out that no borrower holds, for the
                                   // next
  std::vector<std::string> spare_inputs_;        // inputs of units handed out, emptied
  std::vector<WorkPool::JobId> jobs_in_flight_;  // room for them all, for the destructor, which
                                                 // must not allocate
};
