// What a key or a signature must be before it is trusted, and how a key is
// named: the same on every platform, whatever library does the curve
// arithmetic.

#include "key_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat {

namespace {

using Encoding = std::array<std::uint8_t, 32>;

constexpr Encoding ff_ending(std::uint8_t first) {
  Encoding e{};
  e.fill(0xff);
  e[0] = first;
  e[31] = 0x7f;
  return e;
}

// The encodings of the eight points of order 1, 2, 4 and 8, and of those of
// them that have a second, non-canonical one (y = p and y = p + 1); the sign
// bit is not compared. A signature checks out under such a key, or with such
// an R, for messages it was never made for.
constexpr std::array<Encoding, 7> kSmallOrder{{
    {},                                                          // y = 0: order 4
    {0x01},                                                      // y = 1: the identity
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
    ff_ending(0xec),                                             // y = p - 1: order 2
    ff_ending(0xed),                                             // y = p: order 4
    ff_ending(0xee),                                             // y = p + 1: the identity
}};

// The order of the group, L = 2^252 + 27742317777372353535851937790883648493.
constexpr Encoding kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool has_small_order(std::span<const std::uint8_t, 32> point) {
  return std::ranges::any_of(kSmallOrder, [&](const Encoding& e) {
    return std::memcmp(point.data(), e.data(), 31) == 0 && (point[31] & 0x7f) == e[31];
  });
}

// y < p = 2^255 - 19: the only encodings past it have every bit of y set
// from bit 5 on and a first byte of 0xed or more.
bool is_canonical_point(std::span<const std::uint8_t, 32> point) {
  if ((point[31] & 0x7f) != 0x7f || point[0] < 0xed) return true;
  return !std::all_of(point.begin() + 1, point.begin() + 31,
                      [](std::uint8_t b) { return b == 0xff; });
}

// s < L, compared from the most significant byte down.
bool is_canonical_scalar(std::span<const std::uint8_t, 32> s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

KeyId key_id(const PublicKey& key) {
  const Sha256 h = sha256(key);
  KeyId id{};
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

std::string key_id_text(const KeyId& id) {
  std::string text;
  for (const auto b : id) text += fmt::format("{:02x}", b);
  return text;
}

std::optional<std::string> public_key_fault(const PublicKey& key) {
  if (has_small_order(key))
    return "it is the identity or another point of small order, under which made-up signatures "
           "verify";
  if (!is_canonical_point(key)) return "its encoding is not canonical";
  return std::nullopt;
}

namespace detail {

bool signature_well_formed(std::span<const std::uint8_t, ED25519_SIGNATURE_SIZE> signature) {
  return !has_small_order(signature.first<32>()) && is_canonical_scalar(signature.last<32>());
}

}  // namespace detail

}  // namespace marrowvale::dat
