/*
 * Reads character appearance records from a ByteCursor: compact data ids, object descriptions made
 * of three counted lists, and hair, eye, face and gear records built on them. ObjDesc aligns to a
 * 4-byte boundary before and after itself, so the records that hold one can read their fields back
 * to back. Each type also has a debug string built with DebugStruct.
 */
#include "marrowvale/dat/file_type/appearance.hpp"

#include "marrowvale/common/debug.hpp"
#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

using common::DebugStruct;

// If the first word's high bit is clear, it is the value: 0x0012 with prefix 0x04000000 gives
// 0x04000012. If it is set, the first word's low 14 bits become the high half above a second word,
// so 0x8001 then 0x0002 gives prefix + 0x10002.
ReadResult<std::uint32_t> read_known_type_data_id(ByteCursor& c, std::uint32_t prefix) {
  MV_TRY(const std::uint16_t w0, c.read_u16());
  if ((w0 & 0x8000) == 0) return prefix + w0;
  MV_TRY(const std::uint16_t w1, c.read_u16());
  return prefix + ((std::uint32_t{w0 & 0x3FFFu} << 16) | w1);
}

namespace {

// Offset and length are stored in units of 8, so a length byte of 3 means 24, and a length byte of
// 0 means 2048.
ReadResult<IdRange> read_range(ByteCursor& c) {
  IdRange r;
  MV_TRY(r.id, read_known_type_data_id(c, 0x04000000));
  MV_TRY(const std::uint8_t offset_unit, c.read_u8());
  MV_TRY(const std::uint8_t length_unit, c.read_u8());
  r.offset = std::uint32_t{offset_unit} * 8;
  r.length = length_unit == 0 ? 2048 : std::uint32_t{length_unit} * 8;
  return r;
}

ReadResult<IndexedIdPair> read_pair(ByteCursor& c) {
  IndexedIdPair p;
  MV_TRY(p.index, c.read_u8());
  MV_TRY(p.first_id, read_known_type_data_id(c, 0x05000000));
  MV_TRY(p.second_id, read_known_type_data_id(c, 0x05000000));
  return p;
}

ReadResult<IndexedId> read_indexed(ByteCursor& c) {
  IndexedId i;
  MV_TRY(i.index, c.read_u8());
  MV_TRY(i.id, read_known_type_data_id(c, 0x01000000));
  return i;
}

}  // namespace

// Byte 0 of the header is skipped, and the base id is present only when there is at least one
// range.
ReadResult<ObjDesc> ObjDesc::read(ByteCursor& c) {
  align4(c);
  MV_TRY(const auto header, c.read_bytes(4));  // unused byte, then the three counts
  const std::uint8_t ranges = header[1], pairs = header[2], ids = header[3];
  ObjDesc d;
  if (ranges > 0) {
    MV_TRY(d.base_id, read_known_type_data_id(c, 0x04000000));
    MV_TRY(d.id_ranges, read_exact_count_vec(c, ranges, read_range, 4));
  }
  MV_TRY(d.id_pairs, read_exact_count_vec(c, pairs, read_pair, 5));
  MV_TRY(d.indexed_ids, read_exact_count_vec(c, ids, read_indexed, 3));
  align4(c);
  return d;
}

ReadResult<HairStyle> HairStyle::read(ByteCursor& c) {
  HairStyle h;
  MV_TRY(h.first_value, c.read_u32());
  MV_TRY(const std::uint8_t flag, c.read_u8());
  // Only a byte of exactly 1 reads as true; every other value reads as false.
  h.flag = flag == 1;
  MV_TRY(h.second_value, c.read_u32());
  MV_TRY(h.obj_desc, ObjDesc::read(c));
  return h;
}

ReadResult<EyeStrip> EyeStrip::read(ByteCursor& c) {
  EyeStrip e;
  MV_TRY(e.first_value, c.read_u32());
  MV_TRY(e.second_value, c.read_u32());
  MV_TRY(e.first_obj_desc, ObjDesc::read(c));
  MV_TRY(e.second_obj_desc, ObjDesc::read(c));
  return e;
}

ReadResult<FaceStrip> FaceStrip::read(ByteCursor& c) {
  FaceStrip f;
  MV_TRY(f.value, c.read_u32());
  MV_TRY(f.obj_desc, ObjDesc::read(c));
  return f;
}

ReadResult<Gear> Gear::read(ByteCursor& c) {
  Gear g;
  // The name is a length-prefixed .NET string, decoded to UTF-8 like the other record text.
  MV_TRY(g.name, read_dotnet_string(c));
  MV_TRY(g.first_value, c.read_u32());
  MV_TRY(g.second_value, c.read_u32());
  return g;
}

// The debug strings list the fields in the order their records are read.
std::string IdRange::debug() const {
  return DebugStruct("IdRange")
      .field("id", id)
      .field("offset", offset)
      .field("length", length)
      .finish();
}
std::string IndexedIdPair::debug() const {
  return DebugStruct("IndexedIdPair")
      .field("index", index)
      .field("first_id", first_id)
      .field("second_id", second_id)
      .finish();
}
std::string IndexedId::debug() const {
  return DebugStruct("IndexedId").field("index", index).field("id", id).finish();
}
std::string ObjDesc::debug() const {
  return DebugStruct("ObjDesc")
      .field("base_id", base_id)
      .field("id_ranges", id_ranges)
      .field("id_pairs", id_pairs)
      .field("indexed_ids", indexed_ids)
      .finish();
}
std::string HairStyle::debug() const {
  return DebugStruct("HairStyle")
      .field("first_value", first_value)
      .field("flag", flag)
      .field("second_value", second_value)
      .field("obj_desc", obj_desc)
      .finish();
}
std::string EyeStrip::debug() const {
  return DebugStruct("EyeStrip")
      .field("first_value", first_value)
      .field("second_value", second_value)
      .field("first_obj_desc", first_obj_desc)
      .field("second_obj_desc", second_obj_desc)
      .finish();
}
std::string FaceStrip::debug() const {
  return DebugStruct("FaceStrip").field("value", value).field("obj_desc", obj_desc).finish();
}
std::string Gear::debug() const {
  return DebugStruct("Gear")
      .field("name", name)
      .field("first_value", first_value)
      .field("second_value", second_value)
      .finish();
}

}  // namespace marrowvale::dat
