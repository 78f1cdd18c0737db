/*
 * Tests that Vector3 and Quaternion read and write little-endian 32-bit floats bit for bit, NaN
 * payloads and negative zero included. On a short read, the cursor returns to where the read
 * began. The error then carries one context entry naming the field that ran out.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "marrowvale/common/math.hpp"

using namespace marrowvale::common;

TEST(Vector3, DecodesAndEncodesExactBytes) {
  // These are IEEE-754 1.0, 2.0 and 3.0 (0x3F800000, 0x40000000, 0x40400000), each stored low byte
  // first.
  const Bytes bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40};
  ByteCursor c(bytes);
  auto v = Vector3::read(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Vector3{1, 2, 3}));
  EXPECT_EQ(c.position(), 12u);
  OutputBuffer out;
  Vector3{1, 2, 3}.write(out);
  EXPECT_EQ(out.bytes(), bytes);
}

TEST(Vector3, KeepsNanPayloadBits) {
  const float nan = std::bit_cast<float>(0x7FC01234u);
  const float neg_inf = -std::numeric_limits<float>::infinity();
  OutputBuffer out;
  Vector3{nan, neg_inf, -0.0f}.write(out);
  ByteCursor c(out.bytes());
  auto v = Vector3::read(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v->x), 0x7FC01234u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(v->z), 0x80000000u);
  EXPECT_EQ(v->debug(), "Vector3 { x: NaN, y: -inf, z: -0 }");
}

struct Cut {
  std::size_t available;
  const char* entry;
};

TEST(Vector3, CutShortRestoresCursorWithFieldEntry) {
  // With 0 bytes available, x fails; with 4, y fails; with 11, z fails because 3 bytes are short
  // of 4.
  for (Cut cut : {Cut{0, "x"}, Cut{4, "y"}, Cut{11, "z"}}) {
    Bytes data(cut.available + 1, 0);  // leading byte so the start is not 0
    ByteCursor c(data);
    c.set_position(1);
    auto v = Vector3::read(c);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is_end_of_data());
    ASSERT_EQ(v.error().context().size(), 1u);
    EXPECT_EQ(v.error().context()[0].text,
              std::string("While parsing field '") + cut.entry + "' in Vector3");
    EXPECT_EQ(v.error().context()[0].file, "libs/marrowvale-common/src/math.cpp");
    // The cursor returns to the start of the read, 1, not to 0.
    EXPECT_EQ(c.position(), 1u);
  }
}

TEST(Quaternion, ScalarFirstAndAnyBits) {
  OutputBuffer out;
  // Read back as w = 0.5, x = 1, y = 2, z = NaN, so the scalar comes first.
  for (float f : {0.5f, 1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) out.write_f32(f);
  ByteCursor c(out.bytes());
  auto q = Quaternion::read(c);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->w, 0.5f);
  EXPECT_EQ(q->y, 2.0f);
  // Nine bytes hold w, x and one byte of y, so y fails and the cursor returns to 0.
  ByteCursor shortc(std::span(out.bytes()).first(9));
  auto bad = Quaternion::read(shortc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context()[0].text, "While parsing field 'y' in Quaternion");
  EXPECT_EQ(shortc.position(), 0u);
}
