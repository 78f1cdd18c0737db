#pragma once
// The records the library decodes, each stated once: the name the tools and
// bindings give it, the label that names it in errors, its number in the C
// interface and its fixed key. `mva decode`, the explorer, the C interface and
// the Python package take their lists from here, so a new record kind is one
// entry in RECORD_ENTRIES beside the record's own files.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "marrowvale/content/error.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"
#include "marrowvale/dat/record_json.hpp"
#include "marrowvale/dat/resource.hpp"

namespace marrowvale::content {

inline constexpr std::string_view EOR_PORTAL_NAMESPACE = "eor/portal";
inline constexpr std::string_view EOR_CELL_NAMESPACE = "eor/cell";
inline constexpr std::string_view MARROWVALE_CORE_NAMESPACE = "marrowvale/core";

/// One decodable record: type T, kept under (namespace_, T::FILE_ID).
template <class T>
struct RecordEntry {
  using type = T;
  /// As `mva decode` and the bindings take it: "chargen".
  std::string_view name;
  /// Names it in errors: "character generator table".
  std::string_view label;
  /// Its MV_RECORD_* value in the C interface; never reused.
  int number;
  /// The namespace of its fixed key.
  std::string_view namespace_;
};

/// Every decodable record, in the order help texts list them.
inline constexpr std::tuple RECORD_ENTRIES{
    RecordEntry<dat::CharGen>{"chargen", "character generator table", 1, EOR_PORTAL_NAMESPACE},
    RecordEntry<dat::SpellTable>{"spells", "spell table", 2, EOR_PORTAL_NAMESPACE},
    RecordEntry<dat::ChatPoseTable>{"chatpose", "chat pose table", 3, EOR_PORTAL_NAMESPACE},
    RecordEntry<dat::MotionKinematics>{"kinematics", "motion kinematics table", 4,
                                       MARROWVALE_CORE_NAMESPACE},
};

namespace detail {
using Entries = std::remove_cv_t<decltype(RECORD_ENTRIES)>;
template <class T, class E>
inline constexpr bool listed_in = false;
template <class T, class... U>
inline constexpr bool listed_in<T, std::tuple<RecordEntry<U>...>> = (std::is_same_v<T, U> || ...);
template <class E>
struct RecordOf;
template <class... T>
struct RecordOf<std::tuple<RecordEntry<T>...>> {
  using type = std::variant<T...>;
};
}  // namespace detail

/// A record type RECORD_ENTRIES lists.
template <class T>
concept ListedRecord = detail::listed_in<T, detail::Entries>;

/// The entry of record type T.
template <ListedRecord T>
inline constexpr RecordEntry<T> record_entry = std::get<RecordEntry<T>>(RECORD_ENTRIES);

/// A decoded record of any listed kind.
using Record = detail::RecordOf<detail::Entries>::type;

/// A listed record seen without its type: what the tools and bindings look up.
struct RecordKind {
  std::string_view name;
  std::string_view label;
  int number;
  std::string_view namespace_;
  std::uint32_t file_id;
  /// Decodes the payload as decode_asset does, "failed to parse {label}" on failure.
  Result<Record> (*decode)(const dat::Bytes& bytes, const dat::ReadOptions& limits);

  dat::ResourceKey key() const { return {std::string(namespace_), file_id}; }
};

/// Every kind, in RECORD_ENTRIES' order.
std::span<const RecordKind> record_kinds();
/// The kind named `name`, or null.
const RecordKind* record_kind_named(std::string_view name);
/// The kind whose record is kept under file id `id` in any namespace, or null.
/// The file type alone (DatFileType::from_id) cannot choose, since the
/// portal's tables share one type.
const RecordKind* record_kind_for(std::uint32_t id);
/// The kind of MV_RECORD_* value `number`, or null.
const RecordKind* record_kind_numbered(int number);

/// The record's JSON document, as `mva decode --json` prints it (without its final line break).
void write_record_json(const dat::JsonSink& sink, const Record& record);

}  // namespace marrowvale::content
