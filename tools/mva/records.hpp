#pragma once
// The records mva decodes: named on the command line (`decode dats spells`)
// or found from an entry's file id (`decode dats eor/portal 0E00000E`). The
// explorer serves the same documents.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "marrowvale/content/asset.hpp"
#include "marrowvale/dat/record_json.hpp"

namespace mva {

/// A decoded record of any kind mva knows.
using Record = std::variant<marrowvale::dat::CharGen, marrowvale::dat::SpellTable,
                            marrowvale::dat::ChatPoseTable, marrowvale::dat::MotionKinematics>;

/// One kind of record: its name on the command line, the label that names it
/// in errors, its fixed key, and its decoder.
struct RecordKind {
  std::string_view name;
  std::string_view label;
  std::string_view namespace_;
  std::uint32_t file_id;
  marrowvale::content::Result<Record> (*decode)(const marrowvale::dat::Bytes& bytes,
                                                const marrowvale::dat::ReadLimits& limits);

  marrowvale::dat::ResourceKey key() const { return {std::string(namespace_), file_id}; }
};

/// Every kind, in the order help texts list them.
std::span<const RecordKind> record_kinds();
/// The kinds' names as a list for messages: "chargen, spells, chatpose or kinematics".
std::string record_names();
/// The kind named `name`, or null.
const RecordKind* record_kind_named(std::string_view name);
/// The kind that decodes file id `id` in any namespace, or null: the one whose
/// record is kept under `id`. The file type alone (DatFileType::from_id) cannot
/// choose, since the portal's tables share one type.
const RecordKind* record_kind_for(std::uint32_t id);

/// "no decoder for eor/portal:0x0E000004 (file type 0x0000000E): ...", listing the ids that have
/// one.
std::string no_decoder_message(std::string_view ns, std::uint32_t id);

/// The record's JSON document, as `mva decode --json` prints it.
void write_record_json(const marrowvale::dat::JsonSink& sink, const Record& record);

}  // namespace mva
