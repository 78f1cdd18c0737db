/*
 * Decides whether a source string is a URL, then opens an MVA archive from it. A URL goes through
 * a caller-supplied opener, and anything else is a file path, opened memory-mapped or by reading,
 * as the options choose.
 */
#include "marrowvale/content/mount.hpp"

#include <fmt/format.h>

#include <cctype>

namespace marrowvale::content {

bool is_url(std::string_view source) {
  const auto colon = source.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto scheme = source.substr(0, colon);
  // A scheme starts with a letter and holds only letters, digits, '+', '-' or '.'.
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return false;
  for (const char c : scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

dat::DatResult<dat::MvaReader> open_archive_file(const std::filesystem::path& path,
                                                 const MountOptions& options) {
  return options.memory_mapped ? dat::MvaReader::open_mapped(path, options.limits)
                               : dat::MvaReader::open(path, options.limits);
}

dat::DatResult<dat::MvaReader> open_archive(const std::string& source,
                                            const MountOptions& options) {
  if (is_url(source)) {
    // Without an opener, a URL fails here instead of being tried as a file path.
    if (!options.open_url) {
      return std::unexpected(dat::DatError(dat::dat_error::Other{fmt::format(
          "cannot open {}: no URL opener is installed (marrowvale::http::url_opener reads "
          "http:// and https://)",
          source)}));
    }
    return options.open_url(source, options.limits);
  }
  return open_archive_file(dat::path_from_utf8(source), options);
}

}  // namespace marrowvale::content
