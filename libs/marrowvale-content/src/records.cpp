/*
 * Builds at compile time one RecordKind per entry of RECORD_ENTRIES. Each kind carries the entry's
 * name, label, number and namespace, its type's FILE_ID, and a decoder that turns bytes into a
 * Record holding that type. Lookups by name, file id or number scan the array in order and return
 * the first match or null. write_record_json dispatches on whichever type the record holds.
 */
#include "marrowvale/content/records.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "marrowvale/content/asset.hpp"

namespace marrowvale::content {

namespace {

template <class T>
Result<Record> decode_as(const dat::Bytes& bytes, const dat::ReadOptions& limits) {
  // Decoding failures are reported under the entry's label.
  auto r = decode_asset<T>(bytes, record_entry<T>.label, limits);
  if (!r) return std::unexpected(std::move(r).error());
  return Record(std::move(*r));
}

template <class T>
constexpr RecordKind kind_of(const RecordEntry<T>& e) {
  return {e.name, e.label, e.number, e.namespace_, T::FILE_ID, decode_as<T>};
}

constexpr auto RECORD_KINDS =
    std::apply([](const auto&... e) { return std::array{kind_of(e)...}; }, RECORD_ENTRIES);

template <class V, class P>
const RecordKind* find_kind(const V& value, P projection) {
  // When two kinds share a value, the one earlier in RECORD_ENTRIES is returned.
  const auto* k = std::ranges::find(RECORD_KINDS, value, projection);
  return k == std::end(RECORD_KINDS) ? nullptr : k;
}

}  // namespace

std::span<const RecordKind> record_kinds() {
  return RECORD_KINDS;
}

const RecordKind* record_kind_named(std::string_view name) {
  return find_kind(name, &RecordKind::name);
}

const RecordKind* record_kind_for(std::uint32_t id) {
  return find_kind(id, &RecordKind::file_id);
}

const RecordKind* record_kind_numbered(int number) {
  return find_kind(number, &RecordKind::number);
}

void write_record_json(const dat::JsonSink& sink, const Record& record) {
  std::visit([&](const auto& r) { dat::write_json(sink, r); }, record);
}

}  // namespace marrowvale::content
