#pragma once
// Where the read commands take an archive: a path, or an http(s) URL.

#include <string>

#include "marrowvale/dat/archive.hpp"

namespace mva {

/// Opens the archive `source`: a local path, or an http:// or https:// URL
/// read by range requests. Every read command opens archives through this.
[[nodiscard]] marrowvale::dat::DatResult<marrowvale::dat::MvaReader> open_reader(
    const std::string& source, const marrowvale::dat::ReadLimits& limits);

}  // namespace mva
