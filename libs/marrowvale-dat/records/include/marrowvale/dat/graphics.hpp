#pragma once
// Frame: a placement made of a position and a rotation.

#include "marrowvale/common/math.hpp"
#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::dat {

using common::Quaternion;
using common::Vector3;

/// 28 bytes: origin then orientation.
struct Frame {
  Vector3 origin;
  Quaternion orientation;

  /// Reads 28 bytes; on failure the cursor is back at the frame's start.
  MV_RECORD(Frame);
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace marrowvale::dat
