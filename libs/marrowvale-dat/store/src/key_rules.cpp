// What a key or a signature must be before it is trusted, and what a key
// file holds: the same on every platform, whatever library does the curve
// arithmetic.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "archive_signature.hpp"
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
  return !std::all_of(point.begin() + 1, point.begin() + 31, [](std::uint8_t b) { return b == 0xff; });
}

// s < L, compared from the most significant byte down.
bool is_canonical_scalar(std::span<const std::uint8_t, 32> s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

constexpr std::array<std::uint8_t, 4> kPublicMarker{'M', 'V', 'P', 'K'};
constexpr std::array<std::uint8_t, 4> kSecretMarker{'M', 'V', 'S', 'K'};

DatError key_file_error(const std::filesystem::path& path, std::string what) {
  return DatError(dat_error::PathError{path, IoError::other(std::move(what))});
}

}  // namespace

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

Bytes key_file_bytes(KeyKind kind, std::span<const std::uint8_t, ED25519_KEY_SIZE> key) {
  const auto& marker = kind == KeyKind::public_ ? kPublicMarker : kSecretMarker;
  Bytes out(marker.begin(), marker.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

bool key_file_size_ok(std::uint64_t size) {
  return size == ED25519_KEY_SIZE || size == KEY_FILE_MARKER_SIZE + ED25519_KEY_SIZE;
}

DatError key_file_size_error(const std::filesystem::path& path, KeyKind want,
                             std::uint64_t size) {
  return key_file_error(
      path, fmt::format("a {} key file holds {} bytes ({} in files written before they carried "
                        "a marker), this one {}",
                        want == KeyKind::public_ ? "public" : "secret",
                        KEY_FILE_MARKER_SIZE + ED25519_KEY_SIZE, ED25519_KEY_SIZE, size));
}

DatResult<KeyFileContents> parse_key_file(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes, KeyKind want) {
  if (!key_file_size_ok(bytes.size()))
    return std::unexpected(key_file_size_error(path, want, bytes.size()));
  KeyFileContents out;
  if (bytes.size() == ED25519_KEY_SIZE) {
    // A file from before key files carried a marker: either kind.
    std::ranges::copy(bytes, out.key.begin());
    return out;
  }
  const auto marker = bytes.first(KEY_FILE_MARKER_SIZE);
  const bool is_public = std::ranges::equal(marker, kPublicMarker);
  if (!is_public && !std::ranges::equal(marker, kSecretMarker))
    return std::unexpected(key_file_error(path, "not a key file: it starts with neither MVPK nor MVSK"));
  if (!is_public && want == KeyKind::public_) {
    return std::unexpected(key_file_error(
        path, "this is a secret key, given where a public key goes: trust its public key (the "
              ".pub file mva keygen wrote beside it)"));
  }
  if (is_public && want == KeyKind::secret) {
    return std::unexpected(key_file_error(
        path, "this is a public key, given where the secret key that signs goes"));
  }
  std::ranges::copy(bytes.subspan(KEY_FILE_MARKER_SIZE), out.key.begin());
  out.marked = true;
  return out;
}

}  // namespace detail

DatResult<PublicKey> load_public_key(const std::filesystem::path& path) {
  MV_TRY(const auto file, detail::load_key_file(path, detail::KeyKind::public_));
  if (auto fault = public_key_fault(file.key))
    return std::unexpected(key_file_error(path, "not a public key to trust: " + *fault));
  return file.key;
}

DatResult<void> trust_key_file(TrustPolicy& policy, const std::filesystem::path& path) {
  MV_TRY(const auto file, detail::load_key_file(path, detail::KeyKind::public_));
  if (!file.marked) {
    // Keys without a marker may be either kind: the id of the public key of
    // this one taken as a secret names the mistake if an archive is signed by it.
    if (auto pub = detail::public_key_of_seed(file.key))
      policy.unmarked_files.push_back({key_id(*pub), display_path(path)});
  }
  if (auto fault = public_key_fault(file.key)) {
    if (!file.marked) {
      return std::unexpected(key_file_error(
          path, fmt::format("not a public key to trust: {} (is it a secret key?)", *fault)));
    }
    return std::unexpected(key_file_error(path, "not a public key to trust: " + *fault));
  }
  policy.keys.push_back(file.key);
  return {};
}

std::optional<std::string> secret_key_given(const TrustPolicy& policy, const KeyId& signer) {
  for (const auto& given : policy.unmarked_files) {
    if (given.secret_of == signer) {
      return fmt::format(
          "the secret key {} was given as a trusted public key: trust its public key (the .pub "
          "file mva keygen wrote beside it)",
          given.file);
    }
  }
  return std::nullopt;
}

}  // namespace marrowvale::dat
