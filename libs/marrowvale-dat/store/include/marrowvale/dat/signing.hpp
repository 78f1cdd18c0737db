#pragma once
// Publisher keys and the trust a reader places in them: Ed25519 key pairs,
// their files, and the policy under which a reader accepts an archive
// (docs/format.md, "Signature"; docs/security.md says what it protects).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "marrowvale/dat/error.hpp"

namespace marrowvale::dat {

inline constexpr std::size_t SHA256_SIZE = 32;
inline constexpr std::size_t ED25519_KEY_SIZE = 32;
inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;
inline constexpr std::size_t KEY_ID_SIZE = 8;

using Sha256 = std::array<std::uint8_t, SHA256_SIZE>;
using PublicKey = std::array<std::uint8_t, ED25519_KEY_SIZE>;
/// The first 8 bytes of the SHA-256 of a public key: what an archive names
/// its signer by.
using KeyId = std::array<std::uint8_t, KEY_ID_SIZE>;

/// SHA-256 of `bytes` (through the platform's crypto backend, libcrypto or
/// BCrypt, which use the CPU's SHA instructions where it has them).
Sha256 sha256(std::span<const std::uint8_t> bytes);
KeyId key_id(const PublicKey& key);
/// The key id as 16 lowercase hex digits.
std::string key_id_text(const KeyId& id);

/// An Ed25519 secret key, held only in memory it wipes when it goes.
class SigningKey {
 public:
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  /// A new key from the system's random source.
  [[nodiscard]] static DatResult<SigningKey> generate();
  /// Reads a secret key file (the key behind its marker, or the 32 bytes of a
  /// file written before key files carried one), readable and writable by its
  /// owner only (mode 0600 or stricter); `PathError` naming the file otherwise,
  /// and for a public key file.
  [[nodiscard]] static DatResult<SigningKey> load(const std::filesystem::path& path);
  /// Writes the secret key to `path` (mode 0600, refused when it exists
  /// unless `force`) and the public key to `path` + ".pub", each behind the
  /// marker of its kind.
  [[nodiscard]] DatResult<void> save(const std::filesystem::path& path, bool force) const;

  const PublicKey& public_key() const { return public_; }
  KeyId id() const { return key_id(public_); }
  /// The Ed25519 signature of `message`.
  [[nodiscard]] DatResult<std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>> sign(
      std::span<const std::uint8_t> message) const;

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl, const PublicKey& pub);
  std::unique_ptr<Impl> impl_;
  PublicKey public_{};
};

/// Why `key` cannot be trusted (the identity or another point of small order,
/// or an encoding that is not canonical), or nothing when it can.
std::optional<std::string> public_key_fault(const PublicKey& key);

/// Reads a public key file: the key behind its marker, or the 32 bytes of a
/// file written before key files carried one. A secret key file, and a key
/// public_key_fault() refuses, are `PathError`s naming the file.
[[nodiscard]] DatResult<PublicKey> load_public_key(const std::filesystem::path& path);

/// Whether `signature` is `key`'s Ed25519 signature of `message`; never for a
/// key public_key_fault() refuses or a signature whose R has small order or
/// whose s is not below the group's order.
bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, ED25519_SIGNATURE_SIZE> signature);

/// Whom a reader trusts, and what it asks of an archive.
struct TrustPolicy {
  /// The publishers' public keys.
  std::vector<PublicKey> keys;
  /// Open only archives signed by one of `keys` whose signed part verifies,
  /// and check every index window a lookup reads and every payload served
  /// against its signed hash. Off: signatures are not consulted.
  bool require = false;
  /// Files given as public keys that hold 32 bytes without a marker, and so
  /// may be secret keys: the id of the public key each would be the secret of,
  /// so that an archive signed by that key is refused naming the mistake.
  struct UnmarkedFile {
    KeyId secret_of{};
    std::string file;
  };
  std::vector<UnmarkedFile> unmarked_files;
};

/// What explains an archive signed by `signer` that `policy` does not trust,
/// when a file given as a trusted key is the secret key of `signer`: "the
/// secret key FILE was given as a trusted public key: ...".
std::optional<std::string> secret_key_given(const TrustPolicy& policy, const KeyId& signer);

/// Reads the public key file at `path` (see load_public_key) into `policy`'s
/// keys; a file without a marker is also noted in `unmarked_files`.
[[nodiscard]] DatResult<void> trust_key_file(TrustPolicy& policy,
                                             const std::filesystem::path& path);

}  // namespace marrowvale::dat
