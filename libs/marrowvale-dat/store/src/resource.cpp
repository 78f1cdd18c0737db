/*
 * Resolves a resource key across an ordered list of sources. find probes every source in turn: the
 * first hit that is not pruned wins at once, otherwise the earliest pruned hit is kept, and any
 * probe error stops the search with the index of the failing layer.
 */
#include "marrowvale/dat/resource.hpp"

namespace marrowvale::dat {

bool LayeredResourceResolver::has_namespace(std::string_view label) const {
  for (const auto& s : sources_) {
    if (s->has_namespace(label)) return true;
  }
  return false;
}

std::expected<std::optional<LayeredResourceResolver::Winner>, LayeredResourceResolver::LayerError>
LayeredResourceResolver::find(const ResourceKey& key) const {
  std::optional<Winner> pruned;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    auto meta = sources_[i]->probe_by_key(key);
    if (!meta) return std::unexpected(LayerError{i, std::move(meta).error()});
    if (!*meta) continue;
    if (!(*meta)->pruned) return Winner{sources_[i], **meta, i};
    if (!pruned) pruned = Winner{sources_[i], **meta, i};
  }
  return pruned;
}

std::optional<ResourceMetadata> LayeredResourceResolver::get_metadata_by_key(
    const ResourceKey& key) const {
  auto w = find(key);
  // Probe errors and absence both become nullopt here, whereas get_file_by_key keeps a layer's
  // error apart from not_found.
  if (!w || !*w) return std::nullopt;
  return (*w)->metadata;
}

DatResult<Bytes> LayeredResourceResolver::get_file_by_key(const ResourceKey& key) const {
  auto w = find(key);
  if (!w) return std::unexpected(std::move(w).error().error);
  if (!*w) return std::unexpected(DatError::not_found(key.file_id));
  return (*w)->source->get_file_by_key(key);
}

}  // namespace marrowvale::dat
