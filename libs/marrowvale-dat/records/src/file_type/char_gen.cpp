/*
 * Describes the character-generation records as nested containers, each field listed in stored
 * order. CharGen holds starter areas and a map of heritage groups. Each heritage group holds
 * templates and a map of genders, and each gender holds its appearance lists. Lists and maps open
 * with a smart count. Each size passed to a list or map is the least number of bytes one element
 * or entry can take.
 */
#include "marrowvale/dat/file_type/char_gen.hpp"

#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

namespace {

using codec::DotnetString;
using codec::SmartVec;

// A list of u32 behind a smart count.
constexpr SmartVec<> kU32List{4};

// A smart count, then 4-byte keys each followed by a value of at least
// `min_value` bytes.
constexpr codec::Map<codec::SmartCount> smart_map(std::size_t min_value) {
  // The last member is the least size of one entry. For example, smart_map(41) allows 45 bytes per
  // gender entry: a 4-byte key plus at least 41 bytes of value.
  return {{}, {}, {}, 4 + min_value};
}

}  // namespace

template <class IO, class S>
void StarterLocation::describe(IO& io, S& s) {
  io.field("location_id", s.location_id);
  io.field("frame", s.frame);
}
MV_DEFINE_RECORD(StarterLocation)

template <class IO, class S>
void StarterArea::describe(IO& io, S& s) {
  io.field("name", s.name, DotnetString{});
  // 32 is the least size of one starter location, in the same sense as the 4 of kU32List.
  io.field("locations", s.locations, SmartVec<>{32});
}
MV_DEFINE_RECORD(StarterArea)

template <class IO, class S>
void CharacterTemplate::describe(IO& io, S& s) {
  io.field("name", s.name, DotnetString{});
  io.field("values", s.values);
  io.field("first_list", s.first_list, kU32List);
  io.field("second_list", s.second_list, kU32List);
}
MV_DEFINE_RECORD(CharacterTemplate)

template <class IO, class S>
void CharacterGenGender::describe(IO& io, S& s) {
  io.field("name", s.name, DotnetString{});
  io.field("values", s.values);
  io.field("obj_desc", s.obj_desc);
  io.field("first_list", s.first_list, kU32List);
  io.field("hair_styles", s.hair_styles, SmartVec<>{9});
  io.field("second_list", s.second_list, kU32List);
  io.field("eye_strips", s.eye_strips, SmartVec<>{8});
  // Each element of face_strip_lists is itself a smart-counted list, and each face strip in it
  // takes at least 4 bytes.
  io.field("face_strip_lists", s.face_strip_lists, codec::Each<SmartVec<>>{{4}});
  io.field("gear_lists", s.gear_lists, codec::Each<SmartVec<>>{{9}});
  io.field("third_list", s.third_list, kU32List);
}
MV_DEFINE_RECORD(CharacterGenGender)

template <class IO, class S>
void HeritageGroup::describe(IO& io, S& s) {
  io.field("name", s.name, DotnetString{});
  io.field("values", s.values);
  io.field("first_list", s.first_list, kU32List);
  io.field("second_list", s.second_list, kU32List);
  io.field("triples", s.triples, SmartVec<>{12});
  io.field("templates", s.templates, SmartVec<>{35});
  // One byte between the templates and the gender map is stepped over.
  io.skip(1);
  io.field("genders", s.genders, smart_map(41));
}
MV_DEFINE_RECORD(HeritageGroup)

template <class IO, class S>
void CharGen::describe(IO& io, S& s) {
  io.field("id", s.id);
  io.skip(4);
  io.field("starter_areas", s.starter_areas, SmartVec<>{2});
  io.skip(1);
  io.field("heritage_groups", s.heritage_groups, smart_map(26));
}
MV_DEFINE_RECORD(CharGen, common::Context::None, true)

}  // namespace marrowvale::dat
