#include "marrowvale/common/math.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace marrowvale::common {

ReadResult<Vector3> Vector3::read(ByteCursor& cursor) {
  RecordScope scope(cursor, "Vector3");
  Vector3 v;
  MV_FIELD(v.x, scope, "x", cursor.read_f32());
  MV_FIELD(v.y, scope, "y", cursor.read_f32());
  MV_FIELD(v.z, scope, "z", cursor.read_f32());
  return v;
}

void Vector3::write(OutputBuffer& out) const {
  out.write_f32(x);
  out.write_f32(y);
  out.write_f32(z);
}

ReadResult<Quaternion> Quaternion::read(ByteCursor& cursor) {
  RecordScope scope(cursor, "Quaternion");
  Quaternion q;
  MV_FIELD(q.w, scope, "w", cursor.read_f32());
  MV_FIELD(q.x, scope, "x", cursor.read_f32());
  MV_FIELD(q.y, scope, "y", cursor.read_f32());
  MV_FIELD(q.z, scope, "z", cursor.read_f32());
  return q;
}

namespace {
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
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

std::string Vector3::debug() const {
  return fmt::format("Vector3 {{ x: {}, y: {}, z: {} }}", debug_float(x), debug_float(y),
                     debug_float(z));
}

std::string Quaternion::debug() const {
  return fmt::format("Quaternion {{ w: {}, x: {}, y: {}, z: {} }}", debug_float(w), debug_float(x),
                     debug_float(y), debug_float(z));
}

}  // namespace marrowvale::common
