/*
 * Tests `decode_text`. Bytes without a byte-order mark are read as Windows-1252: C1 bytes follow
 * the table, and 0xA0 to 0xFF keep their own code points. After a UTF-8 mark, each malformed piece
 * becomes U+FFFD. FF FE and FE FF select little- and big-endian UTF-16, with surrogate pairs
 * joined and stray halves replaced.
 */
#include <gtest/gtest.h>

#include "marrowvale/common/utf8.hpp"
#include "marrowvale/dat/cursor.hpp"
#include "marrowvale/dat/text.hpp"

using namespace marrowvale::dat;
using marrowvale::common::Bytes;

namespace {
// Each int is narrowed to a byte, so the rows can mix characters and numbers.
std::string decode(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
  return decode_text(b);
}
// Builds the UTF-8 form of one code point, for expected strings.
std::string cp(char32_t c) {
  std::string s;
  marrowvale::common::detail::append_code_point(s, c);
  return s;
}
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

TEST(TextDecoding, Windows1252EveryC1Byte) {
  // Bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D map to the same code point; the other C1 bytes map to
  // punctuation and letters.
  const char32_t expected[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (int b = 0x80; b <= 0x9F; ++b) EXPECT_EQ(decode({b}), cp(expected[b - 0x80])) << b;
  EXPECT_EQ(decode({'a', 0xA0, 0xE9, 0xFF}), "a" + cp(0xA0) + cp(0xE9) + cp(0xFF));
  // Adjacent C1 bytes are decoded one at a time.
  EXPECT_EQ(decode({0x80, 0x81}), cp(0x20AC) + cp(0x81));
  EXPECT_EQ(decode({}), "");
}

TEST(TextDecoding, ByteOrderMarks) {
  struct Row {
    std::initializer_list<int> bytes;
    std::string text;
  };
  const Row rows[] = {
      {{0xEF, 0xBB, 0xBF, 'h', 'i'}, "hi"},
      {{0xEF, 0xBB, 0xBF, 0xC3, 0xA9}, cp(0xE9)},
      {{0xEF, 0xBB, 0xBF, 0xC3}, R},                      // truncated
      {{0xEF, 0xBB, 0xBF, 0xC0, 0xAF}, R + R},            // overlong
      {{0xEF, 0xBB, 0xBF, 0xE2, 0x82, 'x'}, R + "x"},     // cut inside a sequence
      {{0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80}, R + R + R},  // encoded surrogate
      {{0xEF, 0xBB}, cp(0xEF) + cp(0xBB)},                // too short for a mark
      {{0xFF, 0xFE}, ""},
      {{0xFF, 0xFE, 'A', 0, 0xE9, 0}, "A" + cp(0xE9)},
      {{0xFE, 0xFF, 0, 'A'}, "A"},
      {{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, cp(0x1F600)},  // surrogate pair
      {{0xFF, 0xFE, 0x3D, 0xD8, 'A', 0}, R + "A"},          // lead without trail
      {{0xFF, 0xFE, 0x00, 0xDE, 'A', 0}, R + "A"},          // trail alone
      {{0xFF, 0xFE, 0x3D, 0xD8}, R},                        // lead at the end
      {{0xFF, 0xFE, 'A', 0, 'B'}, "A" + R},                 // odd trailing byte
      {{0xFF, 0xFE, 0x3D, 0xD8, 'B'}, R},                   // lead and odd byte: one replacement
  };
  for (const auto& row : rows) EXPECT_EQ(decode(row.bytes), row.text);
}

TEST(TextDecoding, AsciiRunsAroundWindows1252Bytes) {
  // ASCII is its own UTF-8 wherever it stands; each high byte becomes its
  // code point, whether it comes before, at or after a whole word of ASCII.
  const std::string e = cp(0xE9);
  struct Row {
    std::initializer_list<int> bytes;
    std::string text;
  };
  const Row rows[] = {
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g'}, "abcdefg"},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, "abcdefgh"},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'},
       "abcdefghijklmnopq"},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xE9}, "abcdefg" + e},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xE9}, "abcdefgh" + e},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xE9, 'x', 'y'}, "abcdefghi" + e + "xy"},
      {{0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, cp(0x20AC) + "abcdefghi"},
      {{'a', 'b', 'c', 'd', 0x7F, 0xFF, 'f', 'g', 'h', 0x9F},
       "abcd\x7F" + cp(0xFF) + "fgh" + cp(0x178)},
  };
  for (const auto& row : rows) EXPECT_EQ(decode(row.bytes), row.text);
}
