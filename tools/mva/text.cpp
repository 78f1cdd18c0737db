#include "text.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "marrowvale/dat/archive.hpp"

namespace mva {

std::string size_text(std::uint64_t bytes, bool exact) {
  if (exact) return fmt::format("{}", bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Tenths of the unit rounded up, as ls -lh and numfmt do, so that a size never
  // reads smaller than it is ("1.1 KiB" for 1025 bytes); integers keep it exact.
  // Past 1023.9 of a unit the tenths round up to 1024.0: such a value takes the next unit.
  std::size_t unit = 0;
  std::uint64_t tenths = 0;
  for (;; ++unit) {
    const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
    const std::uint64_t below = (std::uint64_t{1} << shift) - 1;
    tenths = (bytes >> shift) * 10 + (((bytes & below) * 10 + below) >> shift);
    if (tenths < 10240 || unit + 1 == std::size(kUnits)) break;
  }
  return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[unit]);
}

std::string stored_share(std::uint64_t payload, std::uint64_t stored) {
  if (payload == 0) return "-";
  // Tenths of a percent, a half rounded up, in integers as the explorer's page computes them:
  // 1000 * stored / payload is 1000 * q + 1000 * r / payload, the remainder's part rounded.
  const std::uint64_t q = stored / payload;
  std::uint64_t r = stored % payload;
  // Past petabytes, 2000 * r would overflow: the remainder's part needs no such precision.
  while (payload > std::numeric_limits<std::uint64_t>::max() / 2001) {
    payload >>= 1;
    r >>= 1;
  }
  const std::uint64_t tenths = 1000 * q + (2000 * r + payload) / (2 * payload);
  return fmt::format("{}.{}%", tenths / 10, tenths % 10);
}

std::string totals_text(const SizeTotals& totals, bool exact) {
  const auto shown = [exact](std::uint64_t n) {
    return exact ? fmt::format("{} bytes", n) : size_text(n, false);
  };
  return fmt::format("{}, stored {} ({})", shown(totals.size), shown(totals.stored),
                     stored_share(totals.size, totals.stored));
}

std::string counted(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

std::string flags_text(std::uint8_t flags) {
  std::string out;
  if ((flags & marrowvale::dat::MVA_FLAG_COMPRESSED) != 0) out = "compressed";
  if ((flags & marrowvale::dat::MVA_FLAG_PRUNED) != 0) out += out.empty() ? "pruned" : ",pruned";
  if ((flags & marrowvale::dat::MVA_FLAG_CHECKSUM) != 0) {
    out += out.empty() ? "checksum" : ",checksum";
  }
  return out.empty() ? "-" : out;
}

}  // namespace mva
