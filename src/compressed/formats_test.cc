/*
 * Checks format recognition against hand-built byte strings: every magic number in the table,
 * .lzma headers that pass or fail the checks on properties, dictionary size and uncompressed size,
 * magic numbers cut short, and text. With complete false, the answer must stay kUndecided only
 * while more bytes could still finish a magic number or header. recognise_after_stream is checked
 * for zero padding, another stream, text judged by its first line alone, and garbage.
 */
#include "compressed/formats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

using Verdict = Recognition::Verdict;

// The size comes from the string, so the NUL bytes that the "s" literals hold are offered too.
Recognition recognise(const std::string& bytes, bool complete) {
  return recognise_format(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          complete);
}

TEST(RecogniseFormat, KnowsEachFormatByItsFirstBytes) {
  struct Case {
    std::string bytes;
    Verdict verdict;
    Compression compression;
    std::string name;  // of the refused format, or of the one whose magic number is cut
  };
  // 5 name bytes plus 252 zeros put "ustar" at offset 257, and the 265 bytes reach past the 262
  // that magic needs; the zeros also keep the bytes from passing as text.
  const std::string tar_header = "t.bkp" + std::string(252, '\0') + "ustar\0"s + "00";
  // Properties 0x5d (below 225), dictionary bytes 00 00 80 00, which is 2^23 little-endian, and an
  // all-ones size, which means unknown: exactly kLzmaHeaderBytes.
  const std::string lzma_header = "\x5d\x00\x00\x80\x00"s + std::string(8, '\xff');
  const std::vector<Case> cases = {
      {"\x1f\x8b\x08\0"s, Verdict::kReadable, Compression::kGzip, ""},
      {"BZh91AY&SY", Verdict::kReadable, Compression::kBzip2, ""},
      {"\xfd"
       "7zXZ\0"s,
       Verdict::kReadable, Compression::kXz, ""},
      {"\x28\xb5\x2f\xfd\x04", Verdict::kReadable, Compression::kZstd, ""},
      {"\x04\x22\x4d\x18\x64", Verdict::kReadable, Compression::kLz4, ""},
      {lzma_header, Verdict::kReadable, Compression::kLzma, ""},
      {"\x5d\0\0\x80\0\x10\0\0\0\0\0\0\0"s, Verdict::kReadable, Compression::kLzma, ""},
      {"\x5d\0\0\xc0\0\x10\0\0\0\0\0\0\0"s, Verdict::kReadable, Compression::kLzma, ""},
      // Not .lzma: a dictionary of 2^n + 1, an uncompressed size of 2^40.
      {"\x5d\x01\0\x80\0\x10\0\0\0\0\0\0\0"s, Verdict::kReadable, Compression::kNone, ""},
      {"\x5d\0\0\x80\0\0\0\0\0\0\x01\0\0"s, Verdict::kReadable, Compression::kNone, ""},
      {"\x5d\xff\xff\xff\xff"s + std::string(8, '\xff'), Verdict::kReadable, Compression::kNone,
       ""},
      {"LZIP\x01\x0c", Verdict::kForeign, Compression::kNone, "lzip"},
      {"\x1f\x9d\x90", Verdict::kForeign, Compression::kNone, "compress"},
      {"\x1f\x1e\0\0"s, Verdict::kForeign, Compression::kNone, "pack"},
      {"PK\x03\x04\x14\0"s, Verdict::kForeign, Compression::kNone, "zip"},
      {"PK\x05\x06\0\0"s, Verdict::kForeign, Compression::kNone, "zip"},
      {"7z\xbc\xaf\x27\x1c\0\x04"s, Verdict::kForeign, Compression::kNone, "7z"},
      {"Rar!\x1a\x07\x01\0"s, Verdict::kForeign, Compression::kNone, "rar"},
      {"\x89LZO\0\r\n\x1a\n\x10"s, Verdict::kForeign, Compression::kNone, "lzop"},
      {"\x02\x21\x4c\x18", Verdict::kForeign, Compression::kNone, "lz4 -l"},
      {"\xff\x06\0\0sNaPpY"s, Verdict::kForeign, Compression::kNone, "snzip"},
      {tar_header, Verdict::kForeign, Compression::kNone, "tar"},
      // Cut inside a magic number: refused unless the bytes could be text.
      {"\x1f", Verdict::kCutMagic, Compression::kNone, "gzip"},
      {"\x28\xb5\x2f", Verdict::kCutMagic, Compression::kNone, "zstd"},
      {"\xfd"
       "7zX",
       Verdict::kCutMagic, Compression::kNone, "xz"},
      {"\x04", Verdict::kCutMagic, Compression::kNone, "lz4"},
      {"\x5d\0\0"s, Verdict::kCutMagic, Compression::kNone, "lzma"},
      {"BZh", Verdict::kReadable, Compression::kNone, ""},
      {"PK", Verdict::kReadable, Compression::kNone, ""},
      {"(", Verdict::kReadable, Compression::kNone, ""},
      {"9", Verdict::kReadable, Compression::kNone, ""},
      // Text.
      {"10 130 120 (1)\n", Verdict::kReadable, Compression::kNone, ""},
      {"BZh0", Verdict::kReadable, Compression::kNone, ""},
      {"LZIX", Verdict::kReadable, Compression::kNone, ""},
      {"", Verdict::kReadable, Compression::kNone, ""},
      {std::string(300, 'x'), Verdict::kReadable, Compression::kNone, ""},
  };
  // complete is true throughout, so no case here can come out kUndecided.
  for (const Case& c : cases) {
    const Recognition found = recognise(c.bytes, true);
    EXPECT_EQ(found.verdict, c.verdict) << c.bytes;
    EXPECT_EQ(found.compression, c.compression) << c.bytes;
    // Names are compared only where a case gives one, so cases expecting "" pass whatever format
    // is set.
    EXPECT_EQ(found.format != nullptr && !c.name.empty() ? found.format->name : "", c.name)
        << c.bytes;
  }
}

// Each case here is offered with complete false.
TEST(RecogniseFormat, WaitsForMoreOnlyWhileTheAnswerCouldChange) {
  struct Case {
    std::string bytes;
    bool undecided;
  };
  // "9" is text, yet stays undecided because 0x39 is below 225. Eight bytes of "t.bkp\0\0\0" agree
  // vacuously with "ustar" at 257 and hold a NUL. In "1\n", 0x0a is neither 2^n nor 3·2^(n-1), so
  // the bytes cannot be a .lzma header and the answer is decided.
  const std::vector<Case> cases = {
      {"\x1f", true},
      {"BZh", true},
      {"P*M", true},
      {"9", true},             // could be a .lzma header's properties byte
      {"t.bkp\0\0\0"s, true},  // could be a tar header
      {"9 33 32 (18,15)(7,8)(14,4)(10,1)(9)\n", false},
      {"1\n", false},
      {"BZh9", false},
      {"\x50\x2a\x4d\x18\x04\0\0\0"s, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recognise(c.bytes, false).verdict == Verdict::kUndecided, c.undecided) << c.bytes;
  }
}

TEST(RecogniseFormat, LooksPastSkippableFrames) {
  // The high nibble 0x5 makes any of 0x50 to 0x5f a skippable magic; size bytes 03 01 00 00 read
  // 0x103, plus the 8-byte header.
  const Recognition found = recognise("\x5e\x2a\x4d\x18\x03\x01\0\0\x28\xb5"s, false);
  EXPECT_EQ(found.verdict, Verdict::kSkippableFrame);
  EXPECT_EQ(found.skip, 8u + 0x103u);
  // Cut inside the frame's header: zstd's decoder reports the cut.
  EXPECT_EQ(recognise("\x50\x2a\x4d\x18\x03"s, true).compression, Compression::kZstd);
}

TEST(RecogniseAfterStream, TellsPaddingAnotherStreamTextAndGarbage) {
  struct Case {
    std::string bytes;
    bool complete;
    Verdict verdict;
    Compression compression;
  };
  // The text cases with bytes after the line feed, or past the first 64 bytes, show that the probe
  // reads no further. "10 130 120" with no line feed stays undecided until complete. In "\x89\x01
  // binary", 0x01 breaks the lzop magic and no dictionary size agrees, so recognise_format finds
  // plain text and only the control byte makes it garbage.
  const std::vector<Case> cases = {
      {"\0\0\0\x1f\x8b"s, false, Verdict::kPadding, Compression::kNone},
      {"\x1f\x8b\x08\0"s, false, Verdict::kReadable, Compression::kGzip},
      {"\x28\xb5\x2f\xfd\x04", false, Verdict::kReadable, Compression::kZstd},
      {"LZIP\x01\x0c", false, Verdict::kForeign, Compression::kNone},
      {"\x1f", true, Verdict::kCutMagic, Compression::kNone},
      // Text: its first line, or its first kTextProbeBytes, holds no byte text never holds.
      {"10 130 120 (1)\n", false, Verdict::kReadable, Compression::kNone},
      {"10 130 120 (1)\n\x01\x02", false, Verdict::kReadable, Compression::kNone},
      {"caf\xc3\xa9\t\r\n", false, Verdict::kReadable, Compression::kNone},
      {std::string(kTextProbeBytes, 'x') + "\x01", false, Verdict::kReadable, Compression::kNone},
      {"10 130 120", true, Verdict::kReadable, Compression::kNone},
      {"10 130 120", false, Verdict::kUndecided, Compression::kNone},
      // Garbage, told as soon as such a byte comes.
      {"10 13\x01", false, Verdict::kGarbage, Compression::kNone},
      {"10 13\x7f", false, Verdict::kGarbage, Compression::kNone},
      {"\x89\x01 binary", false, Verdict::kGarbage, Compression::kNone},
      {"10 130 120 (1)\0\n"s, true, Verdict::kGarbage, Compression::kNone},  // a NUL: maybe tar
  };
  for (const Case& c : cases) {
    const Recognition found = recognise_after_stream(
        reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), c.complete);
    EXPECT_EQ(found.verdict, c.verdict) << c.bytes;
    EXPECT_EQ(found.compression, c.compression) << c.bytes;
  }
  // Only the three leading zeros are skipped; the gzip magic after them is left to be recognised
  // on the next look.
  const std::string zeros = "\0\0\0\x1f\x8b"s;
  EXPECT_EQ(recognise_after_stream(reinterpret_cast<const unsigned char*>(zeros.data()),
                                   zeros.size(), false)
                .skip,
            3u);
}

}  // namespace
