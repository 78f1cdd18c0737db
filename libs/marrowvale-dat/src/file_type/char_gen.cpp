/*
 * Decodes the character-generation record into nested structs and renders each one for debugging.
 * CharGen::read reads an id, skips 4 bytes, reads the starter areas, skips 1 byte, and then reads
 * a u32-keyed map of heritage groups. Each heritage group holds templates and an i32-keyed map of
 * genders. Each gender in turn holds hair styles, eye strips, face-strip lists and gear lists.
 * Every field is read strictly in stream order, and the first failing read ends the whole decode
 * with its error.
 */
#include "marrowvale/dat/file_type/char_gen.hpp"

#include "marrowvale/common/debug.hpp"
#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

using common::DebugStruct;

namespace {

// Reads N consecutive u32 values into a zeroed array, returning the first read error as soon as
// one occurs; for example, N = 8 consumes 32 bytes.
template <std::size_t N>
ReadResult<std::array<std::uint32_t, N>> read_values(ByteCursor& c) {
  std::array<std::uint32_t, N> out{};
  for (auto& v : out) {
    MV_TRY(v, c.read_u32());
  }
  return out;
}

// Gives read_smart_vec a plain, non-template reader for 12-byte elements of three u32.
ReadResult<std::array<std::uint32_t, 3>> read_triple(ByteCursor& c) {
  return read_values<3>(c);
}

// Advances the cursor n bytes without reading them; no bound is checked here, so an overrun
// surfaces only at the next read.
void skip(ByteCursor& c, std::uint64_t n) {
  c.set_position(c.position() + n);
}

}  // namespace

ReadResult<StarterLocation> StarterLocation::read(ByteCursor& c) {
  StarterLocation l;
  MV_TRY(l.location_id, c.read_u32());
  MV_TRY(l.frame, Frame::read(c));
  return l;
}

ReadResult<StarterArea> StarterArea::read(ByteCursor& c) {
  StarterArea a;
  MV_TRY(a.name, read_dotnet_string(c));
  MV_TRY(a.locations, read_smart_vec(c, StarterLocation::read, 32));
  return a;
}

ReadResult<CharacterTemplate> CharacterTemplate::read(ByteCursor& c) {
  CharacterTemplate t;
  MV_TRY(t.name, read_dotnet_string(c));
  MV_TRY(t.values, read_values<8>(c));
  MV_TRY(t.first_list, read_smart_vec(c, read_u32_element, 4));
  MV_TRY(t.second_list, read_smart_vec(c, read_u32_element, 4));
  return t;
}

ReadResult<CharacterGenGender> CharacterGenGender::read(ByteCursor& c) {
  CharacterGenGender g;
  MV_TRY(g.name, read_dotnet_string(c));
  MV_TRY(g.values, read_values<9>(c));
  MV_TRY(g.obj_desc, ObjDesc::read(c));
  MV_TRY(g.first_list, read_smart_vec(c, read_u32_element, 4));
  MV_TRY(g.hair_styles, read_smart_vec(c, HairStyle::read, 9));
  MV_TRY(g.second_list, read_smart_vec(c, read_u32_element, 4));
  MV_TRY(g.eye_strips, read_smart_vec(c, EyeStrip::read, 8));
  // The number of face-strip lists is fixed by the array's type, not by the data; each list
  // carries its own smart count.
  for (auto& list : g.face_strip_lists) {
    MV_TRY(list, read_smart_vec(c, FaceStrip::read, 4));
  }
  for (auto& list : g.gear_lists) {
    MV_TRY(list, read_smart_vec(c, Gear::read, 9));
  }
  MV_TRY(g.third_list, read_smart_vec(c, read_u32_element, 4));
  return g;
}

ReadResult<HeritageGroup> HeritageGroup::read(ByteCursor& c) {
  HeritageGroup h;
  MV_TRY(h.name, read_dotnet_string(c));
  MV_TRY(h.values, read_values<5>(c));
  MV_TRY(h.first_list, read_smart_vec(c, read_u32_element, 4));
  MV_TRY(h.second_list, read_smart_vec(c, read_u32_element, 4));
  MV_TRY(h.triples, read_smart_vec(c, read_triple, 12));
  MV_TRY(h.templates, read_smart_vec(c, CharacterTemplate::read, 35));
  // One uninterpreted byte sits between the templates and the gender map; dropping this skip would
  // shift every later field.
  skip(c, 1);
  MV_TRY(h.genders, (read_smart_map<std::int32_t>(c, CharacterGenGender::read, 41)));
  return h;
}

ReadResult<CharGen> CharGen::read(ByteCursor& c) {
  // The whole nested decode runs inside guard_allocation; the record is built in the lambda and
  // returned through it.
  return guard_allocation(c, [&]() -> ReadResult<CharGen> {
    CharGen g;
    MV_TRY(g.id, c.read_u32());
    // Four uninterpreted bytes follow the id and are passed over before the starter areas.
    skip(c, 4);
    MV_TRY(g.starter_areas, read_smart_vec(c, StarterArea::read, 2));
    // Another single uninterpreted byte precedes the heritage-group map.
    skip(c, 1);
    MV_TRY(g.heritage_groups, (read_smart_map<std::uint32_t>(c, HeritageGroup::read, 26)));
    return g;
  });
}

std::string StarterLocation::debug() const {
  return DebugStruct("StarterLocation")
      .field("location_id", location_id)
      .field("frame", frame)
      .finish();
}
std::string StarterArea::debug() const {
  return DebugStruct("StarterArea").field("name", name).field("locations", locations).finish();
}
std::string CharacterTemplate::debug() const {
  return DebugStruct("CharacterTemplate")
      .field("name", name)
      .field("values", values)
      .field("first_list", first_list)
      .field("second_list", second_list)
      .finish();
}
std::string CharacterGenGender::debug() const {
  return DebugStruct("CharacterGenGender")
      .field("name", name)
      .field("values", values)
      .field("obj_desc", obj_desc)
      .field("first_list", first_list)
      .field("hair_styles", hair_styles)
      .field("second_list", second_list)
      .field("eye_strips", eye_strips)
      .field("face_strip_lists", face_strip_lists)
      .field("gear_lists", gear_lists)
      .field("third_list", third_list)
      .finish();
}
std::string HeritageGroup::debug() const {
  return DebugStruct("HeritageGroup")
      .field("name", name)
      .field("values", values)
      .field("first_list", first_list)
      .field("second_list", second_list)
      .field("triples", triples)
      .field("templates", templates)
      .field("genders", genders)
      .finish();
}
std::string CharGen::debug() const {
  return DebugStruct("CharGen")
      .field("id", id)
      .field("starter_areas", starter_areas)
      .field("heritage_groups", heritage_groups)
      .finish();
}

}  // namespace marrowvale::dat
