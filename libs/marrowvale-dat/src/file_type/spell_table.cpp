/*
 * Decodes a spell table: an id, a map of spells and a map of spell sets, both u32-keyed. Each
 * SpellBase is a fixed run of fields with two nibble-swapped strings padded to 4 bytes. Its
 * meta_spell_type, read mid-record, decides which extra block follows. SpellExtras tries each
 * variant in turn, recording why each was rejected, and rewinds after a failed read. A spell set
 * maps u32 keys to tiers of spell ids. RecordScope and MV_FIELD tie each read to a record and
 * field name.
 */
#include "marrowvale/dat/file_type/spell_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "marrowvale/common/debug.hpp"
#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

namespace {

// The spell-table map: a u16 count, an uninterpreted u16, then u32 keys each
// followed by a value. A repeated key keeps the later value.
template <class V>
ReadResult<std::unordered_map<std::uint32_t, V>> read_table_map(ByteCursor& c) {
  MV_TRY(const std::uint16_t n, c.read_u16());
  MV_TRY(const std::uint16_t unused, c.read_u16());
  (void)unused;
  std::unordered_map<std::uint32_t, V> out;
  // The reserve is bounded by remaining / 8, so a large count in the data reserves at most what
  // the bytes left could plausibly hold.
  out.reserve(std::min<std::uint64_t>(n, c.remaining() / 8));
  for (std::uint16_t i = 0; i < n; ++i) {
    // Each entry is claimed against the memory accounting before it is decoded.
    MV_TRY_VOID((claim_map_entry<std::pair<const std::uint32_t, V>>(c)));
    MV_TRY(const std::uint32_t key, c.read_u32());
    MV_TRY(auto value, V::read(c));
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

// The enchantment block is 16 bytes: an f64 duration and two f32 values.
ReadResult<SpellExtras::Enchantment> read_enchantment(ByteCursor& c) {
  RecordScope scope(c, "SpellExtras::Enchantment");
  SpellExtras::Enchantment e;
  MV_FIELD(e.duration, scope, "duration", c.read_f64());
  MV_FIELD(e.degrade_modifier, scope, "degrade_modifier", c.read_f32());
  MV_FIELD(e.degrade_limit, scope, "degrade_limit", c.read_f32());
  return e;
}

ReadResult<SpellExtras::PortalSummon> read_portal_summon(ByteCursor& c) {
  RecordScope scope(c, "SpellExtras::PortalSummon");
  SpellExtras::PortalSummon p;
  MV_FIELD(p.portal_lifetime, scope, "portal_lifetime", c.read_f64());
  return p;
}

}  // namespace

ReadResult<SpellExtras> SpellExtras::read(ByteCursor& c, std::uint32_t type) {
  // The start position, used as the rewind point for every attempt and as the position reported in
  // errors.
  const std::uint64_t q = c.position();
  std::vector<VariantFailure> failures;
  // A variant that does not apply is not read at all but records an assertion failure; a variant
  // whose read fails records its error and rewinds to the start, so the next variant reads from
  // the same place.
  auto attempt = [&](const char* name, bool applies, const char* condition,
                     auto&& read) -> std::optional<SpellExtras> {
    if (!applies) {
      failures.push_back(
          {name, ReadError::assertion(q, fmt::format("assertion failed: `{}`", condition))});
      return std::nullopt;
    }
    auto r = read(c);
    if (r) return SpellExtras{std::move(*r)};
    failures.push_back({name, std::move(r).error()});
    c.set_position(q);
    return std::nullopt;
  };
  // Example: type 7 fails this assertion, then PortalSummon reads one f64 (8 bytes); type 12 reads
  // 16 bytes here.
  if (auto v = attempt("Enchantment", type == 1 || type == 12,
                       "meta_spell_type == 1 || meta_spell_type == 12", read_enchantment)) {
    return *v;
  }
  if (auto v = attempt("PortalSummon", type == 7, "meta_spell_type == 7", read_portal_summon))
    return *v;
  // Any other type yields None and consumes no bytes.
  if (auto v = attempt("None", type != 1 && type != 12 && type != 7,
                       "meta_spell_type != 1 && meta_spell_type != 12 && meta_spell_type != 7",
                       [](ByteCursor&) -> ReadResult<None> { return None{}; })) {
    return *v;
  }
  // Reached only when the one applicable variant failed to read; for example, type 1 with too few
  // bytes returns the Enchantment read error plus both assertion failures.
  return std::unexpected(ReadError::variant(q, std::move(failures)));
}

ReadResult<SpellBase> SpellBase::read(ByteCursor& c) {
  RecordScope scope(c, "SpellBase");
  SpellBase s;
  MV_FIELD(s.name, scope, "name", read_obfuscated_string(c));
  // Each string is padded to a 4-byte boundary measured from the cursor's absolute position.
  align4(c);
  MV_FIELD(s.description, scope, "description", read_obfuscated_string(c));
  align4(c);
  MV_FIELD(s.school, scope, "school", c.read_u32());
  MV_FIELD(s.icon_id, scope, "icon_id", c.read_u32());
  MV_FIELD(s.category, scope, "category", c.read_u32());
  MV_FIELD(s.bitfield, scope, "bitfield", c.read_u32());
  MV_FIELD(s.base_mana, scope, "base_mana", c.read_u32());
  MV_FIELD(s.base_range_constant, scope, "base_range_constant", c.read_f32());
  MV_FIELD(s.base_range_mod, scope, "base_range_mod", c.read_f32());
  MV_FIELD(s.power, scope, "power", c.read_u32());
  MV_FIELD(s.spell_economy_mod, scope, "spell_economy_mod", c.read_f32());
  MV_FIELD(s.formula_version, scope, "formula_version", c.read_u32());
  MV_FIELD(s.component_loss, scope, "component_loss", c.read_f32());
  MV_FIELD(s.meta_spell_type, scope, "meta_spell_type", c.read_u32());
  MV_FIELD(s.meta_spell_id, scope, "meta_spell_id", c.read_u32());
  // This must follow meta_spell_type, since that value chooses how many bytes the extras take (16,
  // 8 or 0).
  MV_FIELD(s.extras, scope, "extras", SpellExtras::read(c, s.meta_spell_type));
  // Always exactly eight u32 values.
  MV_FIELD(s.raw_components, scope, "raw_components", read_u32_array(c, 8));
  MV_FIELD(s.caster_effect, scope, "caster_effect", c.read_u32());
  MV_FIELD(s.target_effect, scope, "target_effect", c.read_u32());
  MV_FIELD(s.fizzle_effect, scope, "fizzle_effect", c.read_u32());
  MV_FIELD(s.recovery_interval, scope, "recovery_interval", c.read_f64());
  MV_FIELD(s.recovery_amount, scope, "recovery_amount", c.read_f32());
  MV_FIELD(s.display_order, scope, "display_order", c.read_u32());
  MV_FIELD(s.non_component_target_type, scope, "non_component_target_type", c.read_u32());
  MV_FIELD(s.mana_mod, scope, "mana_mod", c.read_u32());
  return s;
}

ReadResult<SpellSetTiers> SpellSetTiers::read(ByteCursor& c) {
  RecordScope scope(c, "SpellSetTiers");
  SpellSetTiers t;
  MV_FIELD(t.spell_count, scope, "spell_count", c.read_i32());
  // The count is stored signed; a negative value is refused before the cast, where -1 would
  // otherwise become 2^64 − 1.
  if (t.spell_count < 0) {
    return std::unexpected(scope.fail_plain(ReadError::assertion(
        c.position(),
        fmt::format("count {} is out of range of the unsigned size type", t.spell_count))));
  }
  // read_u32_array checks the remaining bytes before sizing anything from this count.
  MV_FIELD(t.spells, scope, "spells", read_u32_array(c, static_cast<std::uint64_t>(t.spell_count)));
  return t;
}

ReadResult<SpellSet> SpellSet::read(ByteCursor& c) {
  RecordScope scope(c, "SpellSet");
  SpellSet s;
  // The tiers reuse the same map layout: a u16 count, a u16, then u32 keys each followed by a
  // value.
  MV_FIELD(s.tiers, scope, "tiers", read_table_map<SpellSetTiers>(c));
  return s;
}

ReadResult<SpellTable> SpellTable::read(ByteCursor& c) {
  return guard_allocation(c, [&]() -> ReadResult<SpellTable> {
    RecordScope scope(c, "SpellTable");
    SpellTable t;
    MV_FIELD(t.id, scope, "id", c.read_u32());
    MV_FIELD(t.spells, scope, "spells", read_table_map<SpellBase>(c));
    MV_FIELD(t.spell_sets, scope, "spell_sets", read_table_map<SpellSet>(c));
    return t;
  });
}

std::string SpellExtras::debug() const {
  using common::DebugStruct;
  // Prints only the active alternative's fields; any other alternative prints as "None".
  if (auto* e = std::get_if<Enchantment>(&value)) {
    return DebugStruct("Enchantment")
        .field("duration", e->duration)
        .field("degrade_modifier", e->degrade_modifier)
        .field("degrade_limit", e->degrade_limit)
        .finish();
  }
  if (auto* p = std::get_if<PortalSummon>(&value)) {
    return DebugStruct("PortalSummon").field("portal_lifetime", p->portal_lifetime).finish();
  }
  return "None";
}

std::string SpellBase::debug() const {
  return common::DebugStruct("SpellBase")
      .field("name", name)
      .raw("_align1", "()")
      .field("description", description)
      .raw("_align2", "()")
      .field("school", school)
      .field("icon_id", icon_id)
      .field("category", category)
      .field("bitfield", bitfield)
      .field("base_mana", base_mana)
      .field("base_range_constant", base_range_constant)
      .field("base_range_mod", base_range_mod)
      .field("power", power)
      .field("spell_economy_mod", spell_economy_mod)
      .field("formula_version", formula_version)
      .field("component_loss", component_loss)
      .field("meta_spell_type", meta_spell_type)
      .field("meta_spell_id", meta_spell_id)
      .field("extras", extras)
      .field("raw_components", raw_components)
      .field("caster_effect", caster_effect)
      .field("target_effect", target_effect)
      .field("fizzle_effect", fizzle_effect)
      .field("recovery_interval", recovery_interval)
      .field("recovery_amount", recovery_amount)
      .field("display_order", display_order)
      .field("non_component_target_type", non_component_target_type)
      .field("mana_mod", mana_mod)
      .finish();
}

std::string SpellSetTiers::debug() const {
  return common::DebugStruct("SpellSetTiers")
      .field("spell_count", spell_count)
      .field("spells", spells)
      .finish();
}

std::string SpellSet::debug() const {
  return common::DebugStruct("SpellSet").field("tiers", tiers).finish();
}

std::string SpellTable::debug() const {
  return common::DebugStruct("SpellTable")
      .field("id", id)
      .field("spells", spells)
      .field("spell_sets", spell_sets)
      .finish();
}

}  // namespace marrowvale::dat
