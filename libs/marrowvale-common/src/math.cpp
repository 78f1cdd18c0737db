/*
 * Defines the record codecs for Vector3 and Quaternion, whose describe functions list the fields
 * in the order the generic record code visits them, and compares both types bit for bit.
 * debug_float gives the text used for floats in debug output.
 */
#include "marrowvale/common/math.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace marrowvale::common {

template <class IO, class S>
void Vector3::describe(IO& io, S& s) {
  io.field("x", s.x);
  io.field("y", s.y);
  io.field("z", s.z);
}

ReadResult<Vector3> Vector3::read(ByteCursor& cursor) {
  return decode_record<Vector3>(cursor, MV_RECORD_INFO(Vector3, Context::Entries));
}

ReadResult<void> Vector3::read_into(ByteCursor& cursor, Vector3& out) {
  return decode_record_into(cursor, MV_RECORD_INFO(Vector3, Context::Entries), out);
}

void Vector3::write(OutputBuffer& out) const {
  (void)encode_record(out, *this);  // four-byte floats cannot fail
}
MV_DEFINE_RECORD_VIEWS(Vector3, Context::Entries)

template <class IO, class S>
void Quaternion::describe(IO& io, S& s) {
  io.field("w", s.w);
  io.field("x", s.x);
  io.field("y", s.y);
  io.field("z", s.z);
}
MV_DEFINE_RECORD(Quaternion, Context::Entries)

namespace {
// Comparing bit patterns makes a NaN equal to an identical NaN and keeps 0.0 and -0.0 apart, which
// float == does not.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
}  // namespace

bool operator==(const Vector3& a, const Vector3& b) {
  return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

bool operator==(const Quaternion& a, const Quaternion& b) {
  return same_bits(a.w, b.w) && same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

std::string debug_float(double v) {
  // NaN and the infinities get fixed spellings; every other value uses fmt's shortest round-trip
  // form, e.g. 0.1 prints as 0.1.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

}  // namespace marrowvale::common
