#pragma once
// The benchmarks' payloads, the same in every program that measures them: lognormal sizes
// around 1 KiB (16 B to 256 KiB), every other payload text of words that compresses, the
// others random bytes that do not.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "marrowvale/dat/error.hpp"
#include "marrowvale/forge/generate.hpp"

namespace bench {

inline const char* const kNamespaces[] = {"eor/portal", "eor/cell", "marrowvale/core"};

class PayloadMix {
 public:
  /// The draws of a set of `entries` payloads.
  explicit PayloadMix(std::size_t entries) : rng_(42 + entries) {}
  /// The generator behind the payloads, which also draws the keys.
  std::mt19937_64& rng() { return rng_; }
  /// The payload at `position` in the set.
  marrowvale::dat::Bytes payload(std::size_t position) {
    const auto size = static_cast<std::size_t>(std::clamp(size_dist_(rng_), 16.0, 256.0 * 1024));
    marrowvale::dat::Bytes out;
    out.reserve(size);
    if (position % 2 == 0) {
      // The last word is cut to fit, so the payload never outgrows its reservation.
      while (out.size() < size) {
        const std::string w = words_.word(1, 3) + ' ';
        const auto take = std::min(w.size(), size - out.size());
        out.insert(out.end(), w.begin(), w.begin() + static_cast<std::ptrdiff_t>(take));
      }
    } else {
      out.resize(size);
      for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::lognormal_distribution<double> size_dist_{std::log(1024.0), 1.2};
  marrowvale::forge::Rng words_{7};
};

}  // namespace bench
