/*
 * Formats entry ids, keys and checksums as text and builds the JSON objects for entries. Both
 * entry kinds go through one builder, listed(), so a listed ResourceEntry and an index MvaEntry
 * share their key, size and flag fields. The index form adds its offset and checksum.
 */
#include "entries.hpp"

#include <fmt/format.h>

namespace mva {

namespace dat = marrowvale::dat;

std::string id_text(std::uint32_t id) {
  // The id is padded to eight uppercase hex digits: 2 gives "0x00000002".
  return fmt::format("0x{:08X}", id);
}

std::string key_text(std::string_view ns, std::uint32_t id) {
  return fmt::format("{}:{}", ns, id_text(id));
}

std::string key_text(const dat::ResourceEntry& e) {
  return key_text(e.namespace_.as_str(), e.metadata.file_id);
}

std::string checksum_text(std::uint32_t checksum) {
  // Six digits cover a 24-bit checksum: 0xA1B2 gives "00A1B2".
  return fmt::format("{:06X}", checksum);
}

Json key_json(std::string_view ns, std::uint32_t id) {
  return Json{{"namespace", ns}, {"file_id", id_text(id)}};
}

namespace {

Json listed(std::string_view ns, std::uint32_t file_id, std::uint32_t type_id, std::uint32_t size,
            std::uint32_t stored_size, std::uint8_t flags) {
  Json j = key_json(ns, file_id);
  j["type_id"] = id_text(type_id);
  j["size"] = size;
  j["stored_size"] = stored_size;
  // Each flag bit is tested on its own, so an entry can be compressed and checksummed at once.
  j["compressed"] = (flags & dat::MVA_FLAG_COMPRESSED) != 0;
  j["pruned"] = (flags & dat::MVA_FLAG_PRUNED) != 0;
  j["checksummed"] = (flags & dat::MVA_FLAG_CHECKSUM) != 0;
  return j;
}

}  // namespace

Json entry_json(const dat::ResourceEntry& e) {
  return listed(e.namespace_.as_str(), e.metadata.file_id, e.type_id, e.metadata.size,
                e.stored_size, e.flags);
}

Json entry_json(const dat::MvaEntry& e) {
  Json j = listed(e.namespace_label(), e.file_id, e.type_id, e.size, e.comp_size, e.flags);
  j["offset"] = e.offset;
  j["checksum"] = e.has_checksum() ? Json(checksum_text(e.checksum())) : Json(nullptr);
  return j;
}

Json in_layer(Json j, std::size_t index, const std::filesystem::path& layer) {
  j["layer"] = dat::display_path(layer);
  // Precedence is one-based: layer index 0 is reported as precedence 1.
  j["precedence"] = index + 1;
  return j;
}

Error listing_error(const std::filesystem::path& archive, dat::DatError e) {
  return Error::wrap(fmt::format("cannot list the entries of {}", dat::display_path(archive)),
                     Error(std::move(e)));
}

}  // namespace mva
