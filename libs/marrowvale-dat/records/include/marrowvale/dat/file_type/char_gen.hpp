/*
 * Declares the nested records of the character generator table. A CharGen holds its starter areas,
 * each a name with its locations, and its heritage groups keyed by an unsigned id. Each group
 * carries character templates and per-gender appearance options keyed by a signed id, built from
 * the ObjDesc, HairStyle, EyeStrip, FaceStrip and Gear records of appearance.hpp. Every type
 * compares memberwise through its defaulted equality, so two tables are equal only when every
 * nested list, array and map matches.
 */
#pragma once
// The character generator table ("eor/portal", 0x0E000002): starter areas and,
// per heritage group, templates and per-gender appearance options. Decode-only.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "marrowvale/common/flat_map.hpp"
#include "marrowvale/dat/cursor.hpp"
#include "marrowvale/dat/file_type/appearance.hpp"
#include "marrowvale/dat/graphics.hpp"

namespace marrowvale::dat {

struct StarterLocation {
  std::uint32_t location_id = 0;
  // The 28-byte placement of graphics.hpp: origin, then orientation.
  Frame frame;
  MV_RECORD(StarterLocation);
  friend bool operator==(const StarterLocation&, const StarterLocation&) = default;
};

struct StarterArea {
  std::string name;
  std::vector<StarterLocation> locations;
  MV_RECORD(StarterArea);
  friend bool operator==(const StarterArea&, const StarterArea&) = default;
};

struct CharacterTemplate {
  std::string name;
  std::array<std::uint32_t, 8> values{};
  std::vector<std::uint32_t> first_list;
  std::vector<std::uint32_t> second_list;
  MV_RECORD(CharacterTemplate);
  friend bool operator==(const CharacterTemplate&, const CharacterTemplate&) = default;
};

struct CharacterGenGender {
  std::string name;
  std::array<std::uint32_t, 9> values{};
  ObjDesc obj_desc;
  std::vector<std::uint32_t> first_list;
  std::vector<HairStyle> hair_styles;
  std::vector<std::uint32_t> second_list;
  std::vector<EyeStrip> eye_strips;
  // Fixed arrays, so a gender always has exactly two face strip lists and four gear lists,
  // whatever their lengths.
  std::array<std::vector<FaceStrip>, 2> face_strip_lists;
  std::array<std::vector<Gear>, 4> gear_lists;
  std::vector<std::uint32_t> third_list;
  MV_RECORD(CharacterGenGender);
  friend bool operator==(const CharacterGenGender&, const CharacterGenGender&) = default;
};

struct HeritageGroup {
  std::string name;
  std::array<std::uint32_t, 5> values{};
  std::vector<std::uint32_t> first_list;
  std::vector<std::uint32_t> second_list;
  std::vector<std::array<std::uint32_t, 3>> triples;
  std::vector<CharacterTemplate> templates;
  // Keyed by a signed 32-bit gender id, unlike the unsigned heritage group keys; a FlatMap holds
  // its entries sorted by key.
  common::FlatMap<std::int32_t, CharacterGenGender> genders;
  MV_RECORD(HeritageGroup);
  friend bool operator==(const HeritageGroup&, const HeritageGroup&) = default;
};

struct CharGen {
  static constexpr std::uint32_t FILE_ID = 0x0E000002;

  std::uint32_t id = 0;
  std::vector<StarterArea> starter_areas;
  common::FlatMap<std::uint32_t, HeritageGroup> heritage_groups;

  /// Decodes the table (bytes after it are ignored); encodes it.
  MV_RECORD(CharGen);
  friend bool operator==(const CharGen&, const CharGen&) = default;
};

}  // namespace marrowvale::dat
