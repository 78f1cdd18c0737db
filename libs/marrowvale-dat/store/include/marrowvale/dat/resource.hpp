#pragma once
// Resource sources and the layered resolver that stacks them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/dat/error.hpp"

namespace marrowvale::dat {

/// A lookup key: a namespace label (not yet validated) and a file id.
struct ResourceKey {
  std::string namespace_;
  std::uint32_t file_id = 0;
};

/// What a source knows about a key without reading the payload.
struct ResourceMetadata {
  std::uint32_t file_id = 0;
  std::uint32_t size = 0;  ///< payload length after decompression
  bool pruned = false;
  friend bool operator==(const ResourceMetadata&, const ResourceMetadata&) = default;
};

/// Anything that serves payloads by (namespace, file id). Read-only; safe for
/// concurrent use when the implementation is (the archive reader is).
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  /// The payload bytes, or NotFound when the key is not held.
  [[nodiscard]] virtual DatResult<Bytes> get_file_by_key(const ResourceKey& key) const = 0;
  /// The key's metadata, or nothing when not held or when the source cannot answer.
  virtual std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const = 0;
  /// Whether the source holds the namespace at all, even with no entries.
  virtual bool has_namespace(std::string_view label) const = 0;
  /// Whether the source holds the key.
  virtual bool exists_by_key(const ResourceKey& key) const {
    return get_metadata_by_key(key).has_value();
  }
};

/// Stacks sources; position 0 is consulted first. The first unpruned hit
/// wins; failing that, the first pruned one.
class LayeredResourceResolver {
 public:
  explicit LayeredResourceResolver(std::vector<std::shared_ptr<const ResourceSource>> sources)
      : sources_(std::move(sources)) {}

  bool has_namespace(std::string_view label) const;
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const;
  /// The winner's payload (its errors passed on unchanged), or NotFound(key.file_id).
  [[nodiscard]] DatResult<Bytes> get_file_by_key(const ResourceKey& key) const;

  const std::vector<std::shared_ptr<const ResourceSource>>& sources() const { return sources_; }

  /// The winning source and its metadata, or nothing.
  struct Winner {
    std::shared_ptr<const ResourceSource> source;
    ResourceMetadata metadata;
    std::size_t index;
  };
  std::optional<Winner> find(const ResourceKey& key) const;

 private:
  std::vector<std::shared_ptr<const ResourceSource>> sources_;
};

}  // namespace marrowvale::dat
