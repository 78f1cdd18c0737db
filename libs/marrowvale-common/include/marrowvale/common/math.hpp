#pragma once
// Vector and rotation records of the DAT formats: IEEE-754 floats taken bit
// for bit, no normalisation.

#include "marrowvale/common/record.hpp"

namespace marrowvale::common {

/// Three f32 components, 12 bytes.
struct Vector3 {
  float x = 0, y = 0, z = 0;

  /// Reads 12 bytes; on failure the cursor is back at the vector's start.
  [[nodiscard]] static ReadResult<Vector3> read(ByteCursor& cursor);
  /// Reads 12 bytes into `out` in place, as read does.
  [[nodiscard]] static ReadResult<void> read_into(ByteCursor& cursor, Vector3& out);
  /// Writes the 12 bytes x, y, z.
  void write(OutputBuffer& out) const;
  void visit(RecordVisitor& visitor) const;
  std::string debug() const;
  template <class IO, class Self>
  static void describe(IO& io, Self& self);
  /// Bitwise equality, so NaN payloads compare equal to themselves.
  friend bool operator==(const Vector3& a, const Vector3& b);
};

/// A rotation stored scalar first: w, x, y, z, 16 bytes.
struct Quaternion {
  float w = 0, x = 0, y = 0, z = 0;

  MV_RECORD(Quaternion);
  friend bool operator==(const Quaternion& a, const Quaternion& b);
};

/// Formats a float for debug output ("NaN", "inf" and "-inf" for non-finite values).
std::string debug_float(double v);

}  // namespace marrowvale::common
