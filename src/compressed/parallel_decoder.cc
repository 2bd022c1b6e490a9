#include "compressed/parallel_decoder.h"

#include "base/prefault.h"
#include "table/line_fields.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace {

// Bytes before a room's text, where a borrower of the text puts the start of the line it
// carries from the text before: the line is moved, the room's text never. A longer line is
// handed on through the borrower's own memory.
constexpr size_t kRoomHead = size_t{16} << 10;

// The memory of a room for `room` bytes of text: its head, the text and the scan's padding.
size_t room_memory(size_t room) {
  return kRoomHead + room + kScanPadding;
}

// Memory of the units in flight (their input and the room for their text) and of the rooms lent
// that the reader's chunks still hold, at most, per core the table is decoded on, and in all: a
// unit cut waits until it fits. On two cores, one of the largest units pzstd writes by default
// (8 MiB of text from 4 MiB or so) is lent while the next two are decoded, once the chunks let go
// of the room lent before; bzip2's blocks, of 900 kB of text, are a dozen a core. Less leaves a
// core idle while the other hands out its unit; more only holds more rooms (bench/budgets.sh
// measures each budget; it builds with TAVRIN_UNIT_MIB_PER_CORE set).
#ifndef TAVRIN_UNIT_MIB_PER_CORE
#define TAVRIN_UNIT_MIB_PER_CORE 16
#endif
constexpr size_t kMemoryPerCore = size_t{TAVRIN_UNIT_MIB_PER_CORE} << 20;
constexpr size_t kMostMemory = size_t{128} << 20;

// Units in flight at most, per core: small ones, such as bgzip's members of 64 KiB of text,
// are many to a core, so that each thread has work while the others hand theirs out.
constexpr size_t kUnitsPerCore = 16;

// A unit's status once its decoder stopped with `status`: kNeedInput or kTrailingGarbage mean
// the unit, a whole stream of the format, is not one.
DecodeStatus unit_status(DecodeStatus status, ReadError* error) {
  if (status == DecodeStatus::kNeedInput || status == DecodeStatus::kTrailingGarbage) {
    *error = ReadError::cut_short();
    return DecodeStatus::kError;
  }
  return status;
}

}  // namespace

bool ParallelDecoder::lacked_memory(const Unit& unit) {
  return unit.state == Unit::State::kFailed && unit.error.kind == ReadError::Kind::kOutOfMemory;
}

void ParallelDecoder::decode_unit(Compression compression, Unit* unit) {
  if (unit->fresh_room) {
    prefault_pages(unit->bytes.get(), room_memory(unit->room));
    unit->fresh_room = false;
  }
  const std::string& input = unit->cut.input;
  if (!unit->stream && unit->input_used == 0) {
    size_t produced = 0;
    const std::optional<DecodeStatus> at_once =
        decode_at_once(compression, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size(), unit->text, unit->room, &produced, &unit->error);
    if (at_once) {
      unit->text_size = produced;
      unit->state = *at_once == DecodeStatus::kEnd ? Unit::State::kDecoded : Unit::State::kFailed;
      return;
    }
  }
  if (!unit->stream) {
    unit->stream = make_decoder(compression);
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data()) + unit->input_used;
  size_t in_size = input.size() - unit->input_used;
  while (unit->text_size < unit->room) {
    size_t produced = 0;
    const DecodeStatus status =
        unit_status(unit->stream->decode(&in, &in_size, true, unit->text + unit->text_size,
                                         unit->room - unit->text_size, &produced, &unit->error),
                    &unit->error);
    unit->text_size += produced;
    unit->input_used = input.size() - in_size;
    if (status == DecodeStatus::kEnd) {
      unit->state = Unit::State::kDecoded;
      unit->stream.reset();
      return;
    }
    if (status == DecodeStatus::kError) {
      unit->state = Unit::State::kFailed;
      unit->stream.reset();
      return;
    }
  }
  unit->state = Unit::State::kPartial;
}

ParallelDecoder::ParallelDecoder(Compression compression, std::unique_ptr<UnitCutter> cutter,
                                 WorkPool& pool, size_t cores)
    : compression_(compression),
      cutter_(std::move(cutter)),
      pool_(pool),
      most_units_(std::max<size_t>(cores, 1) * kUnitsPerCore),
      most_memory_(memory_bound(cores)) {
  jobs_in_flight_.reserve(most_units_);
}

size_t ParallelDecoder::memory_bound(size_t cores) {
  return std::min(std::max<size_t>(cores, 1) * kMemoryPerCore, kMostMemory);
}

size_t ParallelDecoder::units_in_flight() const {
  return static_cast<size_t>(
      std::count_if(units_.begin(), units_.end(), [](const Unit& unit) { return unit.posted; }));
}

bool ParallelDecoder::room_for_units() const {
  return units_.size() < most_units_ && (units_.empty() || units_.back().posted);
}

size_t ParallelDecoder::room_for_text(const CutUnit& cut) {
  if (cut.error.failed() || cut.stream_end) {
    return 0;
  }
  // The room its format says its text needs, or the most; rooms of like units fit one another.
  constexpr size_t kRoomStep = size_t{64} << 10;
  const size_t expected = cut.text_expected > 0 ? cut.text_expected : kUnitRoom;
  return std::min((expected + kRoomStep - 1) / kRoomStep * kRoomStep, kUnitRoom);
}

bool ParallelDecoder::fits(const Unit& unit) const {
  // The rooms borrowers hold count, so that units decoded ahead and lent rooms not let go stay
  // within the bound together; but with no unit in flight one goes in flight whatever they hold,
  // or a borrower that holds its rooms until it has the next unit would wait for ever.
  return memory_in_flight_ == 0 || memory_in_flight_ + memory_lent_ + unit.cut.input.size() +
                                           unit.cut.decoder_memory +
                                           room_memory(room_for_text(unit.cut)) <=
                                       most_memory_;
}

void ParallelDecoder::keep_spare(std::shared_ptr<char[]> memory, size_t size) {
  spare_rooms_.push_back(Room{std::move(memory), size});
  if (spare_rooms_.size() > most_units_) {
    // No more are kept than units may be in flight: the smallest goes.
    spare_rooms_.erase(
        std::min_element(spare_rooms_.begin(), spare_rooms_.end(),
                         [](const Room& a, const Room& b) { return a.size < b.size; }));
  }
}

void ParallelDecoder::look_at_lent_rooms() {
  // Borrowers let rooms go on this thread (the reader's), between two calls: a room no borrower
  // holds is spare from then on, and counts no more.
  const auto let_go = std::partition(lent_rooms_.begin(), lent_rooms_.end(),
                                     [](const Room& room) { return room.memory.use_count() > 1; });
  for (auto room = let_go; room != lent_rooms_.end(); ++room) {
    memory_lent_ -= room_memory(room->size);
    keep_spare(std::move(room->memory), room->size);
  }
  lent_rooms_.erase(let_go, lent_rooms_.end());
}

ParallelDecoder::~ParallelDecoder() {
  // The tasks decode into the units: none may outlive them. Those not begun are given up, not
  // run: a reading that ends early (an interrupt, a stop) would otherwise wait for every unit
  // decoded ahead, seconds of bzip2's blocks.
  for (const Unit& unit : units_) {
    if (unit.job != WorkPool::kNoJob) {
      jobs_in_flight_.push_back(unit.job);  // within the room reserved: no unit more is posted
    }
  }
  pool_.abandon(jobs_in_flight_);
  release_kept_decoder_memory();
}

void ParallelDecoder::post(Unit& unit) {
  const size_t room = room_for_text(unit.cut);
  unit.posted = true;
  unit.memory = unit.cut.input.size() + unit.cut.decoder_memory + room_memory(room);
  memory_in_flight_ += unit.memory;
  if (unit.cut.error.failed()) {
    unit.state = Unit::State::kFailed;  // cutting it found it damaged
    unit.error = unit.cut.error;
    return;
  }
  if (unit.cut.stream_end) {
    unit.state = Unit::State::kDecoded;  // no text: only a check, made as it is handed out
    return;
  }
  // A room given back by a unit handed out, when one is large enough, so that its pages are
  // touched once.
  const auto spare = std::find_if(spare_rooms_.begin(), spare_rooms_.end(),
                                  [room](const Room& kept) { return kept.size >= room; });
  if (spare == spare_rooms_.end()) {
    unit.bytes = std::make_shared_for_overwrite<char[]>(room_memory(room));
    // Mapped in at once, in huge pages where the system gives them: a room is filled whole, and
    // a fault a page would cost much more than its decoding.
    advise_huge_pages(unit.bytes.get(), room_memory(room));
    unit.fresh_room = true;
    unit.room_made = room;
  } else {
    unit.bytes = std::move(spare->memory);
    unit.room_made = spare->size;
    spare_rooms_.erase(spare);
    // A spare may be larger than the room asked for: all of it is counted.
    unit.memory += unit.room_made - room;
    memory_in_flight_ += unit.room_made - room;
  }
  unit.text = unit.bytes.get() + kRoomHead;
  unit.room = room;            // the room of a spare may be larger: only this much is used
  Unit* const target = &unit;  // a deque keeps its elements in place as it grows at the back
  const Compression compression = compression_;
  unit.task = [target, compression](size_t /*task*/) { decode_unit(compression, target); };
  unit.job = pool_.post(1, unit.task, JobOrder::kOldestFirst);
}

void ParallelDecoder::cut_units(bool input_ended) {
  for (;;) {
    // A unit cut goes in flight once it fits beside those in flight.
    if (!units_.empty() && !units_.back().posted) {
      if (!fits(units_.back())) {
        return;
      }
      post(units_.back());
    }
    if (stopped_ || cut_to_end_ || units_.size() >= most_units_) {
      return;
    }
    Unit unit;
    if (!spare_inputs_.empty()) {
      unit.cut.input = std::move(spare_inputs_.back());  // its capacity, without its bytes
      spare_inputs_.pop_back();
    }
    const UnitCutter::Cut cut = cutter_->next(input_ended, &unit.cut);
    if (cut == UnitCutter::Cut::kUnit) {
      cut_any_ = true;
      unit.input_start = cut_to_;
      cut_to_ = std::max(cut_to_, taken_ - cutter_->held());
      unit.input_end = cut_to_;
      units_.push_back(std::move(unit));
      continue;
    }
    unit.cut.input.clear();
    spare_inputs_.push_back(std::move(unit.cut.input));  // its pages stay for the next unit
    cut_to_end_ = cut == UnitCutter::Cut::kEnd;
    stopped_ = cut == UnitCutter::Cut::kStop;
    return;
  }
}

void ParallelDecoder::forget_front() {
  // Its room and its input's capacity serve the next units: their pages stay mapped.
  Unit& unit = units_.front();
  memory_in_flight_ -= unit.memory;
  if (unit.bytes && unit.bytes.use_count() > 1) {
    // Lent and still held: it counts against the bound until it is let go.
    memory_lent_ += room_memory(unit.room_made);
    lent_rooms_.push_back(Room{std::move(unit.bytes), unit.room_made});
  } else if (unit.bytes) {
    keep_spare(std::move(unit.bytes), unit.room_made);
  }
  unit.cut.input.clear();
  spare_inputs_.push_back(std::move(unit.cut.input));
  units_.pop_front();
}

void ParallelDecoder::retry_joined(Unit& front) {
  // The units after it may begin where a magic number stood by chance in its bits: such a unit
  // fails too, and joined, they may be the one unit they really are.
  for (size_t next_at = 1; front.state == Unit::State::kFailed && next_at < units_.size();
       ++next_at) {
    Unit& next = units_[next_at];
    if (next.job != WorkPool::kNoJob) {
      pool_.finish(next.job, true);
      next.job = WorkPool::kNoJob;
    }
    if (lacked_memory(next)) {
      front.error = next.error;  // whether the two are one unit cannot be told without it
      return;
    }
    const size_t input_before = front.cut.input.size();
    if (next.state != Unit::State::kFailed || !cutter_->join(&front.cut, next.cut)) {
      return;
    }
    front.memory += front.cut.input.size() - input_before;
    memory_in_flight_ += front.cut.input.size() - input_before;
    // Left in its place, which the other units' tasks may point to, and passed over there.
    next.absorbed = true;
    front.input_end = next.input_end;
    front.text_size = 0;
    front.input_used = 0;
    front.stream.reset();
    front.error = ReadError{};
    front.state = Unit::State::kWaiting;
    decode_unit(compression_, &front);
  }
}

DecodeStatus ParallelDecoder::hand_out(Unit& unit, char* out, size_t out_size, size_t* produced,
                                       LentText* lent, ReadError* error) {
  if (lent != nullptr && unit.handed_out == 0 && unit.state == Unit::State::kDecoded &&
      unit.text_size > 0) {
    std::memset(unit.text + unit.text_size, 0, kScanPadding);
    *lent = LentText{unit.text, unit.text_size, kRoomHead, unit.bytes};
    unit.handed_out = unit.text_size;
  } else if (unit.handed_out < unit.text_size) {
    *produced = std::min(out_size, unit.text_size - unit.handed_out);
    std::memcpy(out, unit.text + unit.handed_out, *produced);
    unit.handed_out += *produced;
    if (unit.handed_out < unit.text_size || unit.state == Unit::State::kPartial) {
      return DecodeStatus::kProgress;
    }
  } else if (unit.state == Unit::State::kPartial) {
    // The rest of a unit larger than its room, decoded as it goes out: its checks pass at its end.
    const std::string& input = unit.cut.input;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data()) + unit.input_used;
    size_t in_size = input.size() - unit.input_used;
    ReadError failure;
    const DecodeStatus status = unit_status(
        unit.stream->decode(&in, &in_size, true, out, out_size, produced, &failure), &failure);
    unit.input_used = input.size() - in_size;
    unit.handed_out += *produced;
    if (status == DecodeStatus::kError) {
      // Told, or decoded again, as any unit that failed, once what came before it is out.
      unit.state = Unit::State::kFailed;
      unit.error = failure;
      unit.stream.reset();
      return DecodeStatus::kProgress;
    }
    if (status != DecodeStatus::kEnd) {
      return DecodeStatus::kProgress;
    }
  }
  const bool checks_hold = cutter_->handed_out(unit.cut, error);
  handed_to_ = unit.input_end;
  forget_front();
  return checks_hold ? DecodeStatus::kUnitEnd : DecodeStatus::kError;  // its last byte is out
}

void ParallelDecoder::decode_rest_in_order() {
  std::string rest;
  for (Unit& unit : units_) {
    if (unit.job != WorkPool::kNoJob) {
      pool_.finish(unit.job, true);  // its task points into it
      unit.job = WorkPool::kNoJob;
    }
    rest += unit.cut.input;  // the table's own bytes, for a format whose units are cut as they are
  }
  rest += cutter_->rest();
  text_to_pass_over_ = units_.front().handed_out;
  handed_to_ = units_.front().input_start;
  while (!units_.empty()) {
    forget_front();
  }
  stopped_ = true;
  rest_ = std::move(rest);
  rest_given_ = 0;
  rest_decoder_ = make_decoder(compression_);
}

DecodeStatus ParallelDecoder::decode_rest(const unsigned char** in, size_t* in_size,
                                          bool input_ended, char* out, size_t out_size,
                                          size_t* produced, ReadError* error) {
  const size_t offered = *in_size;
  DecodeStatus status = DecodeStatus::kProgress;
  for (;;) {
    if (rest_given_ == rest_.size()) {
      status = rest_decoder_->decode(in, in_size, input_ended, out, out_size, produced, error);
      break;
    }
    // First the bytes the cutter held. The table's are put after them only once the decoder
    // needs more than they hold: were they put there at each call, a table whose text is much
    // larger than its bytes would pile up in memory faster than it is decoded.
    const auto* held = reinterpret_cast<const unsigned char*>(rest_.data()) + rest_given_;
    size_t left = rest_.size() - rest_given_;
    status = rest_decoder_->decode(&held, &left, input_ended && *in_size == 0, out, out_size,
                                   produced, error);
    rest_given_ = rest_.size() - left;
    if (rest_given_ == rest_.size()) {
      rest_ = std::string();
      rest_given_ = 0;
    }
    if (status != DecodeStatus::kNeedInput || *produced > 0 || *in_size == 0) {
      break;
    }
    if (!rest_.empty()) {
      rest_.append(reinterpret_cast<const char*>(*in), *in_size);
      *in += *in_size;
      *in_size = 0;
    }
  }
  if (text_to_pass_over_ > 0) {
    // Decoding again from a unit's first byte: what of its text was handed out goes no more.
    const size_t passed = static_cast<size_t>(std::min<uint64_t>(*produced, text_to_pass_over_));
    std::memmove(out, out + passed, *produced - passed);
    *produced -= passed;
    text_to_pass_over_ -= passed;
  }
  taken_ += offered - *in_size;
  return status;
}

uint64_t ParallelDecoder::input_held() const {
  if (rest_decoder_) {
    // The bytes kept for the rest decoder: it holds none, as no decoder that decodes as it goes.
    return rest_.size() - rest_given_;
  }
  uint64_t reached = handed_to_;
  if (!units_.empty()) {
    // Its text is all decoded (its task done) once some of it is out: its input is counted in
    // proportion, never past its end.
    const Unit& front = units_.front();
    if (front.handed_out > 0 && front.state == Unit::State::kDecoded && front.text_size > 0) {
      reached = front.input_start + (front.input_end - front.input_start) *
                                        std::min(front.handed_out, front.text_size) /
                                        front.text_size;
    }
  }
  return taken_ - std::min(taken_, reached);
}

std::string ParallelDecoder::take_unread() {
  std::string unread = rest_.substr(rest_given_);
  rest_ = std::string();
  rest_given_ = 0;
  return unread;
}

DecodeStatus ParallelDecoder::decode(const unsigned char** in, size_t* in_size, bool input_ended,
                                     char* out, size_t out_size, size_t* produced,
                                     ReadError* error) {
  return decode_units(in, in_size, input_ended, out, out_size, produced, nullptr, error);
}

DecodeStatus ParallelDecoder::decode_lending(const unsigned char** in, size_t* in_size,
                                             bool input_ended, char* out, size_t out_size,
                                             size_t* produced, LentText* lent, ReadError* error) {
  *lent = LentText{};
  return decode_units(in, in_size, input_ended, out, out_size, produced, lent, error);
}

DecodeStatus ParallelDecoder::decode_units(const unsigned char** in, size_t* in_size,
                                           bool input_ended, char* out, size_t out_size,
                                           size_t* produced, LentText* lent, ReadError* error) {
  *produced = 0;
  look_at_lent_rooms();
  if (rest_decoder_) {
    return decode_rest(in, in_size, input_ended, out, out_size, produced, error);
  }
  // Bytes are taken while units may be cut from them; with as many in flight as may be, the
  // table waits in its source.
  if (!stopped_ && room_for_units() && cutter_->held() < kMostHeld) {
    cutter_->take(*in, *in_size);
    taken_ += *in_size;
    *in += *in_size;
    *in_size = 0;
  }
  input_ended_ = input_ended && *in_size == 0;
  cut_units(input_ended_);

  for (;;) {
    if (units_.empty()) {
      if (stopped_) {
        handed_to_ = cut_to_;
        rest_ = cutter_->rest();
        rest_given_ = 0;
        rest_decoder_ = make_decoder(compression_, cut_any_);
        return decode_rest(in, in_size, input_ended, out, out_size, produced, error);
      }
      if (cut_to_end_) {
        // What followed the last unit (an index, padding, skippable frames) was read through.
        handed_to_ = taken_ - cutter_->held();
        return DecodeStatus::kEnd;
      }
      return DecodeStatus::kNeedInput;
    }
    Unit& front = units_.front();
    if (!front.posted) {
      post(front);  // alone in flight now: it fits
    }
    if (front.absorbed) {
      forget_front();
      continue;
    }
    if (front.job != WorkPool::kNoJob) {
      // While more units may be cut from bytes still to come, they are: the cores decode them
      // while this one waits.
      if (!pool_.done(front.job) && room_for_units() && !stopped_ && !cut_to_end_ &&
          !input_ended_ && cutter_->held() < kMostHeld) {
        return DecodeStatus::kNeedInput;
      }
      pool_.finish(front.job, true);
      front.job = WorkPool::kNoJob;
    }
    // A unit that failed for want of memory is told as such: it may be whole, and joining it to
    // the next, or decoding it again, would only make it fail as damage or fail again.
    if (front.state == Unit::State::kFailed && !lacked_memory(front)) {
      switch (cutter_->judge_failure(front.cut, front.error)) {
        case UnitCutter::Failure::kCutByChance:
          // Maybe the first part of a unit cut in two by chance: joined to what follows it,
          // once that is cut; not once some of its text is out, which it was whole.
          if (front.handed_out > 0) {
            break;
          }
          if (units_.size() == 1 && !stopped_ && !cut_to_end_ && !input_ended_ &&
              cutter_->held() < kMostHeld) {
            return DecodeStatus::kNeedInput;
          }
          retry_joined(front);
          break;
        case UnitCutter::Failure::kCutBySizeHint:
          decode_rest_in_order();
          return decode_rest(in, in_size, input_ended, out, out_size, produced, error);
        case UnitCutter::Failure::kDamage:
          break;
      }
    }
    if (front.state == Unit::State::kFailed) {
      *error = front.error;
      return DecodeStatus::kError;
    }
    const DecodeStatus status = hand_out(front, out, out_size, produced, lent, error);
    if (status == DecodeStatus::kUnitEnd) {
      cut_units(input_ended_);
      return status;
    }
    // A unit whose last byte is out is gone, the front no more; kProgress leaves it there.
    if (status == DecodeStatus::kProgress && *produced == 0 &&
        front.state == Unit::State::kFailed) {
      continue;  // the rest of a large unit failed as it was decoded
    }
    return status;
  }
}
