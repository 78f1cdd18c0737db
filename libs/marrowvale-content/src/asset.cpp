/*
 * Turns asset lookups into content errors. It builds read options that name an archive and carry
 * that reader's limits, and it formats missing-asset and out-of-memory errors. It reads an asset's
 * bytes from a resource source, where only a not-found becomes a missing-asset message. It also
 * builds the soul emote catalog from an already-loaded chat pose table result, wrapping a load
 * failure with context and turning an allocation failure during copying into an out-of-memory
 * error.
 */
#include "marrowvale/content/asset.hpp"

#include "marrowvale/dat/error.hpp"

namespace marrowvale::content {

AssetReadOptions AssetReadOptions::for_archive(const dat::MvaReader& reader,
                                               std::string_view path) {
  return {.where = fmt::format("in archive {}", path), .limits = reader.limits()};
}

Error missing_asset_error(const dat::ResourceKey& key, std::string_view label,
                          std::string_view where) {
  // With `where` from for_archive, a key in eor/portal with id 0x0E000007 and label "spell table"
  // reads "Missing asset eor/portal:0x0E000007 (spell table) in archive <path>.".
  return Error(
      fmt::format("Missing asset {}:0x{:08X} ({}) {}.", key.namespace_, key.file_id, label, where));
}

Error out_of_memory_error(std::string_view label) {
  return Error(dat::DatError::out_of_memory(std::string(label)));
}

Result<dat::Bytes> read_asset_bytes(const dat::ResourceSource& source, const dat::ResourceKey& key,
                                    std::string_view label, const AssetReadOptions& options) {
  auto bytes = source.get_file_by_key(key);
  if (bytes) return std::move(*bytes);
  // Every other error kind passes through unchanged as an Error, so I/O or format failures are
  // never reported as missing.
  if (bytes.error().kind() == dat::DatError::Kind::NotFound)
    return std::unexpected(missing_asset_error(key, label, options.where));
  return std::unexpected(Error(std::move(bytes).error()));
}

Result<SoulEmoteCatalog> soul_emote_catalog_from(Result<dat::ChatPoseTable> table) {
  if (!table) {
    return std::unexpected(Error::wrap("failed to load chat pose table for soul emote catalog",
                                       std::move(table).error()));
  }
  // Building the catalog only copies strings, so an allocation failure is the one error expected
  // here.
  try {
    return SoulEmoteCatalog::from_chat_pose_table(*table);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error("soul emote catalog"));
  }
}

}  // namespace marrowvale::content
