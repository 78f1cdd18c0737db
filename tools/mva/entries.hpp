#pragma once
// How mva and its explorer show an entry: the texts of its ids and key, the
// one JSON object every report and API answer gives it, and the failure of a
// listing. docs/mva.md states these forms.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "context.hpp"
#include "json.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/resource.hpp"

namespace mva {

/// A file or type id as messages and JSON write it: "0x0E000002".
std::string id_text(std::uint32_t id);
/// A key as messages write it and cursors take it: "eor/portal:0x0E000002".
std::string key_text(std::string_view ns, std::uint32_t id);
/// The key of a listed entry, as key_text(ns, id) writes it.
std::string key_text(const marrowvale::dat::ResourceEntry& e);
/// A 24-bit entry checksum as messages write it: "00A1B2".
std::string checksum_text(std::uint32_t checksum);

/// A key as JSON: {"namespace", "file_id"}.
Json key_json(std::string_view ns, std::uint32_t id);

/// An entry of a listing: its key_json, then "type_id", "size", "stored_size"
/// and its flags as "compressed", "pruned" and "checksummed".
Json entry_json(const marrowvale::dat::ResourceEntry& e);
/// An index record: as a listed entry, with its "offset" and its "checksum"
/// (checksum_text, or null when it carries none).
Json entry_json(const marrowvale::dat::MvaEntry& e);
/// `j` (an entry's JSON, or an error about one) as held by layer `index` of a
/// stack: with the layer's "layer" path and "precedence" (index + 1).
Json in_layer(Json j, std::size_t index, const std::filesystem::path& layer);

/// A key of the merged view of `layers` (a list of items with a `path`): the
/// winner's entry in its layer and, with `hidden`, a list "hidden" of the
/// entries it hides, each in its layer.
template <class Layers>
Json merged_json(const marrowvale::dat::MergedEntry& m, const Layers& layers, bool hidden) {
  Json j = in_layer(entry_json(m.winner.entry), m.winner.index, layers[m.winner.index].path);
  if (hidden) {
    j["hidden"] = Json::array();
    for (const auto& h : m.hidden)
      j["hidden"].push_back(in_layer(entry_json(h.entry), h.index, layers[h.index].path));
  }
  return j;
}

/// "cannot list the entries of ARCHIVE", caused by `e`.
Error listing_error(const std::filesystem::path& archive, marrowvale::dat::DatError e);

/// A failure of the merged view of `layers`, naming the layer whose index it
/// could not walk.
template <class Layers>
Error view_error(const Layers& layers, const marrowvale::dat::MergedView& view,
                 marrowvale::dat::DatError e) {
  const auto failed = view.failed_source();
  if (!failed || *failed >= layers.size()) return Error(std::move(e));
  return listing_error(layers[*failed].path, std::move(e));
}

}  // namespace mva
