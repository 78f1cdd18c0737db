/*
 * Tests for the byte cursor, output buffer and error types, using only their public calls. Reads
 * decode little-endian integers and advance a position. A read fails with an end-of-data ReadError
 * when too few bytes remain. The output buffer writes at a settable position and zero-fills any
 * gap. ReadError renders offsets, variant attempts, context chains and a debug form, and each copy
 * keeps its own contents.
 */
#include <gtest/gtest.h>

#include "marrowvale/common/cursor.hpp"

using namespace marrowvale::common;

TEST(ByteCursor, ReadsLittleEndianAndFailsAtEndOfData) {
  const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFF};
  ByteCursor c(data);
  // Bytes 01 02 read low byte first give 0x0201, which pins little-endian order.
  EXPECT_EQ(*c.read_u16(), 0x0201);
  EXPECT_EQ(*c.read_u8(), 0x03);
  EXPECT_EQ(*c.read_u8(), 0x04);
  EXPECT_EQ(*c.read_u32(), 0x08070605u);
  // The last four bytes are all 0xFF, which is -1 as a signed 32-bit value; this read ends exactly
  // at the data's size, 12.
  EXPECT_EQ(*c.read_i32(), -1);
  EXPECT_EQ(c.position(), 12u);
  auto r = c.read_u8();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_end_of_data());
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");

  // The cursor sees only the eight-byte view it was given, and read_u64 assembles 01 through 08
  // low byte first.
  ByteCursor floats(std::span<const std::uint8_t>(data).first(8));
  EXPECT_EQ(*floats.read_u64(), 0x0807060504030201ull);
}

TEST(ByteCursor, ShortReadAndPositionPastTheEnd) {
  const Bytes three{1, 2, 3};
  ByteCursor c(three);
  // A four-byte read with three bytes left fails as a whole, with the same text as any end-of-data
  // failure.
  EXPECT_EQ(c.read_u32().error().message(), "failed to fill whole buffer");
  // A position beyond the size is accepted, and remaining() reports 0 instead of wrapping.
  c.set_position(100);
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_TRUE(c.read_u8().error().is_end_of_data());
  EXPECT_TRUE(c.read_bytes(0).has_value());  // an empty read past the end is fine
  c.set_position(1);
  // From position 1, the bytes {2, 3} remain, so the second one read is 3.
  auto two = c.read_bytes(2);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[1], 3);
  // A huge length must not wrap the bounds check.
  c.set_position(1);
  // With unsigned arithmetic, 1 + ~0ull wraps to 0, which is within size 3; the read must still
  // fail.
  EXPECT_FALSE(c.read_bytes(~0ull));
}

TEST(OutputBuffer, ZeroFillsGapsAndOverwrites) {
  OutputBuffer out;
  // On an empty buffer, writing at 6 fills bytes 0 to 5 with zeros before 01 02 03 04, giving size
  // 10.
  out.set_position(6);
  out.write_u32(0x04030201);
  EXPECT_EQ(out.bytes(), (Bytes{0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  // A write before the end overwrites in place, so the size stays 10 and the position advances to
  // 1.
  out.set_position(0);
  out.write_u8(9);
  EXPECT_EQ(out.bytes().size(), 10u);
  EXPECT_EQ(out.bytes()[0], 9);
  EXPECT_EQ(out.position(), 1u);
}

TEST(ReadError, Rendering) {
  // Offset 16 is rendered in hex, as 0x10, after the message.
  EXPECT_EQ(ReadError::assertion(16, "Unsupported PString length size").message(),
            "Unsupported PString length size at 0x10");
  EXPECT_EQ(ReadError(IoError::write_zero()).message(), "failed to write whole buffer");

  std::vector<VariantFailure> attempts;
  attempts.push_back({"A", ReadError::assertion(4, "assertion failed: `x == 1`")});
  attempts.push_back({"B", ReadError::end_of_data()});
  // Each attempt goes on its own indented line under the header, in its own rendering; with no
  // attempts, only the header remains.
  EXPECT_EQ(
      ReadError::variant(4, std::move(attempts)).message(),
      "no variants matched at 0x4:\n  A: assertion failed: `x == 1` at 0x4\n  B: failed to fill "
      "whole buffer");
  EXPECT_EQ(ReadError::variant(0x20, {}).message(), "no variants matched at 0x20");

  // The second with_context appends to the existing entry list. An entry with an empty file prints
  // no location.
  auto chained =
      ReadError::end_of_data()
          .with_context(ContextEntry{"While parsing field 'z' in Vector3", "src/math.cpp", 7})
          .with_context(ContextEntry{"While parsing field 'origin' in Frame", "", 0});
  EXPECT_EQ(chained.kind(), ReadError::Kind::Context);
  ASSERT_EQ(chained.context().size(), 2u);  // appended, not wrapped twice
  // is_end_of_data looks through the context to the error underneath.
  EXPECT_TRUE(chained.is_end_of_data());
  EXPECT_EQ(chained.message(),
            "failed to fill whole buffer\n\nContext:\n  0: While parsing field 'z' in Vector3 at "
            "src/math.cpp:7\n  1: While parsing field 'origin' in Frame");
  // The debug form lists only the context texts, without their file and line.
  EXPECT_EQ(
      chained.debug(),
      "WithContext { error: Io(IoError { kind: UnexpectedEof, message: \"failed to fill whole "
      "buffer\" }), context: [\"While parsing field 'z' in Vector3\", \"While parsing field "
      "'origin' in Frame\"] }");
}

// The contents sit behind one pointer: a copy must own its own, so changing
// one leaves the other as it was, and a moved-from error stays usable.
TEST(ReadError, CopiesAreIndependentAndMovedFromReadsAsEndOfData) {
  const ReadError original = ReadError::assertion(8, "assertion failed: `n > 0`");
  ReadError copy = original;
  // The failure point lands on the copy alone, and the debug form gains the suffix " in [Frame.n
  // at 0x8]".
  copy = std::move(copy).with_failure_point({"Frame", "n", 8});
  EXPECT_TRUE(original.failure_points().empty());
  ASSERT_EQ(copy.failure_points().size(), 1u);
  EXPECT_EQ(copy.assertion_message(), original.assertion_message());
  EXPECT_EQ(copy.debug(), original.debug() + " in [Frame.n at 0x8]");

  ReadError assigned = ReadError::end_of_data();
  assigned = copy;
  EXPECT_EQ(assigned.debug(), copy.debug());

  ReadError moved = std::move(copy);
  EXPECT_EQ(moved.message(), "assertion failed: `n > 0` at 0x8");
  // NOLINTNEXTLINE(bugprone-use-after-move): the state a moved-from error reports
  EXPECT_TRUE(copy.is_end_of_data());
  // A moved-from error renders exactly as a fresh end-of-data error.
  EXPECT_EQ(copy.message(), "failed to fill whole buffer");
}

TEST(IoError, OsTextCarriesCode) {
  auto e = IoError::from_errno(2);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), 2);
  EXPECT_EQ(e.kind(), IoErrorKind::Os);
  EXPECT_EQ(IoError::unexpected_eof().kind(), IoErrorKind::UnexpectedEof);
  // The text is wrapped in double quotes, and the quote, backslash and newline are escaped.
  EXPECT_EQ(debug_quote("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
}
