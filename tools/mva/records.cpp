#include "records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "marrowvale/dat/file_type.hpp"

namespace mva {

namespace dat = marrowvale::dat;
namespace content = marrowvale::content;

namespace {

template <class T, const std::string_view& Label>
content::Result<Record> decode_as(const dat::Bytes& bytes, const dat::ReadLimits& limits) {
  auto r = content::decode_asset<T>(bytes, Label, limits);
  if (!r) return std::unexpected(std::move(r).error());
  return Record(std::move(*r));
}

template <class T, const std::string_view& Label>
constexpr RecordKind kind(std::string_view name) {
  return {name, Label, content::AssetKey<T>::namespace_, content::AssetKey<T>::file_id,
          decode_as<T, Label>};
}

constexpr RecordKind RECORD_KINDS[] = {
    kind<dat::CharGen, content::CHAR_GEN_LABEL>("chargen"),
    kind<dat::SpellTable, content::SPELL_TABLE_LABEL>("spells"),
    kind<dat::ChatPoseTable, content::CHAT_POSE_TABLE_LABEL>("chatpose"),
    kind<dat::MotionKinematics, content::MOTION_KINEMATICS_LABEL>("kinematics"),
};

// Every kind as `item` writes it: "a, b, c or d" with `last` "or".
template <class F>
std::string listed(std::string_view last, F item) {
  std::string out;
  for (const auto& k : RECORD_KINDS) {
    if (!out.empty()) out += &k == std::end(RECORD_KINDS) - 1 ? fmt::format(" {} ", last) : ", ";
    out += item(k);
  }
  return out;
}

}  // namespace

std::string record_names() {
  return listed("or", [](const RecordKind& k) { return std::string(k.name); });
}

std::span<const RecordKind> record_kinds() {
  return RECORD_KINDS;
}

const RecordKind* record_kind_named(std::string_view name) {
  const auto* k = std::ranges::find(RECORD_KINDS, name, &RecordKind::name);
  return k == std::end(RECORD_KINDS) ? nullptr : k;
}

const RecordKind* record_kind_for(std::uint32_t id) {
  const auto* k = std::ranges::find(RECORD_KINDS, id, &RecordKind::file_id);
  return k == std::end(RECORD_KINDS) ? nullptr : k;
}

std::string no_decoder_message(std::string_view ns, std::uint32_t id) {
  const std::string known = listed(
      "and", [](const RecordKind& k) { return fmt::format("0x{:08X} ({})", k.file_id, k.name); });
  return fmt::format("no decoder for {}:0x{:08X} (file type 0x{:08X}): mva decodes {}", ns, id,
                     dat::DatFileType::from_id(id), known);
}

void write_record_json(const dat::JsonSink& sink, const Record& record) {
  std::visit([&](const auto& r) { dat::write_json(sink, r); }, record);
}

}  // namespace mva
