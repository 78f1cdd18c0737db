// The byte-order helpers, both ways and in both orders: on a little-endian
// host the big-endian rows take the swapping path a big-endian host takes
// for little-endian data, so each path runs whatever the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/common/cursor.hpp"

using namespace marrowvale::common;

namespace {

// A value and its bytes, least significant first.
template <class T>
struct Row {
  T value;
  // Holds exactly sizeof(T) bytes; check_rows builds the big-endian form by reversing them.
  std::array<std::uint8_t, sizeof(T)> little;
};

// Compares bit patterns, so that NaN payloads and -0.0 count.
template <class T>
auto bits(T v) {
  if constexpr (sizeof(T) == 1)
    return std::bit_cast<std::uint8_t>(v);
  else if constexpr (sizeof(T) == 2)
    return std::bit_cast<std::uint16_t>(v);
  else if constexpr (sizeof(T) == 4)
    return std::bit_cast<std::uint32_t>(v);
  else
    return std::bit_cast<std::uint64_t>(v);
}

// N is given explicitly at each call because the braced list alone cannot deduce the array type.
template <class T, std::size_t N>
void check_rows(const std::array<Row<T>, N>& rows) {
  for (const auto& row : rows) {
    // The unary plus promotes a uint8_t to int, so the trace shows a number rather than a
    // character.
    SCOPED_TRACE(testing::Message() << "value bits 0x" << std::hex << +bits(row.value));
    auto big = row.little;
    std::ranges::reverse(big);

    // Each row is checked through the span overload in both orders and through the pointer
    // overload in little-endian order.
    EXPECT_EQ(bits(load<T>(row.little, std::endian::little)), bits(row.value));
    EXPECT_EQ(bits(load<T>(big, std::endian::big)), bits(row.value));
    EXPECT_EQ(bits(load_le<T>(row.little.data())), bits(row.value));

    std::array<std::uint8_t, sizeof(T)> out{};
    store<T>(out, row.value, std::endian::little);
    EXPECT_EQ(out, row.little);
    store<T>(out, row.value, std::endian::big);
    EXPECT_EQ(out, big);
    // out is cleared first, so store_le must write every byte for the comparison to pass.
    out = {};
    store_le(out.data(), row.value);
    EXPECT_EQ(out, row.little);

    // Reading the bytes in the other order gives the swapped value, and swapping twice is a no-op.
    EXPECT_EQ(bits(load<T>(row.little, std::endian::big)), bits(reverse_bytes(row.value)));
    EXPECT_EQ(bits(reverse_bytes(reverse_bytes(row.value))), bits(row.value));
  }
}

}  // namespace

TEST(ByteOrder, IntegersBothWaysInBothOrders) {
  // The rows use patterns that a swap changes, e.g. 0x0201 is stored little-endian as 01 02 and
  // read big-endian gives 0x0102.
  check_rows<std::uint8_t, 2>({{{0x00, {0x00}}, {0xA5, {0xA5}}}});
  check_rows<std::uint16_t, 3>(
      {{{0x0201, {0x01, 0x02}}, {0xFF00, {0x00, 0xFF}}, {0x8001, {0x01, 0x80}}}});
  check_rows<std::uint32_t, 4>({{{0x04030201u, {0x01, 0x02, 0x03, 0x04}},
                                 {0x4D4F544Bu, {0x4B, 0x54, 0x4F, 0x4D}},
                                 {0x0E00000Eu, {0x0E, 0x00, 0x00, 0x0E}},
                                 {0xFFFFFFF0u, {0xF0, 0xFF, 0xFF, 0xFF}}}});
  // The signed rows put the sign bit in the last little-endian byte, as with INT32_MIN stored as
  // 00 00 00 80.
  check_rows<std::int32_t, 3>(
      {{{-1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
        {std::numeric_limits<std::int32_t>::min(), {0x00, 0x00, 0x00, 0x80}}}});
  check_rows<std::uint64_t, 2>(
      {{{0x0807060504030201ull, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {0x0000000100000000ull, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}}}});
}

TEST(ByteOrder, FloatsBitForBit) {
  // The float rows include -0.0 and a quiet NaN with a payload, which value comparison would
  // mishandle, and the smallest subnormal.
  check_rows<float, 5>({{{1.0f, {0x00, 0x00, 0x80, 0x3F}},
                         {-2.5f, {0x00, 0x00, 0x20, 0xC0}},
                         {-0.0f, {0x00, 0x00, 0x00, 0x80}},
                         {std::bit_cast<float>(0x7FC01234u), {0x34, 0x12, 0xC0, 0x7F}},
                         {std::bit_cast<float>(0x00000001u), {0x01, 0x00, 0x00, 0x00}}}});
  check_rows<double, 2>({{{1.0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
                          {-0.1, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0xBF}}}});
}

TEST(ByteOrder, CursorAndBufferUseTheSameOrder) {
  OutputBuffer out;
  out.write_u16(0x0201);
  out.write_u32(0x06050403u);
  out.write_i32(-2);
  out.write_u64(0x0E0D0C0B0A090807ull);
  out.write_f32(1.0f);
  out.write_f64(-0.1);
  // Each write appends at the end in little-endian order: 0x0201 gives 01 02, -2 as int32 gives FE
  // FF FF FF, and 1.0f gives 00 00 80 3F.
  const Bytes expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFE, 0xFF, 0xFF, 0xFF,
                       0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x00, 0x00,
                       0x80, 0x3F, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0xBF};
  EXPECT_EQ(out.bytes(), expected);

  // Reading back in the same order must return every value and consume all 30 bytes.
  ByteCursor c(expected);
  EXPECT_EQ(*c.read_u16(), 0x0201);
  EXPECT_EQ(*c.read_u32(), 0x06050403u);
  EXPECT_EQ(*c.read_i32(), -2);
  EXPECT_EQ(*c.read_u64(), 0x0E0D0C0B0A090807ull);
  EXPECT_EQ(*c.read_f32(), 1.0f);
  // Exact equality on -0.1 holds because its bits come back unchanged.
  EXPECT_EQ(*c.read_f64(), -0.1);
  EXPECT_EQ(c.remaining(), 0u);
}
