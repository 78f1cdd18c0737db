#pragma once
// How a source name becomes an archive: a path is opened by the data library,
// a URL by whichever opener the caller installs. The content library itself
// reads no network, so a program that mounts only paths links no HTTP client;
// marrowvale::http supplies the opener for http:// and https://.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "marrowvale/dat/archive.hpp"

namespace marrowvale::content {

/// Opens the archive a URL names, within `limits`. Called from any thread that
/// mounts; it must be safe to call concurrently.
using UrlOpener =
    std::function<dat::DatResult<dat::MvaReader>(const std::string& url, const dat::ReadOptions&)>;

/// How archives are mounted.
struct MountOptions {
  /// Read archives through a memory map instead of positional reads. Faster
  /// lookups, but a file truncated by someone else while mounted can fault
  /// the process.
  bool memory_mapped = false;
  /// What each archive's reader allocates at most on the word of its bytes,
  /// and whom it trusts: with `limits.trust.require`, every layer must be
  /// signed by one of `limits.trust.keys` and verify, or the mount fails
  /// naming it; every read is then checked against its signed hash.
  dat::ReadOptions limits = {};
  /// Opens sources named by URL; without one, a URL fails to mount.
  /// `marrowvale::http::url_opener()` reads http:// and https://.
  UrlOpener open_url = {};
};

/// Whether `source` names an archive by URL: a scheme (a letter, then
/// letters, digits, '+', '-' or '.') followed by "://".
[[nodiscard]] bool is_url(std::string_view source);

/// Opens the archive file `path`, never as a URL, memory-mapped when asked.
[[nodiscard]] dat::DatResult<dat::MvaReader> open_archive_file(const std::filesystem::path& path,
                                                               const MountOptions& options);

/// Opens one archive: a URL through `options.open_url`, anything else as a
/// file (memory-mapped when asked). A URL without an opener is an error that
/// says how to get one. Errors are the data library's, naming the source.
[[nodiscard]] dat::DatResult<dat::MvaReader> open_archive(const std::string& source,
                                                          const MountOptions& options);

}  // namespace marrowvale::content
