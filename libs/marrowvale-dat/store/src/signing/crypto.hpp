#pragma once
// What each cryptography backend provides beside the public functions of
// signing.hpp (sha256, SigningKey, verify_signature): backend_openssl.cpp
// with libcrypto, backend_bcrypt.cpp with Windows' BCrypt, which hashes only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat::detail {

/// Whether this build can sign and check signatures: the Windows build hashes
/// only, and says so.
DatResult<void> ed25519_available();
/// The same, naming the key file that was to be used.
DatResult<void> ed25519_available(const std::filesystem::path& key);

/// The public key of the secret key `seed`, when this build can derive it.
std::optional<PublicKey> public_key_of_seed(std::span<const std::uint8_t, ED25519_KEY_SIZE> seed);

/// Overwrites `bytes` with zeros in a way the compiler cannot drop: for
/// secret keys on their way out of memory.
void wipe(std::span<std::uint8_t> bytes) noexcept;

/// SHA-256 over pieces fed one after another.
class Hasher {
 public:
  Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();
  void update(std::span<const std::uint8_t> bytes);
  Sha256 finish();

 private:
  void* ctx_;
};

}  // namespace marrowvale::dat::detail
