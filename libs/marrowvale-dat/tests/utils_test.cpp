/*
 * Unit tests for the byte-level readers: length-prefixed strings in three forms, smart counts,
 * smart vectors and maps, a codec map with a repeated key, u32 arrays, four-byte alignment and
 * fixed arrays. Each case lays out bytes by hand in a Fixture and reads them back through its
 * cursor. It then checks the decoded value, where the cursor stopped and, on failure, the error's
 * kind or text. Input that ends early must come back as an end-of-data error.
 */
#include <gtest/gtest.h>

#include "marrowvale/dat/file_type/appearance.hpp"
#include "marrowvale/dat/utils.hpp"

using namespace marrowvale::dat;

namespace {
// Owns a byte buffer and a cursor over it; bytes is declared before cursor, so it is built first
// and the cursor is constructed from a filled buffer.
struct Fixture {
  Bytes bytes;
  ByteCursor cursor;
  explicit Fixture(std::initializer_list<int> b) : bytes(to_bytes(b)), cursor(bytes) {}
  static Bytes to_bytes(std::initializer_list<int> b) {
    Bytes out;
    // Each int is cut to its low eight bits, so a list can mix characters and hex bytes.
    for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
    return out;
  }
};
}  // namespace

TEST(Strings, PstringLengthSizes) {
  // A length size of 3 is refused; the error names the position 0x1 where the read began, and the
  // cursor stays there.
  Fixture bad{1, 2, 3};
  bad.cursor.set_position(1);
  auto r = read_pstring(bad.cursor, 3);
  EXPECT_EQ(r.error().message(), "Unsupported PString length size at 0x1");
  EXPECT_EQ(bad.cursor.position(), 1u);

  Fixture empty{0, 0};
  EXPECT_EQ(*read_pstring(empty.cursor, 2), "");
  EXPECT_EQ(empty.cursor.position(), 2u);
  // A two-byte length of 2 whose only bytes are a byte-order mark decodes to an empty string.
  Fixture bom{2, 0, 0xFF, 0xFE};
  EXPECT_EQ(*read_pstring(bom.cursor, 2), "");
  // One-byte length 2: both bytes lie in 0x80–0x9F and are read as Windows-1252, giving a
  // three-byte and a two-byte UTF-8 sequence.
  Fixture c1{2, 0x80, 0x81};
  EXPECT_EQ(*read_pstring(c1.cursor, 1), "\xE2\x82\xAC\xC2\x81");
  // Four-byte length 3: the trailing 'z' is left unread, so the cursor ends at 4 + 3 = 7.
  Fixture four{3, 0, 0, 0, 'a', 'b', 'c', 'z'};
  EXPECT_EQ(*read_pstring(four.cursor, 4), "abc");
  EXPECT_EQ(four.cursor.position(), 7u);
  // A length of 5 with only two bytes behind it is end of data.
  Fixture short_text{5, 'a', 'b'};
  EXPECT_TRUE(read_pstring(short_text.cursor, 1).error().is_end_of_data());
}

TEST(Strings, ObfuscatedAndDotnet) {
  // Length 3, then nibble-swapped bytes: 0x16 becomes 0x61 'a', 0x26 'b', 0x36 'c'; the cursor
  // ends at 2 + 3 = 5.
  Fixture abc{3, 0, 0x16, 0x26, 0x36};
  EXPECT_EQ(*read_obfuscated_string(abc.cursor), "abc");
  EXPECT_EQ(abc.cursor.position(), 5u);
  Fixture empty{0, 0};
  EXPECT_EQ(*read_obfuscated_string(empty.cursor), "");

  // 0x80 0x01 is the seven-bit length 0x00 + (0x01 << 7) = 128, followed by 128 'x' bytes.
  Bytes long_string{0x80, 0x01};
  long_string.resize(2 + 128, 'x');
  ByteCursor c(long_string);
  EXPECT_EQ(read_dotnet_string(c)->size(), 128u);
  // Five bytes that all set the continuation bit make an invalid length, reported after all five
  // were read.
  Fixture five_high{0x80, 0x80, 0x80, 0x80, 0x80};
  EXPECT_EQ(read_dotnet_string(five_high.cursor).error().message(),
            "invalid .NET BinaryReader string length at 0x5");
  // The length decodes to 0xFFFFFFFF with two bytes behind it, which is end of data.
  Fixture huge{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a', 'b'};
  EXPECT_TRUE(read_dotnet_string(huge.cursor).error().is_end_of_data());
  Fixture cut{0x80};
  EXPECT_TRUE(read_dotnet_string(cut.cursor).error().is_end_of_data());
  Fixture zero{0};
  EXPECT_EQ(*read_dotnet_string(zero.cursor), "");
}

TEST(Strings, ObfuscatedBeyondAscii) {
  // Each stored byte has its nibbles swapped; the plain bytes are then text
  // like any other: Windows-1252 unless a byte-order mark leads.
  struct Row {
    std::initializer_list<int> bytes;
    std::string text;
  };
  // Swapping nibbles row by row: 0x9E becomes 0xE9; 0xFF 0xEF 0x14 0x00 becomes FF FE 41 00; 0xFE
  // 0xBB 0xFB 0x3C 0x9A becomes EF BB BF C3 A9.
  const Row rows[] = {
      {{2, 0, 0x16, 0x9E}, "a\xC3\xA9"},  // 'a', 0xE9
      {{2, 0, 0x08, 0x16},
       "\xE2\x82\xAC"
       "a"},                                               // 0x80 (euro sign), 'a'
      {{4, 0, 0xFF, 0xEF, 0x14, 0x00}, "A"},               // UTF-16LE mark, 'A'
      {{5, 0, 0xFE, 0xBB, 0xFB, 0x3C, 0x9A}, "\xC3\xA9"},  // UTF-8 mark, U+00E9
  };
  for (const auto& row : rows) {
    Fixture f(row.bytes);
    EXPECT_EQ(*read_obfuscated_string(f.cursor), row.text);
    // The cursor ends exactly after the text, with no padding consumed.
    EXPECT_EQ(f.cursor.position(), row.bytes.size());
  }
  Fixture cut{3, 0, 0x16, 0x9E};
  EXPECT_TRUE(read_obfuscated_string(cut.cursor).error().is_end_of_data());
}

TEST(SmartCount, Forms) {
  struct Row {
    std::initializer_list<int> bytes;
    std::uint32_t count;
  };
  // Forms by the top bits of the first byte: 0x81 0x2C is (0x01 << 8) | 0x2C = 300; 0xC0 0x01 then
  // little-endian 0x2345 is 0x12345 = 74565; 0x80 0x00 is a longer form of 0 and is accepted.
  const Row rows[] = {{{0x7F}, 127},
                      {{0x81, 0x2C}, 300},
                      {{0x80, 0x00}, 0},
                      {{0x80, 0x05}, 5},
                      {{0xC0, 0x01, 0x45, 0x23}, 74565},
                      {{0xFF, 0xFF, 0xFF, 0xFF}, 0x3FFFFFFF}};
  for (const auto& row : rows) {
    Fixture f(row.bytes);
    EXPECT_EQ(*read_smart_count(f.cursor), row.count);
    EXPECT_EQ(f.cursor.position(), row.bytes.size());
  }
  // The two-byte form's second byte is missing.
  Fixture cut{0x81};
  EXPECT_TRUE(read_smart_count(cut.cursor).error().is_end_of_data());
}

TEST(SmartContainers, VecAndMap) {
  // Smart count 3, then three little-endian u32 elements.
  Fixture vec{3, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(*read_smart_vec(vec.cursor, read_u32_element), (std::vector<std::uint32_t>{1, 2, 3}));

  // The third element fails: its own error comes back unchanged.
  Fixture third{3, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // The third element has one byte, so read_u32 fails; the assertion error takes the cursor
  // position, 1 + 4 + 4 = 9, showing that the failed read did not advance it.
  auto failing = [](ByteCursor& c) -> ReadResult<std::uint32_t> {
    auto v = c.read_u32();
    if (!v) return std::unexpected(ReadError::assertion(c.position(), "third element"));
    return v;
  };
  EXPECT_EQ(read_smart_vec(third.cursor, failing).error().message(), "third element at 0x9");

  // Count 2 with key 7 twice: the map keeps one entry, holding the later value 2.
  Fixture map{2, 7, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0};
  auto m = read_smart_map<std::uint32_t>(map.cursor, read_u32_element);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at(7), 2u);
  // The key type decides signedness: FF FF FF FF read as int32 is -1.
  Fixture signed_key{1, 0xFF, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0};
  EXPECT_EQ((read_smart_map<std::int32_t>(signed_key.cursor, read_u32_element))->at(-1), 9u);
  Fixture key_cut{1, 1, 0};
  EXPECT_TRUE(
      read_smart_map<std::uint32_t>(key_cut.cursor, read_u32_element).error().is_end_of_data());
}

TEST(CodecMap, RepeatedKeyTakesTheLaterValueWhole) {
  // The earlier value has an optional field that the later one does not
  // store: none of the earlier value may survive.
  ObjDesc earlier;
  earlier.base_id = 0x04000010;
  earlier.id_ranges.push_back({0x04000020, 8, 16});
  ObjDesc later;
  later.indexed_ids.push_back({3, 0x01000030});
  // Keys 1 and 2; the later value has only indexed_ids, while the earlier one also carries base_id
  // and id_ranges.
  const std::unordered_map<std::uint32_t, ObjDesc> two{{1, earlier}, {2, later}};
  const codec::Map<codec::U32Count> form;
  OutputBuffer out;
  ASSERT_TRUE(form.write(out, two));
  // The U32Count form writes a u32 count, then each key as u32 followed by its value.
  Bytes b = std::move(out).take();
  // Keys go out in ascending order: the second key follows the count, the
  // first key and the earlier value.
  const std::size_t second_key = 4 + 4 + encode(earlier).value().size();
  ASSERT_EQ(b[second_key], 2);
  // Rewriting the second key to 1 makes the stream hold key 1 twice.
  b[second_key] = 1;
  ByteCursor c(b);
  std::unordered_map<std::uint32_t, ObjDesc> back;
  // The read must replace the whole value on the repeated key and still consume every byte.
  ASSERT_TRUE(form.read(c, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at(1), later);
  EXPECT_EQ(c.position(), b.size());
}

TEST(Primitives, U32ArrayAlignAndFixed) {
  Fixture arr{1, 0, 0, 0, 2, 0, 0, 0};
  // Reads a given number of u32 values with no count in the data.
  EXPECT_EQ(*read_u32_array(arr.cursor, 2), (std::vector<std::uint32_t>{1, 2}));
  Fixture short_arr{1, 0, 0, 0, 2};
  EXPECT_TRUE(read_u32_array(short_arr.cursor, 2).error().is_end_of_data());
  Fixture inflated{1, 0, 0, 0};
  // A count of 0x7FFFFFFF against four bytes of data is end of data.
  EXPECT_TRUE(read_u32_array(inflated.cursor, 0x7FFFFFFF).error().is_end_of_data());

  Bytes none;
  ByteCursor c(none);
  // align4 rounds the position up to a multiple of four, leaving multiples unchanged: 5, 6 and 7
  // go to 8, 13 to 16; positions past an empty buffer still move.
  for (auto [from, to] : {std::pair{0, 0}, {4, 4}, {8, 8}, {5, 8}, {6, 8}, {7, 8}, {13, 16}}) {
    c.set_position(static_cast<std::uint64_t>(from));
    align4(c);
    EXPECT_EQ(c.position(), static_cast<std::uint64_t>(to));
  }
  Fixture fixed{1, 2, 3};
  // The first read takes bytes 1 and 2; only one byte is left for the second read, which is end of
  // data.
  EXPECT_EQ((*read_fixed<2>(fixed.cursor)), (std::array<std::uint8_t, 2>{1, 2}));
  EXPECT_TRUE(read_fixed<2>(fixed.cursor).error().is_end_of_data());
}
