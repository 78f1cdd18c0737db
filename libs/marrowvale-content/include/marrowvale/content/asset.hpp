#pragma once
// Typed records by their fixed keys: the key of each record type, and reading
// one record or the soul emote catalog from any resource source.

#include <fmt/format.h>

#include <concepts>
#include <new>
#include <string>
#include <string_view>

#include "marrowvale/content/error.hpp"
#include "marrowvale/content/records.hpp"
#include "marrowvale/content/soul_emote.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/resource.hpp"

namespace marrowvale::content {

/// The fixed key of each record type the repository serves: RECORD_ENTRIES states it.
template <class T>
struct AssetKey;
template <ListedRecord T>
struct AssetKey<T> {
  static constexpr std::string_view namespace_ = record_entry<T>.namespace_;
  static constexpr std::uint32_t file_id = T::FILE_ID;
};

/// A record type with a fixed key and a decoder.
template <class T>
concept Asset = requires(dat::ByteCursor& c) {
  { AssetKey<T>::file_id } -> std::convertible_to<std::uint32_t>;
  { T::read(c) } -> std::same_as<dat::ReadResult<T>>;
};

template <class T>
dat::ResourceKey asset_key() {
  return dat::ResourceKey{std::string(AssetKey<T>::namespace_), AssetKey<T>::file_id};
}

/// What a typed read needs beside its source.
struct AssetReadOptions {
  /// Ends the missing-asset message: "Missing asset {key} ({label}) {where}.".
  std::string where = "in the mounted resource namespaces";
  /// Bounds what a decoder may build from a payload.
  dat::ReadOptions limits;

  /// Reads from one archive opened from `path`, under the reader's limits.
  static AssetReadOptions for_archive(const dat::MvaReader& reader, std::string_view path);
};

/// "Missing asset {ns}:0x{id:08X} ({label}) {where}.", with no cause.
Error missing_asset_error(const dat::ResourceKey& key, std::string_view label,
                          std::string_view where);
/// An allocation failed while reading or building what `label` names.
Error out_of_memory_error(std::string_view label);

/// Decodes a record of type T from `bytes`; "failed to parse {label}" over
/// the read error when it does not decode. Bytes after the record are ignored.
template <Asset T>
[[nodiscard]] Result<T> decode_asset(const dat::Bytes& bytes, std::string_view label,
                                     const dat::ReadOptions& limits) {
  try {
    dat::ByteCursor cursor(bytes, limits.decode_budget(bytes.size()));
    auto record = T::read(cursor);
    if (!record)
      return std::unexpected(
          Error::wrap(fmt::format("failed to parse {}", label), Error(std::move(record).error())));
    return std::move(*record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error(label));
  }
}

/// The payload under `key` in `source`: the missing-asset error when the
/// source does not hold it, any other failure of the source as it is.
[[nodiscard]] Result<dat::Bytes> read_asset_bytes(const dat::ResourceSource& source,
                                                  const dat::ResourceKey& key,
                                                  std::string_view label,
                                                  const AssetReadOptions& options = {});

/// Reads and decodes the record of type T from one source; `label` names it in errors.
template <Asset T>
[[nodiscard]] Result<T> read_asset(const dat::ResourceSource& source, std::string_view label,
                                   const AssetReadOptions& options = {}) {
  auto bytes = read_asset_bytes(source, asset_key<T>(), label, options);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return decode_asset<T>(*bytes, label, options.limits);
}

/// The soul emote catalog of a chat pose table read as `table`: "failed to
/// load chat pose table for soul emote catalog" over the read's error.
[[nodiscard]] Result<SoulEmoteCatalog> soul_emote_catalog_from(Result<dat::ChatPoseTable> table);

/// Builds the soul emote catalog from the chat pose table of one source.
[[nodiscard]] inline Result<SoulEmoteCatalog> read_soul_emote_catalog(
    const dat::ResourceSource& source, const AssetReadOptions& options = {}) {
  return soul_emote_catalog_from(
      read_asset<dat::ChatPoseTable>(source, record_entry<dat::ChatPoseTable>.label, options));
}

}  // namespace marrowvale::content
