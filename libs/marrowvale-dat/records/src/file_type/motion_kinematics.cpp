#include "marrowvale/dat/file_type/motion_kinematics.hpp"

#include <fmt/format.h>

#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

namespace {

// A u32 count, then u32 keys each followed by a value; `min_entry` bytes at least.
template <class Key = codec::Plain>
constexpr codec::Map<codec::U32Count, Key> counted_map(std::size_t min_entry) {
  return {{}, {}, {}, min_entry};
}

}  // namespace

template <class IO, class S>
void KinematicsCycle::describe(IO& io, S& s) {
  const auto flags = io.template presence<std::uint8_t>(s.first_vector, s.second_vector);
  io.field_if(flags & 0x01, "first_vector", s.first_vector, codec::Plain{});
  io.field_if(flags & 0x02, "second_vector", s.second_vector, codec::Plain{});
}
MV_DEFINE_RECORD(KinematicsCycle)

template <class IO, class S>
void MotionKinematicsTable::describe(IO& io, S& s) {
  io.field("table_id", s.table_id);
  io.field("parameter", s.parameter);
  io.field("cycles", s.cycles, counted_map(5));
}
MV_DEFINE_RECORD(MotionKinematicsTable)

template <class IO, class S>
void MotionKinematics::describe(IO& io, S& s) {
  io.field("id", s.id);
  io.field("version", s.version);
  io.field("setup_defaults", s.setup_defaults, counted_map(8));
  // Only table_id is stored; the decoder keys each table by it.
  io.field("tables", s.tables,
           counted_map<codec::KeyInValue<&MotionKinematicsTable::table_id>>(12));
}

ReadResult<MotionKinematics> MotionKinematics::read(ByteCursor& c) {
  return common::decode_record<MotionKinematics>(
      c, MV_RECORD_INFO(MotionKinematics, common::Context::None, true));
}

ReadResult<void> MotionKinematics::read_into(ByteCursor& c, MotionKinematics& out) {
  return common::decode_record_into(
      c, MV_RECORD_INFO(MotionKinematics, common::Context::None, true), out);
}

WriteResult MotionKinematics::write(OutputBuffer& out) const {
  // A table stored under another key than its table_id would come back under
  // the wrong key or replace another table. Checked before anything is
  // written; the lowest such key is named, whatever the map's order.
  for (const auto* e : common::sorted_entries(tables)) {
    if (e->second.table_id != e->first) {
      return std::unexpected(common::unencodable(fmt::format(
          "motion kinematics table under key {} has table_id {}", e->first, e->second.table_id)));
    }
  }
  return common::encode_record(out, *this);
}
MV_DEFINE_RECORD_VIEWS(MotionKinematics, common::Context::None, true)

}  // namespace marrowvale::dat
