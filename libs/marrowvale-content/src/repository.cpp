/*
 * Mounts MVA archives from a directory or a list of sources into a content repository and reads
 * assets through them as layers. Directory discovery opens each .mva file and skips those that
 * fail to open or expose no namespaces. A resource failure, or any open failure under a required
 * signature, fails the whole mount instead. Mounts are ordered by namespace count, most first,
 * then by path, and their shared readers fill sources_ in that order for the layered resolver.
 * read and read_asset_bytes fetch a key's payload from the winning layer alone.
 */
#include "marrowvale/content/repository.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "marrowvale/common/try.hpp"
#include "marrowvale/content/logging.hpp"
#include "marrowvale/dat/logging.hpp"

namespace marrowvale::content {

namespace fs = std::filesystem;
using dat::display_path;

namespace {

// The archives that mounted and those left out with a reason, gathered before the repository is
// built.
struct Discovery {
  std::vector<MountedArchive> mounted;
  std::vector<SkippedArchive> skipped;
};

// Failures that say nothing about the archive but about the machine: an
// archive lost to one of them would silently hand its keys to a lower layer.
bool is_resource_failure(const dat::DatError& error) {
  // Out of memory always counts; any other error counts only when its cause is an OS-level I/O
  // error with one of the codes below.
  if (error.kind() == dat::DatError::Kind::OutOfMemory) return true;
  const auto cause = error.source();
  const auto* io = std::get_if<const dat::IoError*>(&cause);
  if (io == nullptr || (*io)->kind() != dat::IoErrorKind::Os) return false;
  switch ((*io)->os_code()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EIO:
    case EACCES:
    case EPERM:
#ifdef ESTALE  // NFS's; Windows has none
    case ESTALE:
#endif
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

MountedArchive mounted(fs::path path, dat::MvaReader reader) {
  MountedArchive m;
  m.path = std::move(path);
  // The namespace names are copied out before the reader moves into shared ownership, so the mount
  // lists them on its own.
  for (const auto& span : reader.namespaces()) m.namespaces.emplace_back(span.namespace_.as_str());
  m.reader = std::make_shared<const dat::MvaReader>(std::move(reader));
  return m;
}

Error enumerate_error(const fs::path& dir, const std::error_code& ec) {
  return Error(fmt::format("Could not enumerate MVA archives under {}: {}", display_path(dir),
                           dat::IoError::from_errno(ec.value()).message()));
}

Result<Discovery> discover_mva_mounts_in_dir(const fs::path& dir, fs::directory_iterator listing,
                                             const MountOptions& options) {
  auto log = dat::logging::logger(logging::REPOSITORY_TARGET);
  Discovery found;
  std::error_code ec;
  // Advancing with an error code keeps a listing failure from throwing; the code is checked after
  // the loop.
  for (auto it = std::move(listing); it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // Files with any other extension are passed over without a skipped entry.
    if (path.extension() != ".mva") continue;
    auto reader = open_archive_file(path, options);
    if (!reader) {
      // Under a required signature, leaving a layer out would silently
      // change which layer wins a key: the mount fails instead.
      if (is_resource_failure(reader.error()) || options.limits.trust.require) {
        return std::unexpected(
            Error::wrap(fmt::format("Could not mount MVA archive {}", display_path(path)),
                        Error(std::move(reader).error())));
      }
      // The rendered error chain becomes the skip reason, so callers can see why the archive was
      // left out.
      const std::string why = common::render_error_chain("", reader.error());
      if (log) log->warn("Could not open MVA archive {}: {}", display_path(path), why);
      found.skipped.push_back({path, why});
      continue;
    }
    if (reader->namespaces().empty()) {
      if (log)
        log->warn("Skipping MVA archive {} because it exposes no namespaces", display_path(path));
      found.skipped.push_back({path, "exposes no namespaces"});
      continue;
    }
    found.mounted.push_back(mounted(path, std::move(*reader)));
  }
  // A listing that breaks off would leave later archives out unseen.
  if (ec) return std::unexpected(enumerate_error(dir, ec));
  // Ordering rule: an archive with 3 namespaces comes before one with 1, and two archives with 2
  // each go by path, so a.mva precedes b.mva.
  std::ranges::stable_sort(found.mounted, [](const MountedArchive& a, const MountedArchive& b) {
    if (a.namespaces.size() != b.namespaces.size())
      return a.namespaces.size() > b.namespaces.size();
    return a.path < b.path;
  });
  return found;
}

}  // namespace

// The function-try-block turns an allocation failure anywhere while mounting into an out-of-memory
// error that names the directory.
Result<ContentRepository> ContentRepository::from_mva_dir(const fs::path& dir,
                                                          const MountOptions& options) try {
  const fs::path path = dir;
  std::error_code ec;
  // A missing path and one whose status can't be read both land here, since is_directory yields
  // false when ec is set.
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(Error(
        fmt::format("Expected an MVA directory but {} is not a directory.", display_path(path))));
  }
  fs::directory_iterator listing(path, ec);
  if (ec) return std::unexpected(enumerate_error(path, ec));
  auto found = discover_mva_mounts_in_dir(path, std::move(listing), options);
  if (!found) return std::unexpected(std::move(found).error());

  ContentRepository repo;
  auto log = dat::logging::logger(logging::REPOSITORY_TARGET);
  for (auto& m : found->mounted) {
    if (log) {
      log->info("Mounted content source {} with namespaces [{}]", display_path(m.path),
                fmt::join(m.namespaces, ", "));
    }
    // sources_ receives the readers in the sorted mount order, and mounts_ keeps that same order,
    // so a layer index from the resolver names its mount.
    repo.sources_.push_back(m.reader);
  }
  repo.mounts_ = std::move(found->mounted);
  repo.skipped_ = std::move(found->skipped);
  repo.description_ = display_path(path);
  repo.limits_ = options.limits;
  return repo;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error(
      dat::DatError::out_of_memory(fmt::format("the MVA archives under {}", display_path(dir)))));
}

// Each source is either a directory, mounted through from_mva_dir with its archives appended in
// that directory's order, or a single archive file or URL. Unlike directory discovery, any single
// source that fails to open fails the whole call, while one with no namespaces is only recorded as
// skipped. Sources keep the order given, and no sort runs across them.
Result<ContentRepository> ContentRepository::from_sources(std::span<const std::string> sources,
                                                          const MountOptions& options) try {
  Discovery all;
  for (const auto& source : sources) {
    std::error_code ec;
    // A URL is never checked against the filesystem, so it always goes to open_archive.
    if (!is_url(source) && fs::is_directory(dat::path_from_utf8(source), ec)) {
      auto dir = from_mva_dir(dat::path_from_utf8(source), options);
      if (!dir) return std::unexpected(std::move(dir).error());
      std::ranges::move(dir->mounts_, std::back_inserter(all.mounted));
      std::ranges::move(dir->skipped_, std::back_inserter(all.skipped));
      continue;
    }
    auto reader = open_archive(source, options);
    if (!reader) {
      return std::unexpected(Error::wrap(fmt::format("Could not mount MVA archive {}", source),
                                         Error(std::move(reader).error())));
    }
    if (reader->namespaces().empty()) {
      all.skipped.push_back({dat::path_from_utf8(source), "exposes no namespaces"});
      continue;
    }
    MountedArchive m = mounted(dat::path_from_utf8(source), std::move(*reader));
    if (auto log = dat::logging::logger(logging::REPOSITORY_TARGET)) {
      log->info("Mounted content source {} with namespaces [{}]", source,
                fmt::join(m.namespaces, ", "));
    }
    all.mounted.push_back(std::move(m));
  }
  ContentRepository repo;
  for (const auto& m : all.mounted) repo.sources_.push_back(m.reader);
  repo.mounts_ = std::move(all.mounted);
  repo.skipped_ = std::move(all.skipped);
  // For sources "a.mva" and "dir" the description reads "a.mva, dir".
  repo.description_ = fmt::format("{}", fmt::join(sources, ", "));
  repo.limits_ = options.limits;
  return repo;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error(dat::DatError::out_of_memory("the mounted MVA archives")));
}

// Each call builds a new resolver over the readers in mount order.
dat::LayeredResourceResolver ContentRepository::resources() const {
  return dat::LayeredResourceResolver(sources_);
}

Result<std::optional<dat::LayeredResourceResolver::Winner>> ContentRepository::find(
    const dat::ResourceKey& key) const {
  auto winner = resources().find(key);
  if (winner) return std::move(*winner);
  auto failed = std::move(winner).error();
  // failed.index names the layer whose lookup failed; it indexes mounts_ because mounts_ and
  // sources_ share one order.
  return std::unexpected(Error::wrap(
      fmt::format("Could not look up {}:0x{:08X} in MVA archive {}", key.namespace_, key.file_id,
                  display_path(mounts_[failed.index].path)),
      Error(std::move(failed.error))));
}

namespace {

// The winner's payload: read from that layer alone, so a failure there is
// reported, never papered over.
Result<dat::Bytes> winner_payload(const dat::LayeredResourceResolver::Winner& winner,
                                  const dat::ResourceKey& key) {
  auto bytes = winner.source->get_file_by_key(key);
  if (!bytes) return std::unexpected(Error(std::move(bytes).error()));
  return std::move(*bytes);
}

}  // namespace

Result<dat::Bytes> ContentRepository::read(const dat::ResourceKey& key) const {
  MV_TRY(const auto winner, find(key));
  // No layer holds the key, which is reported as a plain not-found carrying only the file id.
  if (!winner) return std::unexpected(Error(dat::DatError::not_found(key.file_id)));
  return winner_payload(*winner, key);
}

Result<dat::Bytes> ContentRepository::read_asset_bytes(const dat::ResourceKey& key,
                                                       std::string_view label) const {
  MV_TRY(const auto winner, find(key));
  if (!winner) {
    // The missing-asset message says where: the repository's description when one is set, else the
    // default location of AssetReadOptions.
    return std::unexpected(
        missing_asset_error(key, label,
                            description_ ? "while reading client data from " + *description_
                                         : AssetReadOptions().where));
  }
  return winner_payload(*winner, key);
}

// The chat pose table is read under its registered label; soul_emote_catalog_from wraps a failed
// load with context.
Result<SoulEmoteCatalog> ContentRepository::read_soul_emote_catalog() const {
  return soul_emote_catalog_from(
      read_asset<dat::ChatPoseTable>(record_entry<dat::ChatPoseTable>.label));
}

}  // namespace marrowvale::content
