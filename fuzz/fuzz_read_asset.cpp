// Hostile archives read the way the repository reads them: the four record
// keys looked up, decompressed under the read limits and decoded within the
// decoders' memory budget.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"

using namespace marrowvale::dat;

namespace {

template <class T>
void read_record(const MvaReader& reader, std::string_view label) {
  auto bytes = reader.get_file_in_namespace(label, T::FILE_ID);
  if (!bytes) return;
  if (bytes->size() > reader.limits().max_payload_size) __builtin_trap();
  ByteCursor c(*bytes, reader.limits().decode_budget(bytes->size()));
  (void)T::read(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader =
      MvaReader::from_source(memory_source(Bytes(data, data + size)), fuzz_support::kLimits);
  if (!reader) return 0;
  read_record<CharGen>(*reader, "eor/portal");
  read_record<SpellTable>(*reader, "eor/portal");
  read_record<ChatPoseTable>(*reader, "eor/portal");
  read_record<MotionKinematics>(*reader, "marrowvale/core");
  return 0;
}
