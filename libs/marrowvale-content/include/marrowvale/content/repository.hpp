#pragma once
// The content repository: a directory of MVA archives mounted as one layered
// source, serving typed records by their fixed keys.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/content/asset.hpp"
#include "marrowvale/content/error.hpp"
#include "marrowvale/content/mount.hpp"
#include "marrowvale/content/soul_emote.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/resource.hpp"

namespace marrowvale::content {

/// A mounted archive, in precedence order.
struct MountedArchive {
  std::filesystem::path path;
  std::vector<std::string> namespaces;  ///< in stored (byte) order
  std::shared_ptr<const dat::MvaReader> reader;
};

/// An archive that discovery passed over, and why.
struct SkippedArchive {
  std::filesystem::path path;
  std::string reason;
};

/// Immutable after construction: any number of threads may read at once.
class ContentRepository {
 public:
  /// Mounts every archive of `dir` whose extension is exactly "mva" and that
  /// opens with at least one namespace: more namespaces first, then by path.
  /// Invalid archives and entries that are not regular files are skipped with
  /// a reason; a failure of the machine (no descriptors, memory, I/O error,
  /// permission) fails the whole mount, since skipping that archive would
  /// silently change which layer wins.
  [[nodiscard]] static Result<ContentRepository> from_mva_dir(const std::filesystem::path& dir,
                                                              const MountOptions& options = {});

  /// Mounts `sources` in the order given, first on top: a URL (opened by
  /// `options.open_url`) or a file is one archive, a directory adds its
  /// archives in from_mva_dir's order. A named source that cannot be opened fails the
  /// mount; an archive without namespaces is skipped with a reason.
  [[nodiscard]] static Result<ContentRepository> from_sources(std::span<const std::string> sources,
                                                              const MountOptions& options = {});

  /// Reads and decodes the record of type T; `label` names it in errors.
  template <Asset T>
  [[nodiscard]] Result<T> read_asset(std::string_view label) const {
    auto bytes = read_asset_bytes(asset_key<T>(), label);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return decode_asset<T>(*bytes, label, limits_);
  }

  /// The layer that wins `key` by the precedence rule, or nothing when no
  /// layer holds it. A layer whose lookup fails (an archive under a required
  /// signature that cannot prove its miss) fails it, naming the archive.
  [[nodiscard]] Result<std::optional<dat::LayeredResourceResolver::Winner>> find(
      const dat::ResourceKey& key) const;
  /// The payload under `key` by the precedence rule, NotFound, or the
  /// failure of find() or of the winning layer.
  [[nodiscard]] Result<dat::Bytes> read(const dat::ResourceKey& key) const;
  /// The payload under `key` by the precedence rule, or the missing-asset error.
  [[nodiscard]] Result<dat::Bytes> read_asset_bytes(const dat::ResourceKey& key,
                                                    std::string_view label) const;
  /// Builds the soul emote catalog from the chat pose table.
  [[nodiscard]] Result<SoulEmoteCatalog> read_soul_emote_catalog() const;
  /// A resolver over the mounted archives, in precedence order.
  dat::LayeredResourceResolver resources() const;
  /// Every key of the mounted archives once, in (namespace bytes, file id)
  /// order, with the layer that wins it and those it hides; reads no payload.
  [[nodiscard]] dat::DatResult<dat::MergedView> merged_view() const {
    return resources().merged_view();
  }
  /// merged_view() from the first key at or after `from` on (see
  /// LayeredResourceResolver::merged_view).
  [[nodiscard]] dat::DatResult<dat::MergedView> merged_view(const dat::ResourceKey& from) const {
    return resources().merged_view(from);
  }

  /// The limits its decoders read under.
  const dat::ReadOptions& limits() const { return limits_; }
  const std::optional<std::string>& description() const { return description_; }
  const std::vector<MountedArchive>& mounts() const { return mounts_; }
  const std::vector<SkippedArchive>& skipped() const { return skipped_; }

 private:
  std::vector<std::shared_ptr<const dat::ResourceSource>> sources_;
  std::optional<std::string> description_;
  std::vector<MountedArchive> mounts_;
  std::vector<SkippedArchive> skipped_;
  dat::ReadOptions limits_;
};

}  // namespace marrowvale::content
