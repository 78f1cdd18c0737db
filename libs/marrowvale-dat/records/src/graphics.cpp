/*
 * Describes a Frame as its origin followed by its orientation.
 */
#include "marrowvale/dat/graphics.hpp"

namespace marrowvale::dat {

template <class IO, class S>
void Frame::describe(IO& io, S& s) {
  io.field("origin", s.origin);
  io.field("orientation", s.orientation);
}
MV_DEFINE_RECORD(Frame, common::Context::Entries)

}  // namespace marrowvale::dat
