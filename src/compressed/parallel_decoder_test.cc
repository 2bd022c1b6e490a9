#include "compressed/parallel_decoder.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "unit_tables.h"

namespace {

// What a decoder made of a table's bytes.
struct Decoded {
  std::string text;      // every byte it handed out
  size_t verified = 0;   // bytes of text up to the end of the last unit that ended
  size_t unit_ends = 0;  // units ended
  bool ended = false;    // it said kEnd
  std::optional<ReadError> error;
};

// A borrower of lent text, as the reader's chunks are: it keeps the rooms of the last `keep`
// units lent to it, letting the oldest go as it is lent another.
struct Borrower {
  size_t keep = 0;
  std::deque<LentText> held;

  size_t text_held() const {
    size_t text = 0;
    for (const LentText& lent : held) {
      text += lent.size;
    }
    return text;
  }
};

// Decodes `input` through the decoder, offering it `chunk` bytes at a time and room for `room`,
// and taking lent text into `borrower` when there is one; `after_each` is called after each call
// of the decoder with the bytes of input it took so far and the text it made.
Decoded decode_all(Decoder& decoder, const std::string& input, size_t chunk, size_t room,
                   const std::function<void(size_t, size_t)>& after_each = {},
                   Borrower* borrower = nullptr) {
  Decoded decoded;
  std::vector<char> out(room);
  size_t offered_end = std::min(chunk, input.size());
  size_t at = 0;
  for (int idle = 0; idle < 1000;) {
    const auto* in = reinterpret_cast<const unsigned char*>(input.data()) + at;
    size_t in_size = offered_end - at;
    size_t produced = 0;
    ReadError error;
    const bool input_ended = offered_end == input.size();
    LentText lent;
    const DecodeStatus status =
        borrower == nullptr
            ? decoder.decode(&in, &in_size, input_ended, out.data(), out.size(), &produced, &error)
            : decoder.decode_lending(&in, &in_size, input_ended, out.data(), out.size(), &produced,
                                     &lent, &error);
    at = offered_end - in_size;
    decoded.text.append(out.data(), produced);
    if (lent.size > 0) {
      decoded.text.append(lent.text, lent.size);
      borrower->held.push_back(std::move(lent));
      while (borrower->held.size() > borrower->keep) {
        borrower->held.pop_front();
      }
    }
    if (after_each) {
      after_each(at, decoded.text.size());
    }
    idle = produced > 0 || in_size == 0 ? 0 : idle + 1;
    switch (status) {
      case DecodeStatus::kProgress:
        break;
      case DecodeStatus::kUnitEnd:
        decoded.verified = decoded.text.size();
        ++decoded.unit_ends;
        break;
      case DecodeStatus::kNeedInput:
        if (input_ended && in_size == 0) {
          ADD_FAILURE() << "asks for input after the last";
          return decoded;
        }
        offered_end = std::min(offered_end + chunk, input.size());
        break;
      case DecodeStatus::kEnd:
        decoded.ended = true;
        return decoded;
      case DecodeStatus::kTrailingGarbage:
        ADD_FAILURE() << "trailing garbage";
        return decoded;
      case DecodeStatus::kError:
        decoded.error = error;
        return decoded;
    }
    if (in_size == 0 && offered_end < input.size()) {
      offered_end = std::min(offered_end + chunk, input.size());
    }
  }
  ADD_FAILURE() << "makes no progress";
  return decoded;
}

// The decoder of a table of these bytes, as read from a file (only an xz table's cutter needs
// them before it is given them).
std::unique_ptr<Decoder> parallel_decoder(Compression compression, WorkPool& pool,
                                          const std::string& bytes = std::string()) {
  return std::make_unique<ParallelDecoder>(compression, cutter_for(compression, bytes), pool, 3);
}

TEST(ParallelDecoder, HandsOutEveryUnitsTextInTableOrder) {
  WorkPool pool(2);
  for (const UnitTable& table : unit_tables(6, 8000)) {
    const std::string whole = joined(table.texts);
    for (const size_t chunk : {size_t{1000}, size_t{65536}, table.bytes.size()}) {
      for (const size_t room : {size_t{777}, size_t{1} << 20}) {
        const std::unique_ptr<Decoder> decoder =
            parallel_decoder(table.compression, pool, table.bytes);
        const Decoded decoded = decode_all(*decoder, table.bytes, chunk, room);
        const std::string what = table.name + ", chunks of " + std::to_string(chunk) +
                                 ", room for " + std::to_string(room);
        EXPECT_FALSE(decoded.error) << what << ": " << decoded.error->detail;
        EXPECT_TRUE(decoded.ended) << what;
        EXPECT_TRUE(decoded.text == whole) << what;
        EXPECT_EQ(decoded.verified, whole.size()) << what;
        EXPECT_GE(decoded.unit_ends, 6u) << what;
      }
    }
  }
}

TEST(ParallelDecoder, ADamagedUnitEndsTheTextWhereTheLastVerifiedUnitDid) {
  WorkPool pool(2);
  for (const UnitTable& table : unit_tables(6, 8000)) {
    const std::string whole = joined(table.texts);
    // 16 bytes flipped in the fourth unit, or, for bzip2, in the middle of the stream.
    const size_t at = table.texts.size() > 1 ? table.starts[3] + 40 : table.bytes.size() / 2;
    std::string damaged = table.bytes;
    for (size_t i = at; i < at + 16; ++i) {
      damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    }
    const std::unique_ptr<Decoder> decoder = parallel_decoder(table.compression, pool, damaged);
    const Decoded decoded = decode_all(*decoder, damaged, 65536, size_t{1} << 20);
    ASSERT_TRUE(decoded.error) << table.name;
    EXPECT_EQ(decoded.error->kind, ReadError::Kind::kDecoder) << table.name;
    // Nothing is handed out of a unit before its check passed.
    EXPECT_EQ(decoded.text.size(), decoded.verified) << table.name;
    EXPECT_TRUE(whole.compare(0, decoded.text.size(), decoded.text) == 0) << table.name;
    if (table.texts.size() > 1) {
      EXPECT_EQ(decoded.text.size(),
                table.texts[0].size() + table.texts[1].size() + table.texts[2].size())
          << table.name;
    } else {
      EXPECT_GT(decoded.text.size(), 0u) << table.name << ": the blocks before the damage";
      EXPECT_LT(decoded.text.size(), whole.size()) << table.name;
    }
  }
}

TEST(ParallelDecoder, ChecksEachBzip2StreamsCrcAfterItsBlocks) {
  WorkPool pool(2);
  const std::string first = table_text(30000, 2);
  const std::string second = table_text(30000, 3);
  const std::optional<std::string> one = run_tool({"bzip2", "-1", "-c"}, first);
  const std::optional<std::string> two = run_tool({"bzip2", "-1", "-c"}, second);
  if (!one || !two) {
    GTEST_SKIP() << "bzip2 is not installed";
  }
  // The stream's CRC stands in the 32 bits before the last byte's padding.
  std::string wrong_crc = *one;
  wrong_crc[wrong_crc.size() - 2] = static_cast<char>(wrong_crc[wrong_crc.size() - 2] ^ 0x01);
  const std::unique_ptr<Decoder> decoder = parallel_decoder(Compression::kBzip2, pool);
  const Decoded decoded = decode_all(*decoder, wrong_crc + *two, 65536, size_t{1} << 20);
  ASSERT_TRUE(decoded.error);
  EXPECT_EQ(decoded.error->detail, "data integrity error (CRC mismatch)");
  EXPECT_TRUE(decoded.text == first) << "each block's own CRC passed";

  const std::unique_ptr<Decoder> whole_decoder = parallel_decoder(Compression::kBzip2, pool);
  const Decoded whole = decode_all(*whole_decoder, *one + *two, 4096, 777);
  EXPECT_FALSE(whole.error);
  EXPECT_TRUE(whole.text == first + second);
}

// A file may grow while it is read: what it gained after its xz blocks were planned is decoded
// as it comes, in order, after them; a file cut short after the plan fails as cut short.
TEST(ParallelDecoder, ReadsAnXzFileGrownSinceItsBlocksWerePlannedToItsEnd) {
  WorkPool pool(2);
  const std::string first = table_text(6000, 2);
  const std::string second = table_text(6000, 3);
  const std::optional<std::string> planned =
      run_tool({"xz", "-0", "-T1", "--block-size=20000", "-c"}, first);
  const std::optional<std::string> gained = run_tool({"xz", "-0", "-c"}, second);
  ASSERT_TRUE(planned && gained) << "xz is missing";
  const std::unique_ptr<Decoder> decoder = parallel_decoder(Compression::kXz, pool, *planned);
  const Decoded grown = decode_all(*decoder, *planned + *gained, 4096, size_t{1} << 20);
  EXPECT_FALSE(grown.error) << grown.error->detail;
  EXPECT_TRUE(grown.ended);
  EXPECT_TRUE(grown.text == first + second);

  const std::unique_ptr<Decoder> cut_decoder = parallel_decoder(Compression::kXz, pool, *planned);
  const Decoded cut =
      decode_all(*cut_decoder, planned->substr(0, planned->size() / 2), 4096, size_t{1} << 20);
  ASSERT_TRUE(cut.error);
  EXPECT_TRUE(cut.error->is_cut_short()) << cut.error->detail;
  EXPECT_TRUE(first.compare(0, cut.text.size(), cut.text) == 0);
}

// Cuts bzip2's blocks as its own cutter does, and has the blocks of the numbers given fail for
// want of memory, as a block does whose core finds none to decode it in.
class MemoryStarvedCutter final : public UnitCutter {
 public:
  explicit MemoryStarvedCutter(std::vector<int> starved) : starved_(std::move(starved)) {}

  void take(const unsigned char* data, size_t size) override { cutter_->take(data, size); }
  size_t held() const override { return cutter_->held(); }
  std::string rest() override { return cutter_->rest(); }
  Cut next(bool input_ended, CutUnit* unit) override {
    const Cut cut = cutter_->next(input_ended, unit);
    if (cut == Cut::kUnit && !unit->stream_end &&
        std::count(starved_.begin(), starved_.end(), ++blocks_) > 0) {
      unit->error = ReadError::out_of_memory();
    }
    return cut;
  }
  Failure judge_failure(const CutUnit& unit, const ReadError& error) const override {
    return cutter_->judge_failure(unit, error);
  }
  bool join(CutUnit* first, const CutUnit& next) override { return cutter_->join(first, next); }
  bool handed_out(const CutUnit& unit, ReadError* error) override {
    return cutter_->handed_out(unit, error);
  }

 private:
  std::unique_ptr<UnitCutter> cutter_ = make_unit_cutter(Compression::kBzip2);
  std::vector<int> starved_;
  int blocks_ = 0;
};

TEST(ParallelDecoder, OutOfMemoryIsToldAsSuchNeverAsDamage) {
  WorkPool pool(2);
  const std::string text = table_text(40000, 4);  // blocks of 100 kB of text
  const std::optional<std::string> bytes = run_tool({"bzip2", "-1", "-c"}, text);
  if (!bytes) {
    GTEST_SKIP() << "bzip2 is not installed";
  }
  std::string damaged = *bytes;
  for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 16; ++i) {
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);  // in the second block or so
  }
  struct Case {
    std::string what;
    const std::string* table;
    std::vector<int> starved;  // blocks, from 1
  };
  const std::vector<Case> cases = {
      {"two blocks in a row", &*bytes, {2, 3}},
      {"the last block", &*bytes, {99}},
      {"every block", &*bytes, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"a block after a damaged one", &damaged, {3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<int> starved = c.starved;
    if (starved == std::vector<int>{99}) {
      starved = {static_cast<int>(text.size() / 100000 + 1)};
    }
    ParallelDecoder decoder(Compression::kBzip2, std::make_unique<MemoryStarvedCutter>(starved),
                            pool, 3);
    const Decoded decoded = decode_all(decoder, *c.table, 65536, size_t{1} << 20);
    ASSERT_TRUE(decoded.error) << c.what;
    EXPECT_EQ(decoded.error->kind, ReadError::Kind::kOutOfMemory)
        << c.what << ": " << decoded.error->detail;
    EXPECT_EQ(decoded.text.size(), decoded.verified) << c.what;
    EXPECT_TRUE(text.compare(0, decoded.text.size(), decoded.text) == 0) << c.what;
  }
}

// `count` frames as pzstd writes by default, each of the same 7.5 MiB of table lines, compressed
// once; nothing when zstd is missing.
struct PzstdFrames {
  std::string text_of_each;
  std::string bytes;
};

std::optional<PzstdFrames> pzstd_sized_frames(size_t count) {
  PzstdFrames frames;
  for (int seed = 2; frames.text_of_each.size() < (size_t{15} << 19); ++seed) {
    frames.text_of_each += table_text(1000, seed);
  }
  const std::optional<std::string> frame = run_tool({"zstd", "-q", "-c"}, frames.text_of_each);
  if (!frame) {
    return std::nullopt;
  }
  for (size_t at = 0; at < count; ++at) {
    frames.bytes += *frame;
  }
  return frames;
}

TEST(ParallelDecoder, KeepsAUnitACoreOfPzstdsSizeInFlightAndNoMoreMemoryThanItsBound) {
  // Frames of 7.5 MiB of text, as pzstd writes by default, on two cores: every core has one to
  // decode at once, and the input and rooms in flight stay within their bound.
  constexpr size_t kCores = 2;
  const std::optional<PzstdFrames> frames = pzstd_sized_frames(12);
  if (!frames) {
    GTEST_SKIP() << "zstd is not installed";
  }
  const std::string& text_of_each = frames->text_of_each;
  const std::string& bytes = frames->bytes;
  WorkPool pool(kCores);
  ParallelDecoder decoder(Compression::kZstd, make_unit_cutter(Compression::kZstd), pool, kCores);
  size_t most_units = 0;
  size_t most_memory = 0;
  const auto track = [&](size_t /*taken*/, size_t /*text*/) {
    most_units = std::max(most_units, decoder.units_in_flight());
    most_memory = std::max(most_memory, decoder.memory_in_flight());
  };
  const Decoded decoded = decode_all(decoder, bytes, size_t{1} << 20, size_t{1} << 20, track);
  EXPECT_FALSE(decoded.error);
  EXPECT_TRUE(decoded.ended);
  EXPECT_EQ(decoded.text.size(), 12 * text_of_each.size());
  EXPECT_GE(most_units, kCores);
  EXPECT_LE(most_memory, ParallelDecoder::memory_bound(kCores));
}

TEST(ParallelDecoder, CountsTheRoomsItsBorrowersHoldAndLendsTheNextUnitWhateverTheyHold) {
  // Frames of 7.5 MiB of text on two cores, lent to a borrower that holds the rooms of the last
  // units lent to it, as the reader's chunks do, or all of them. The rooms held and the units in
  // flight (each more than its text) stay within their bound together, but for one unit: no
  // borrower, even one that never lets a room go, waits for ever for the next.
  constexpr size_t kCores = 2;
  const size_t bound = ParallelDecoder::memory_bound(kCores);
  constexpr size_t kFrames = 8;
  const std::optional<PzstdFrames> frames = pzstd_sized_frames(kFrames);
  if (!frames) {
    GTEST_SKIP() << "zstd is not installed";
  }
  const std::string& text_of_each = frames->text_of_each;
  const std::string& bytes = frames->bytes;
  WorkPool pool(kCores);
  for (const size_t keep : {size_t{0}, size_t{1}, size_t{3}, kFrames}) {
    const std::string what = "holding the last " + std::to_string(keep) + " rooms";
    ParallelDecoder decoder(Compression::kZstd, make_unit_cutter(Compression::kZstd), pool, kCores);
    Borrower borrower{keep, {}};
    size_t most_units = 0;
    size_t over_bound = 0;  // calls after which more was in flight than the rooms held allow
    const auto track = [&](size_t /*taken*/, size_t /*text*/) {
      const size_t units = decoder.units_in_flight();
      most_units = std::max(most_units, units);
      if (units > 1 && borrower.text_held() + units * text_of_each.size() > bound) {
        ++over_bound;
      }
      if (units > 1 && decoder.memory_in_flight() > bound) {
        ++over_bound;
      }
    };
    const Decoded decoded =
        decode_all(decoder, bytes, size_t{1} << 20, size_t{1} << 20, track, &borrower);
    EXPECT_FALSE(decoded.error) << what;
    EXPECT_TRUE(decoded.ended) << what;
    EXPECT_EQ(decoded.unit_ends, kFrames) << what;
    EXPECT_TRUE(decoded.text.size() == kFrames * text_of_each.size() &&
                decoded.text.compare(0, text_of_each.size(), text_of_each) == 0 &&
                decoded.text.compare(decoded.text.size() - text_of_each.size(), text_of_each.size(),
                                     text_of_each) == 0)
        << what;
    EXPECT_EQ(over_bound, 0u) << what << ", at most " << most_units << " units in flight";
  }
}

TEST(ParallelDecoder, TakesATableItCannotCutNoFasterThanItDecodesIt) {
  // One gzip member, which has no units, given in chunks much larger than the room for its
  // text: the input taken keeps pace with the text made, and is never held whole.
  std::string text;
  for (int seed = 2; text.size() < (size_t{6} << 20); ++seed) {
    text += table_text(1000, seed);
  }
  const std::optional<std::string> member = run_tool({"gzip", "-c"}, text);
  if (!member) {
    GTEST_SKIP() << "gzip is not installed";
  }
  WorkPool pool(2);
  const std::unique_ptr<Decoder> decoder = parallel_decoder(Compression::kGzip, pool);
  constexpr size_t kChunk = size_t{256} << 10;
  size_t most_ahead = 0;  // input taken past what the text made so far needed, at most
  const auto track = [&](size_t taken, size_t text_made) {
    const auto needed =
        static_cast<size_t>(static_cast<double>(text_made) * static_cast<double>(member->size()) /
                            static_cast<double>(text.size()));
    most_ahead = std::max(most_ahead, taken > needed ? taken - needed : 0);
  };
  const Decoded decoded = decode_all(*decoder, *member, kChunk, size_t{64} << 10, track);
  EXPECT_FALSE(decoded.error);
  EXPECT_TRUE(decoded.ended);
  EXPECT_TRUE(decoded.text == text);
  EXPECT_LE(most_ahead, 4 * kChunk) << "of " << member->size() << " bytes";
}

TEST(ParallelDecoder, DecodesAsOneStreamWhatItCannotCut) {
  // A frame that says it holds much text, and frames of unknown size too large to hold, among
  // frames cut as units; then skippable frames, as pzstd and others write them.
  WorkPool pool(2);
  std::string big;
  while (big.size() < (size_t{20} << 20)) {
    big += table_text(10000, 5);
  }
  const std::string small = table_text(2000, 7);
  const std::optional<std::string> small_frame = run_tool({"zstd", "-q", "-c"}, small);
  if (!small_frame) {
    GTEST_SKIP() << "zstd is not installed";
  }
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  struct Case {
    std::string what;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      // Given a file, zstd writes the text's size in the frame.
      {"a frame of known size, too large",
       {"sh", "-c",
        "f=$(mktemp) && cat >\"$f\" && zstd -q -c \"$f\"; s=$?; rm -f \"$f\"; exit $s"}},
      // From a pipe it cannot: the frame is cut, its text found too large while decoded.
      {"a frame of unknown size, too large", {"zstd", "-q", "-c"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> big_frame = run_tool(c.command, big);
    ASSERT_TRUE(big_frame) << c.what;
    std::string bytes = *small_frame;
    for (const std::string* part :
         {&skippable, &*small_frame, &*big_frame, &skippable, &*small_frame}) {
      bytes += *part;
    }
    const std::unique_ptr<Decoder> decoder = parallel_decoder(Compression::kZstd, pool);
    const Decoded decoded = decode_all(*decoder, bytes, 65536, size_t{1} << 20);
    EXPECT_FALSE(decoded.error) << c.what;
    EXPECT_TRUE(decoded.ended) << c.what;
    std::string text = small;
    text += small;
    text += big;
    text += small;
    EXPECT_TRUE(decoded.text == text) << c.what;
  }
}

}  // namespace
