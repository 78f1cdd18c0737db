// Each record decoder; the first byte picks the decoder. A failed decode
// puts the cursor back where the record began (for the records with context).
#include <cstdlib>

#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"

using namespace marrowvale::dat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteCursor c(std::span(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0:
      (void)CharGen::read(c);
      break;
    case 1:
      if (!SpellTable::read(c) && c.position() != 0) std::abort();
      break;
    case 2:
      if (!ChatPoseTable::read(c) && c.position() != 0) std::abort();
      break;
    default: {
      auto mk = MotionKinematics::read(c);
      if (mk) {
        // Decode then encode then decode gives the same record.
        OutputBuffer out;
        if (!mk->write(out)) std::abort();
        ByteCursor again(out.bytes());
        auto back = MotionKinematics::read(again);
        if (!back || !(*back == *mk)) std::abort();
      }
    }
  }
  return 0;
}
