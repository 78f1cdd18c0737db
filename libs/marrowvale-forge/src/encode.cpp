/*
 * Encoders that write DAT records in the byte layouts their readers expect. Text goes through
 * encode_text (Windows-1252, or a UTF-8 mark and UTF-8) before any of the string forms adds its
 * length: a fixed-width prefix, seven-bit groups, or a u16 with every byte's nibbles swapped.
 * Counts use the shortest smart-count form, and ids are stored as offsets from a fixed prefix in
 * one or two u16 values. Every map is written through sorted_entries, so the key order comes from
 * the keys and not from the hash table. Each top-level encoder fills one OutputBuffer front to
 * back and takes its bytes at the end.
 */
#include "marrowvale/forge/encode.hpp"

#include <algorithm>
#include <vector>

namespace marrowvale::forge {

namespace {

// kC1[i] is the code point stored as byte 0x80 + i; to_cp1252 searches it from the front.
constexpr char16_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes well-formed UTF-8 (encoder input comes from the library's own strings).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte decides the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // else four.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds six bits; the check on s.size() stops at the end of a cut-off
    // sequence. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::optional<std::uint8_t> to_cp1252(char32_t cp) {
  // ASCII and 0xA0–0xFF keep their own value as the byte; 0x80–0x9F can only come from the kC1
  // table.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint8_t>(cp);
  for (std::size_t i = 0; i < 32; ++i) {
    if (kC1[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

template <class Map>
auto sorted_entries(const Map& m) {
  // Collects pointers to the map's entries and orders them by key; they stay valid only while the
  // map is not changed.
  std::vector<const typename Map::value_type*> out;
  for (const auto& e : m) out.push_back(&e);
  std::ranges::sort(out, [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// Sends a whole encoded string to the buffer in one call.
void write_bytes(OutputBuffer& out, const Bytes& b) {
  out.write_bytes(b);
}

}  // namespace

Bytes encode_text(std::string_view utf8) {
  Bytes out;
  // A leading byte-order-mark look-alike must not be read as one: such text
  // goes out as UTF-8 with its own mark.
  bool fits = true;
  // Stops at the first code point without a Windows-1252 byte. Example: "a" followed by U+00E9
  // gives 0x61 0xE9.
  for (char32_t cp : code_points(utf8)) {
    auto b = to_cp1252(cp);
    if (!b) {
      fits = false;
      break;
    }
    out.push_back(*b);
  }
  // Checks for the UTF-16LE, UTF-16BE and UTF-8 marks at the start of the encoded bytes.
  const bool looks_like_bom =
      out.size() >= 2 &&
      ((out[0] == 0xFF && out[1] == 0xFE) || (out[0] == 0xFE && out[1] == 0xFF) ||
       (out.size() >= 3 && out[0] == 0xEF && out[1] == 0xBB && out[2] == 0xBF));
  if (fits && !looks_like_bom) return out;
  // Throws away the partial Windows-1252 bytes and stores the UTF-8 input unchanged after its
  // mark.
  out = {0xEF, 0xBB, 0xBF};
  out.insert(out.end(), utf8.begin(), utf8.end());
  return out;
}

void write_pstring(OutputBuffer& out, std::string_view text, std::uint32_t length_size) {
  const Bytes b = encode_text(text);
  // The length counts stored bytes after encoding, so U+00E9 counts 1 here, not its 2 UTF-8 bytes;
  // no padding is written, and callers add it where the layout needs it.
  if (length_size == 1) out.write_u8(static_cast<std::uint8_t>(b.size()));
  if (length_size == 2) out.write_u16(static_cast<std::uint16_t>(b.size()));
  if (length_size == 4) out.write_u32(static_cast<std::uint32_t>(b.size()));
  write_bytes(out, b);
}

void write_dotnet_string(OutputBuffer& out, std::string_view text) {
  const Bytes b = encode_text(text);
  std::uint64_t n = b.size();
  // Seven bits per byte, lowest group first, with bit 7 set while more follow. Example: 128
  // becomes 0x80 0x01. The do-while writes a single 0x00 for an empty string.
  do {
    std::uint8_t byte = n & 0x7F;
    n >>= 7;
    if (n) byte |= 0x80;
    out.write_u8(byte);
  } while (n);
  write_bytes(out, b);
}

void write_obfuscated_string(OutputBuffer& out, std::string_view text) {
  Bytes b = encode_text(text);
  // Swaps the two nibbles of every byte: 'a' (0x61) is stored as 0x16.
  for (auto& c : b) c = static_cast<std::uint8_t>((c >> 4) | (c << 4));
  out.write_u16(static_cast<std::uint16_t>(b.size()));
  write_bytes(out, b);
}

void write_smart_count(OutputBuffer& out, std::uint32_t n) {
  // One byte up to 127, two bytes with top bits 10 up to 0x3FFF, else four bytes with top bits 11
  // holding 30 bits. Example: 300 gives 0x81 0x2C.
  if (n < 0x80) {
    out.write_u8(static_cast<std::uint8_t>(n));
  } else if (n < 0x4000) {
    out.write_u8(static_cast<std::uint8_t>(0x80 | (n >> 8)));
    out.write_u8(static_cast<std::uint8_t>(n & 0xFF));
  } else {
    // Example: 74565 = 0x12345 gives 0xC0, 0x01, then the u16 0x2345.
    out.write_u8(static_cast<std::uint8_t>(0xC0 | ((n >> 24) & 0x3F)));
    out.write_u8(static_cast<std::uint8_t>((n >> 16) & 0xFF));
    out.write_u16(static_cast<std::uint16_t>(n & 0xFFFF));
  }
}

void write_known_type_data_id(OutputBuffer& out, std::uint32_t id, std::uint32_t prefix) {
  // Only the offset from the prefix is stored.
  const std::uint32_t v = id - prefix;
  if (v < 0x8000) {
    out.write_u16(static_cast<std::uint16_t>(v));
  } else {
    // Long form: a u16 with bit 15 set and bits 16–29 of the offset, then the low 16 bits.
    // Example: offset 0x12345 gives 0x8001, then 0x2345.
    out.write_u16(static_cast<std::uint16_t>(0x8000 | ((v >> 16) & 0x3FFF)));
    out.write_u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }
}

// Writes nothing when the position is already a multiple of four.
void pad4(OutputBuffer& out) {
  while (out.position() % 4 != 0) out.write_u8(0);
}

void write_obj_desc(OutputBuffer& out, const dat::ObjDesc& d) {
  // The record begins on a four-byte boundary and also ends on one, at the second pad4 call.
  pad4(out);
  out.write_u8(0x11);  // the uninterpreted header byte
  // Each count is stored in one byte.
  out.write_u8(static_cast<std::uint8_t>(d.id_ranges.size()));
  out.write_u8(static_cast<std::uint8_t>(d.id_pairs.size()));
  out.write_u8(static_cast<std::uint8_t>(d.indexed_ids.size()));
  if (!d.id_ranges.empty()) {
    // The base id is only written when there are ranges; a missing one is stored as the prefix
    // itself, so its offset is 0.
    write_known_type_data_id(out, d.base_id.value_or(0x04000000), 0x04000000);
    for (const auto& r : d.id_ranges) {
      write_known_type_data_id(out, r.id, 0x04000000);
      // Offsets and lengths are stored divided by 8; a length of 2048 would give 256, which does
      // not fit a byte, so it is stored as 0.
      out.write_u8(static_cast<std::uint8_t>(r.offset / 8));
      out.write_u8(static_cast<std::uint8_t>(r.length == 2048 ? 0 : r.length / 8));
    }
  }
  for (const auto& p : d.id_pairs) {
    out.write_u8(p.index);
    write_known_type_data_id(out, p.first_id, 0x05000000);
    write_known_type_data_id(out, p.second_id, 0x05000000);
  }
  for (const auto& i : d.indexed_ids) {
    out.write_u8(i.index);
    write_known_type_data_id(out, i.id, 0x01000000);
  }
  pad4(out);
}

// Layout: id, then for each of the two maps its size written twice and its sorted entries, with
// every string a u16 pstring padded to four bytes.
Bytes encode_chat_pose_table(const dat::ChatPoseTable& t) {
  OutputBuffer out;
  auto text = [&](std::string_view s) {
    write_pstring(out, s, 2);
    pad4(out);
  };
  out.write_u32(t.id);
  out.write_u16(static_cast<std::uint16_t>(t.chat_pose_hash.size()));
  out.write_u16(static_cast<std::uint16_t>(t.chat_pose_hash.size()));
  for (const auto* e : sorted_entries(t.chat_pose_hash)) {
    text(e->first);
    text(e->second);
  }
  out.write_u16(static_cast<std::uint16_t>(t.chat_emote_hash.size()));
  out.write_u16(static_cast<std::uint16_t>(t.chat_emote_hash.size()));
  for (const auto* e : sorted_entries(t.chat_emote_hash)) {
    text(e->first);
    text(e->second.my_emote);
    text(e->second.other_emote);
  }
  return std::move(out).take();
}

namespace {

// Fields go out in a fixed order, with no count or tag, so the order is the format.
void write_spell(OutputBuffer& out, const dat::SpellBase& s) {
  write_obfuscated_string(out, s.name);
  pad4(out);
  write_obfuscated_string(out, s.description);
  pad4(out);
  for (std::uint32_t v : {s.school, s.icon_id, s.category, s.bitfield, s.base_mana})
    out.write_u32(v);
  out.write_f32(s.base_range_constant);
  out.write_f32(s.base_range_mod);
  out.write_u32(s.power);
  out.write_f32(s.spell_economy_mod);
  out.write_u32(s.formula_version);
  out.write_f32(s.component_loss);
  out.write_u32(s.meta_spell_type);
  out.write_u32(s.meta_spell_id);
  // Only the Enchantment and PortalSummon extras write bytes; any other alternative adds nothing
  // between meta_spell_id and the components.
  if (auto* e = std::get_if<dat::SpellExtras::Enchantment>(&s.extras.value)) {
    out.write_f64(e->duration);
    out.write_f32(e->degrade_modifier);
    out.write_f32(e->degrade_limit);
  } else if (auto* p = std::get_if<dat::SpellExtras::PortalSummon>(&s.extras.value)) {
    out.write_f64(p->portal_lifetime);
  }
  // Always eight components: missing ones are written as 0, and any past the eighth are left out.
  for (std::size_t i = 0; i < 8; ++i)
    out.write_u32(i < s.raw_components.size() ? s.raw_components[i] : 0);
  out.write_u32(s.caster_effect);
  out.write_u32(s.target_effect);
  out.write_u32(s.fizzle_effect);
  out.write_f64(s.recovery_interval);
  out.write_f32(s.recovery_amount);
  out.write_u32(s.display_order);
  out.write_u32(s.non_component_target_type);
  out.write_u32(s.mana_mod);
}

// A u16 count and a u16 zero, then each entry as a u32 key and its value, in ascending key order.
template <class Map, class F>
void write_table_map(OutputBuffer& out, const Map& m, F&& write_value) {
  out.write_u16(static_cast<std::uint16_t>(m.size()));
  out.write_u16(0);
  for (const auto* e : sorted_entries(m)) {
    out.write_u32(e->first);
    write_value(e->second);
  }
}

}  // namespace

Bytes encode_spell_table(const dat::SpellTable& t) {
  OutputBuffer out;
  out.write_u32(t.id);
  write_table_map(out, t.spells, [&](const dat::SpellBase& s) { write_spell(out, s); });
  write_table_map(out, t.spell_sets, [&](const dat::SpellSet& set) {
    write_table_map(out, set.tiers, [&](const dat::SpellSetTiers& tier) {
      // The tier's count comes from spells.size(), not from its spell_count field.
      out.write_i32(static_cast<std::int32_t>(tier.spells.size()));
      for (std::uint32_t id : tier.spells) out.write_u32(id);
    });
  });
  return std::move(out).take();
}

namespace {

template <class T, class F>
void write_smart_vec(OutputBuffer& out, const std::vector<T>& v, F&& write) {
  write_smart_count(out, static_cast<std::uint32_t>(v.size()));
  for (const auto& e : v) write(e);
}

void write_u32s(OutputBuffer& out, const std::vector<std::uint32_t>& v) {
  write_smart_vec(out, v, [&](std::uint32_t x) { out.write_u32(x); });
}

void write_gender(OutputBuffer& out, const dat::CharacterGenGender& g) {
  write_dotnet_string(out, g.name);
  // The values arrays are written without a count, so their length is fixed by the type.
  for (std::uint32_t v : g.values) out.write_u32(v);
  write_obj_desc(out, g.obj_desc);
  write_u32s(out, g.first_list);
  write_smart_vec(out, g.hair_styles, [&](const dat::HairStyle& h) {
    out.write_u32(h.first_value);
    out.write_u8(h.flag ? 1 : 0);
    out.write_u32(h.second_value);
    write_obj_desc(out, h.obj_desc);
  });
  write_u32s(out, g.second_list);
  write_smart_vec(out, g.eye_strips, [&](const dat::EyeStrip& e) {
    out.write_u32(e.first_value);
    out.write_u32(e.second_value);
    write_obj_desc(out, e.first_obj_desc);
    write_obj_desc(out, e.second_obj_desc);
  });
  // One smart vector per face strip list and per gear list, with no count for the number of lists.
  for (const auto& list : g.face_strip_lists) {
    write_smart_vec(out, list, [&](const dat::FaceStrip& f) {
      out.write_u32(f.value);
      write_obj_desc(out, f.obj_desc);
    });
  }
  for (const auto& list : g.gear_lists) {
    write_smart_vec(out, list, [&](const dat::Gear& gear) {
      write_dotnet_string(out, gear.name);
      out.write_u32(gear.first_value);
      out.write_u32(gear.second_value);
    });
  }
  write_u32s(out, g.third_list);
}

void write_heritage(OutputBuffer& out, const dat::HeritageGroup& h) {
  write_dotnet_string(out, h.name);
  for (std::uint32_t v : h.values) out.write_u32(v);
  write_u32s(out, h.first_list);
  write_u32s(out, h.second_list);
  write_smart_vec(out, h.triples, [&](const std::array<std::uint32_t, 3>& t) {
    for (std::uint32_t v : t) out.write_u32(v);
  });
  write_smart_vec(out, h.templates, [&](const dat::CharacterTemplate& t) {
    write_dotnet_string(out, t.name);
    for (std::uint32_t v : t.values) out.write_u32(v);
    write_u32s(out, t.first_list);
    write_u32s(out, t.second_list);
  });
  // A zero byte comes before the smart count of the gender map; the gender keys are written as
  // i32.
  out.write_u8(0);
  write_smart_count(out, static_cast<std::uint32_t>(h.genders.size()));
  for (const auto* e : sorted_entries(h.genders)) {
    out.write_i32(e->first);
    write_gender(out, e->second);
  }
}

}  // namespace

Bytes encode_char_gen(const dat::CharGen& g) {
  OutputBuffer out;
  // The id, then a zero u32, before the starter areas.
  out.write_u32(g.id);
  out.write_u32(0);
  write_smart_vec(out, g.starter_areas, [&](const dat::StarterArea& a) {
    write_dotnet_string(out, a.name);
    write_smart_vec(out, a.locations, [&](const dat::StarterLocation& l) {
      out.write_u32(l.location_id);
      // The origin writes itself; the orientation follows as w, x, y, z.
      l.frame.origin.write(out);
      for (float f : {l.frame.orientation.w, l.frame.orientation.x, l.frame.orientation.y,
                      l.frame.orientation.z}) {
        out.write_f32(f);
      }
    });
  });
  // As in write_heritage, a zero byte precedes the smart count of the map that follows.
  out.write_u8(0);
  write_smart_count(out, static_cast<std::uint32_t>(g.heritage_groups.size()));
  for (const auto* e : sorted_entries(g.heritage_groups)) {
    out.write_u32(e->first);
    write_heritage(out, e->second);
  }
  return std::move(out).take();
}

}  // namespace marrowvale::forge
