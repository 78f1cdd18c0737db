/*
 * Reads a Frame as a Vector3 origin followed by a Quaternion orientation, both under the "Frame"
 * record scope, and formats it for debugging.
 */
#include "marrowvale/dat/graphics.hpp"

#include <fmt/format.h>

namespace marrowvale::dat {

ReadResult<Frame> Frame::read(ByteCursor& cursor) {
  RecordScope scope(cursor, "Frame");
  Frame f;
  MV_FIELD(f.origin, scope, "origin", Vector3::read(cursor));
  MV_FIELD(f.orientation, scope, "orientation", Quaternion::read(cursor));
  return f;
}

std::string Frame::debug() const {
  // The doubled braces are fmt escapes for literal braces.
  return fmt::format("Frame {{ origin: {}, orientation: {} }}", origin.debug(),
                     orientation.debug());
}

}  // namespace marrowvale::dat
