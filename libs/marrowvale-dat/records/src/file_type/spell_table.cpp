/*
 * Describes the spell table: spells and spell sets sit in u16-counted maps with u32 keys. Each
 * spell's extras are a variant chosen by meta_spell_type, which is read earlier in the same spell.
 * SpellExtras::read tries each alternative whose condition holds, rewinding after a failure. It
 * builds a message for every alternative only when none decodes. Writing and visiting dispatch on
 * the variant that is held.
 */
#include "marrowvale/dat/file_type/spell_table.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

using common::Context;

namespace {

// The spell-table map: a u16 count, an uninterpreted u16 (written as 0), then
// u32 keys each followed by a value.
constexpr codec::Map<codec::U16Count> kTableMap{{}, {}, {}, 8};

// The extras variant selected by the spell's meta_spell_type.
struct ExtrasForm {
  // Taken from the spell when describe reaches extras; meta_spell_type is stored before extras, so
  // it has been decoded by then.
  std::uint32_t meta_spell_type;
  ReadResult<void> read(ByteCursor& c, SpellExtras& e) const {
    MV_TRY(e, SpellExtras::read(c, meta_spell_type));
    return {};
  }
  // Writing needs no meta_spell_type: the held variant alone decides the bytes.
  WriteResult write(OutputBuffer& o, const SpellExtras& e) const { return e.write(o); }
};

}  // namespace

template <class IO, class S>
void SpellExtras::Enchantment::describe(IO& io, S& s) {
  io.field("duration", s.duration);
  io.field("degrade_modifier", s.degrade_modifier);
  io.field("degrade_limit", s.degrade_limit);
}
MV_DEFINE_RECORD(SpellExtras::Enchantment, Context::Entries)

template <class IO, class S>
void SpellExtras::PortalSummon::describe(IO& io, S& s) {
  io.field("portal_lifetime", s.portal_lifetime);
}
MV_DEFINE_RECORD(SpellExtras::PortalSummon, Context::Entries)

namespace {

// The alternatives in trial order, each with the condition on meta_spell_type
// under which it applies.
struct Alternative {
  const char* name;
  const char* condition;
  bool (*applies)(std::uint32_t);
  ReadResult<SpellExtras> (*read)(ByteCursor&);
};

template <class V>
ReadResult<SpellExtras> read_alternative(ByteCursor& c) {
  MV_TRY(auto v, V::read(c));
  return SpellExtras{std::move(v)};
}

// visit looks up names by the variant's index, so this order must match the order of SpellExtras's
// alternatives. The three conditions exclude each other and cover every type, so exactly one
// alternative is tried. None never fails, which means only types 1, 12 and 7 can fail.
constexpr Alternative kAlternatives[] = {
    {"Enchantment", "meta_spell_type == 1 || meta_spell_type == 12",
     [](std::uint32_t t) { return t == 1 || t == 12; }, read_alternative<SpellExtras::Enchantment>},
    {"PortalSummon", "meta_spell_type == 7", [](std::uint32_t t) { return t == 7; },
     read_alternative<SpellExtras::PortalSummon>},
    {"None", "meta_spell_type != 1 && meta_spell_type != 12 && meta_spell_type != 7",
     [](std::uint32_t t) { return t != 1 && t != 12 && t != 7; },
     [](ByteCursor&) -> ReadResult<SpellExtras> { return SpellExtras{}; }},
};

}  // namespace

ReadResult<SpellExtras> SpellExtras::read(ByteCursor& c, std::uint32_t type) {
  // The start position is kept so each failure is reported there and the cursor can be rewound.
  const std::uint64_t q = c.position();
  // The failures are only spelled out once no alternative has decoded: a
  // spell that decodes formats no message.
  std::array<std::optional<ReadError>, std::size(kAlternatives)> errors;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // An alternative skipped here leaves its slot empty; the second loop turns that into an
    // assertion error quoting the condition.
    if (!kAlternatives[i].applies(type)) continue;
    auto r = kAlternatives[i].read(c);
    if (r) return r;
    errors[i] = std::move(r).error();
    // Rewinding lets the next alternative start from the same byte. When all fail, the cursor is
    // left at the start.
    c.set_position(q);
  }
  std::vector<VariantFailure> failures;
  failures.reserve(errors.size());
  // For example, type 7 with too few bytes gives three entries. Enchantment gets "assertion
  // failed: `meta_spell_type == 1 || meta_spell_type == 12`", PortalSummon gets its own read
  // error, and None gets its condition's assertion.
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const Alternative& a = kAlternatives[i];
    failures.push_back(
        {a.name,
         errors[i] ? std::move(*errors[i])
                   : ReadError::assertion(q, fmt::format("assertion failed: `{}`", a.condition))});
  }
  return std::unexpected(ReadError::variant(q, std::move(failures)));
}

WriteResult SpellExtras::write(OutputBuffer& out) const {
  return std::visit(
      [&](const auto& v) -> WriteResult {
        // None reads no bytes, so it writes none.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, None>) {
          return {};
        } else {
          return v.write(out);
        }
      },
      value);
}

void SpellExtras::visit(common::RecordVisitor& visitor) const {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        const std::string_view name = kAlternatives[value.index()].name;
        if constexpr (std::is_same_v<V, None>) {
          // None is reported as a unit variant; the other alternatives wrap their fields between
          // begin_variant and end_variant.
          visitor.unit_variant(name);
        } else {
          visitor.begin_variant(name);
          v.visit(visitor);
          visitor.end_variant();
        }
      },
      value);
}

std::string SpellExtras::debug() const {
  return common::debug_text(*this);
}

template <class IO, class S>
void SpellBase::describe(IO& io, S& s) {
  io.field("name", s.name, codec::ObfuscatedString{});
  // Padding to alignment follows each string before the next field.
  io.align("_align1");
  io.field("description", s.description, codec::ObfuscatedString{});
  io.align("_align2");
  io.field("school", s.school);
  io.field("icon_id", s.icon_id);
  io.field("category", s.category);
  io.field("bitfield", s.bitfield);
  io.field("base_mana", s.base_mana);
  io.field("base_range_constant", s.base_range_constant);
  io.field("base_range_mod", s.base_range_mod);
  io.field("power", s.power);
  io.field("spell_economy_mod", s.spell_economy_mod);
  io.field("formula_version", s.formula_version);
  io.field("component_loss", s.component_loss);
  io.field("meta_spell_type", s.meta_spell_type);
  io.field("meta_spell_id", s.meta_spell_id);
  // This must stay after meta_spell_type, whose value picks the alternative to decode.
  io.field("extras", s.extras, ExtrasForm{s.meta_spell_type});
  // Exactly eight u32 values, with no count stored.
  io.field("raw_components", s.raw_components, codec::U32Array{8});
  io.field("caster_effect", s.caster_effect);
  io.field("target_effect", s.target_effect);
  io.field("fizzle_effect", s.fizzle_effect);
  io.field("recovery_interval", s.recovery_interval);
  io.field("recovery_amount", s.recovery_amount);
  io.field("display_order", s.display_order);
  io.field("non_component_target_type", s.non_component_target_type);
  io.field("mana_mod", s.mana_mod);
}
MV_DEFINE_RECORD(SpellBase, Context::Entries)

template <class IO, class S>
void SpellSetTiers::describe(IO& io, S& s) {
  // The count is stored as a signed 32-bit value.
  const std::int32_t n = io.length_field("spell_count", s.spell_count, s.spells);
  // A negative count is rejected before the cast below, where -1 would otherwise become 2^64 − 1.
  io.check(n >= 0,
           [&] { return fmt::format("count {} is out of range of the unsigned size type", n); });
  io.field("spells", s.spells, codec::U32Array{static_cast<std::uint64_t>(n)});
}
MV_DEFINE_RECORD(SpellSetTiers, Context::Entries)

template <class IO, class S>
void SpellSet::describe(IO& io, S& s) {
  io.field("tiers", s.tiers, kTableMap);
}
MV_DEFINE_RECORD(SpellSet, Context::Entries)

template <class IO, class S>
void SpellTable::describe(IO& io, S& s) {
  io.field("id", s.id);
  io.field("spells", s.spells, kTableMap);
  io.field("spell_sets", s.spell_sets, kTableMap);
}
MV_DEFINE_RECORD(SpellTable, Context::Entries, true)

}  // namespace marrowvale::dat
