// The Windows build's cryptography: SHA-256 from the system's BCrypt, and no
// Ed25519, which BCrypt lacks and no library from Debian brings to the cross
// compiler. Archives read as unsigned there; a reader that requires a
// signature refuses them, and keys can be neither made nor loaded.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "crypto.hpp"
#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat {

namespace {

constexpr std::string_view kUnavailable =
    "Ed25519 signatures are not available in the Windows build";

DatError unavailable() {
  return DatError(dat_error::Other{std::string(kUnavailable)});
}

// The same for a key file, named as every error about a file is.
DatError unavailable(const std::filesystem::path& key) {
  return DatError(
      dat_error::Other{fmt::format("cannot use the key {}: {}", display_path(key), kUnavailable)});
}

// The algorithm provider, opened once: BCrypt providers are safe to share
// between threads.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      throw std::bad_alloc();
    return h;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE hash_of(void* p) {
  return static_cast<BCRYPT_HASH_HANDLE>(p);
}

}  // namespace

namespace detail {

DatResult<void> ed25519_available() {
  return std::unexpected(unavailable());
}

DatResult<void> ed25519_available(const std::filesystem::path& key) {
  return std::unexpected(unavailable(key));
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  ::SecureZeroMemory(bytes.data(), bytes.size());
}

std::optional<PublicKey> public_key_of_seed(std::span<const std::uint8_t, ED25519_KEY_SIZE>) {
  return std::nullopt;
}

Hasher::Hasher() : ctx_(nullptr) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256_provider(), &h, nullptr, 0, nullptr, 0, 0)))
    throw std::bad_alloc();
  ctx_ = h;
}

Hasher::~Hasher() {
  BCryptDestroyHash(hash_of(ctx_));
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  // BCrypt takes at most 4 GiB a call.
  while (!bytes.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1U << 30));
    BCryptHashData(hash_of(ctx_), const_cast<PUCHAR>(bytes.data()), n, 0);
    bytes = bytes.subspan(n);
  }
}

Sha256 Hasher::finish() {
  Sha256 out{};
  BCryptFinishHash(hash_of(ctx_), out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

}  // namespace detail

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  detail::Hasher h;
  h.update(bytes);
  return h.finish();
}

struct SigningKey::Impl {};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, const PublicKey& pub)
    : impl_(std::move(impl)), public_(pub) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

DatResult<SigningKey> SigningKey::generate() {
  return std::unexpected(unavailable());
}

DatResult<SigningKey> SigningKey::load(const std::filesystem::path& path) {
  return std::unexpected(unavailable(path));
}

DatResult<void> SigningKey::save(const std::filesystem::path& path, bool) const {
  return std::unexpected(unavailable(path));
}

DatResult<std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>> SigningKey::sign(
    std::span<const std::uint8_t>) const {
  return std::unexpected(unavailable());
}

bool verify_signature(const PublicKey&, std::span<const std::uint8_t>,
                      std::span<const std::uint8_t, ED25519_SIGNATURE_SIZE>) {
  return false;
}

}  // namespace marrowvale::dat
