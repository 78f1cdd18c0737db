#pragma once
// Resource sources and the layered resolver that stacks them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/dat/error.hpp"
#include "marrowvale/dat/resource_namespace.hpp"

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

/// One entry as a source lists it: its key, its metadata and how it is stored.
struct ResourceEntry {
  ResourceNamespace namespace_;
  ResourceMetadata metadata;
  std::uint32_t type_id = 0;
  std::uint32_t stored_size = 0;  ///< length of the stored bytes
  std::uint8_t flags = 0;         ///< the stored flags byte, as it is
  /// Where the source keeps the entry, for the source's own use (an
  /// archive: the index position, see MvaReader::entry_at).
  std::uint64_t locator = 0;
};

/// A walk over a source's entries in (namespace bytes, file id) order.
class ResourceEnumerator {
 public:
  virtual ~ResourceEnumerator() = default;
  /// The next entry, or nothing after the last. An error ends the walk.
  [[nodiscard]] virtual DatResult<std::optional<ResourceEntry>> next() = 0;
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
  /// The key's metadata, or nothing when the source does not hold it. Unlike
  /// get_metadata_by_key, a source that must prove its misses (an archive
  /// under a required signature) reports a lookup that fails as the error,
  /// never as a miss. The default cannot fail.
  [[nodiscard]] virtual DatResult<std::optional<ResourceMetadata>> probe_by_key(
      const ResourceKey& key) const {
    return get_metadata_by_key(key);
  }
  /// A walk over every entry, or null when the source cannot list what it
  /// holds (the default). The walk reads the source, which must outlive it.
  virtual std::unique_ptr<ResourceEnumerator> enumerate() const { return nullptr; }
  /// enumerate() from the first key at or after `from` on. The default passes
  /// over the entries before it; a source that can find its place without
  /// reading them overrides this.
  virtual std::unique_ptr<ResourceEnumerator> enumerate_from(const NamespacedId& from) const;
};

/// One key of a stack of sources: the entry that wins it by the precedence
/// rule, and the entries of the other sources that hold it.
struct MergedEntry {
  struct Layer {
    std::size_t index;  ///< position of the source in the stack
    ResourceEntry entry;
  };
  Layer winner;
  std::vector<Layer> hidden;  ///< in stack order
};

/// Every key of a stack once, in (namespace bytes, file id) order: a k-way
/// merge of the sources' walks that reads no payload and holds one entry per
/// source, whatever the number of entries.
class MergedView {
 public:
  /// The next key, or nothing after the last. An error ends the walk: every
  /// later call returns the same error.
  [[nodiscard]] DatResult<std::optional<MergedEntry>> next();
  /// After next() failed: the position in the stack of the source whose walk
  /// failed, so that callers can name it.
  std::optional<std::size_t> failed_source() const { return failed_; }

 private:
  friend class LayeredResourceResolver;
  struct Head {
    std::unique_ptr<ResourceEnumerator> walk;
    std::optional<ResourceEntry> entry;
  };
  std::vector<std::shared_ptr<const ResourceSource>> sources_;  // keeps the walks' sources alive
  std::vector<Head> heads_;
  bool started_ = false;
  std::optional<std::size_t> failed_;
  std::optional<DatError> error_;
  DatResult<std::optional<MergedEntry>> next_entry();
};

/// Stacks sources; position 0 is consulted first. The first unpruned hit
/// wins; failing that, the first pruned one. A source whose probe fails
/// (ResourceSource::probe_by_key) fails the lookup: a lower layer never wins
/// a key because a higher one could not answer.
class LayeredResourceResolver {
 public:
  explicit LayeredResourceResolver(std::vector<std::shared_ptr<const ResourceSource>> sources)
      : sources_(std::move(sources)) {}

  bool has_namespace(std::string_view label) const;
  /// The winner's metadata; nothing when no source holds the key or a probe failed.
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const;
  /// The winner's payload (its errors passed on unchanged), a failed probe's
  /// error, or NotFound(key.file_id).
  [[nodiscard]] DatResult<Bytes> get_file_by_key(const ResourceKey& key) const;

  const std::vector<std::shared_ptr<const ResourceSource>>& sources() const { return sources_; }

  /// The winning source and its metadata.
  struct Winner {
    std::shared_ptr<const ResourceSource> source;
    ResourceMetadata metadata;
    std::size_t index;
  };
  /// A probe that failed: the position of its source in the stack, and why.
  struct LayerError {
    std::size_t index;
    DatError error;
  };
  /// The winner, nothing when no source holds the key, or the first probe
  /// that failed before the winner was settled.
  [[nodiscard]] std::expected<std::optional<Winner>, LayerError> find(const ResourceKey& key) const;

  /// The merged view of the stack; fails when a source cannot list its entries.
  [[nodiscard]] DatResult<MergedView> merged_view() const;
  /// The merged view from the first key at or after `from` on, each source
  /// finding its place without listing the entries before it, so that a page
  /// of n keys costs a search per source and about n entries. Fails as
  /// ResourceNamespace::create() does on a label that is not valid.
  [[nodiscard]] DatResult<MergedView> merged_view(const ResourceKey& from) const;

 private:
  DatResult<MergedView> view_from(const std::optional<NamespacedId>& from) const;
  std::vector<std::shared_ptr<const ResourceSource>> sources_;
};

}  // namespace marrowvale::dat
