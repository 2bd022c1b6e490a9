// The streaming decoders as the table source drives them: the input offered whole or in small
// pieces, the text taken through a small room. Each format's units, made by its own tool: their
// ends told, so that text is verified up to them; damage told as an error, with nothing after it
// verified; and the bytes after a stream left unread for the source to recognise.

#include "compressed/decoders.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated_table.h"
#include "test_support.h"

namespace {

// What a decoder made of some bytes.
struct Decoded {
  std::string text;                             // every byte it handed out
  std::vector<size_t> unit_ends;                // where in the text it said kUnitEnd
  DecodeStatus last = DecodeStatus::kProgress;  // kEnd, kTrailingGarbage or kError
  ReadError error;
  std::string unread;  // after kTrailingGarbage: what it held, then what it left in the input

  size_t verified() const { return unit_ends.empty() ? 0 : unit_ends.back(); }
};

// Decodes `bytes`, offered `piece` bytes more each time the decoder has taken all it was offered,
// into a room of 1000 bytes, until it says kEnd, kTrailingGarbage or kError.
Decoded decode(Compression compression, const std::string& bytes, size_t piece) {
  Decoded decoded;
  const std::unique_ptr<Decoder> decoder = make_decoder(compression);
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t offered = std::min(piece, bytes.size());
  size_t taken = 0;
  char room[1000];
  for (int step = 0; step < 10000000; ++step) {
    const unsigned char* in = data + taken;
    size_t in_size = offered - taken;
    const bool ended = offered == bytes.size();
    size_t produced = 0;
    const DecodeStatus status =
        decoder->decode(&in, &in_size, ended, room, sizeof room, &produced, &decoded.error);
    taken = offered - in_size;
    decoded.text.append(room, produced);
    switch (status) {
      case DecodeStatus::kProgress:
        if (in_size == 0 && !ended && produced == 0) {
          offered = std::min(bytes.size(), offered + piece);
        }
        break;
      case DecodeStatus::kNeedInput:
        if (ended) {
          ADD_FAILURE() << "more input asked for after the last byte";
          return decoded;
        }
        offered = std::min(bytes.size(), offered + piece);
        break;
      case DecodeStatus::kUnitEnd:
        decoded.unit_ends.push_back(decoded.text.size());
        break;
      case DecodeStatus::kEnd:
      case DecodeStatus::kError:
        decoded.last = status;
        return decoded;
      case DecodeStatus::kTrailingGarbage:
        decoded.last = status;
        decoded.unread = decoder->take_unread() + bytes.substr(taken);
        return decoded;
    }
  }
  ADD_FAILURE() << "the decoder never ended";
  return decoded;
}

struct Format {
  Compression compression;
  std::vector<std::string> tool;   // writes a unit of the format of its standard input
  std::vector<std::string> other;  // the same for another format: bytes after a stream
};

class Decoders : public ::testing::TestWithParam<Format> {};

TEST_P(Decoders, TellUnitEndsDamageAndTheBytesAfterAStream) {
  const Format& format = GetParam();
  const std::string first = generated_table(150, 1);
  const std::string second = generated_table(250, 2);
  const std::optional<std::string> one = run_tool(format.tool, first);
  const std::optional<std::string> two = run_tool(format.tool, second);
  const std::optional<std::string> other = run_tool(format.other, second);
  if (!one || !two || !other) {
    GTEST_SKIP() << format.tool.front() << " or " << format.other.front() << " is not installed";
  }
  // The second unit's bytes changed in its middle, and cut short.
  std::string flipped = *two;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  const std::string cut = two->substr(0, two->size() - 5);
  const std::string garbage = "9 33 32 (18,15)(7,8)(14,4)\n";

  struct Case {
    std::string what;
    std::string bytes;
    DecodeStatus last;
    std::string text;    // all of it, or for an error only what must come first
    std::string unread;  // after kTrailingGarbage
  };
  const std::vector<Case> cases = {
      {"one unit", *one, DecodeStatus::kEnd, first, ""},
      {"another unit after the first", *one + *two, DecodeStatus::kEnd, first + second, ""},
      {"damage in the second unit", *one + flipped, DecodeStatus::kError, first, ""},
      {"the second unit cut short", *one + cut, DecodeStatus::kError, first, ""},
      {"plain text after the unit", *one + garbage, DecodeStatus::kTrailingGarbage, first, garbage},
      {"another format's unit after", *one + *other, DecodeStatus::kTrailingGarbage, first, *other},
  };
  for (const Case& test : cases) {
    for (const size_t piece : {test.bytes.size(), size_t{1}, size_t{4093}}) {
      const std::string what = test.what + ", offered " + std::to_string(piece) + " at a time";
      const Decoded decoded = decode(format.compression, test.bytes, piece);
      EXPECT_EQ(decoded.last, test.last) << what;
      EXPECT_TRUE(std::find(decoded.unit_ends.begin(), decoded.unit_ends.end(), first.size()) !=
                  decoded.unit_ends.end())
          << what << ": the first unit's end told";
      EXPECT_TRUE(std::is_sorted(decoded.unit_ends.begin(), decoded.unit_ends.end())) << what;
      if (test.last == DecodeStatus::kError) {
        EXPECT_EQ(decoded.error.kind, ReadError::Kind::kDecoder) << what;
        EXPECT_EQ(decoded.verified(), first.size()) << what << ": verified past the damage";
        EXPECT_TRUE(decoded.text.substr(0, first.size()) == first) << what;
      } else {
        EXPECT_EQ(decoded.verified(), test.text.size()) << what;
        EXPECT_TRUE(decoded.text == test.text)
            << what << ": " << decoded.text.size() << " bytes of text, not " << test.text.size();
        EXPECT_TRUE(decoded.unread == test.unread)
            << what << ": " << decoded.unread.size() << " bytes unread, not " << test.unread.size();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Decoders,
    ::testing::Values(Format{Compression::kGzip, {"gzip", "-n", "-c"}, {"lz4", "-q", "-c"}},
                      Format{Compression::kBzip2, {"bzip2", "-c"}, {"gzip", "-n", "-c"}},
                      Format{Compression::kXz, {"xz", "-c"}, {"zstd", "-q", "-c"}},
                      Format{Compression::kZstd, {"zstd", "-q", "-c"}, {"xz", "-c"}},
                      Format{Compression::kLz4, {"lz4", "-q", "-c"}, {"bzip2", "-c"}}),
    [](const ::testing::TestParamInfo<Format>& param) { return param.param.tool.front(); });

}  // namespace
