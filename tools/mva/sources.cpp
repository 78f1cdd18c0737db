#include "sources.hpp"

#include "marrowvale/http/http_source.hpp"

namespace mva {

marrowvale::dat::DatResult<marrowvale::dat::MvaReader> open_reader(
    const std::string& source, const marrowvale::dat::ReadLimits& limits) {
  if (marrowvale::http::is_url(source)) return marrowvale::http::open_http_archive(source, limits);
  return marrowvale::dat::MvaReader::open(source, limits);
}

}  // namespace mva
