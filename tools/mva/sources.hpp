#pragma once
// Where commands take their archives from: a path, a URL, "-" for standard
// input, or a directory of archives. Every command opens its sources here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "marrowvale/content/mount.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive.hpp"

namespace mva {

/// What "-" names where a command reads or writes a file.
inline constexpr std::string_view STDIO_NAME = "-";

/// Opens one archive: a path, a URL, or "-" (standard input, spooled when it
/// is a pipe), with `options`. A failure comes under a line naming the archive.
Result<marrowvale::dat::MvaReader> open_archive_arg(
    const std::string& path, const marrowvale::content::MountOptions& options);

/// What a source argument names: a directory, mounted as a repository mounts
/// it, or one archive.
struct OpenedSource {
  std::optional<marrowvale::content::ContentRepository> repo;  ///< a directory
  std::shared_ptr<const marrowvale::dat::MvaReader> reader;    ///< one archive
};
/// Opens `source` as a directory of archives when it is one, else as one
/// archive through open_archive_arg().
Result<OpenedSource> open_source(const std::string& source, const Context& cx);

/// Mounts `source` as a repository: a directory of archives, or one URL.
Result<marrowvale::content::ContentRepository> open_repository(const std::string& source,
                                                               const Context& cx);

/// How messages name `path`: "standard input" for "-".
std::string shown_path(const std::string& path);

}  // namespace mva
