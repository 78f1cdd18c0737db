#pragma once
// Key files: a 4-byte marker of their kind ("MVPK", "MVSK"), then the key;
// files written before the marker hold the 32 bytes of the key alone. Read
// and written through the platform layer, the same on every system.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat::detail {

inline constexpr std::size_t KEY_FILE_MARKER_SIZE = 4;
enum class KeyKind { public_, secret };
struct KeyFileContents {
  std::array<std::uint8_t, ED25519_KEY_SIZE> key{};
  bool marked = false;  ///< false: a file without a marker, which may be either kind
};

/// The key a file's bytes hold, refusing a file of the other kind, naming `path`.
DatResult<KeyFileContents> parse_key_file(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes, KeyKind want);
/// The bytes of a key file of `kind`, marker first.
Bytes key_file_bytes(KeyKind kind, std::span<const std::uint8_t, ED25519_KEY_SIZE> key);
/// Reads and parses a key file, which must be a regular file; a secret one
/// must be closed to group and others. Fails naming the file where this
/// build cannot use keys.
DatResult<KeyFileContents> load_key_file(const std::filesystem::path& path, KeyKind want);
/// Writes the secret key `seed` to `path` (mode 0600) and `public_key` to
/// `path` + ".pub" (mode 0644), each replacing its file whole; refused when
/// one exists unless `force`, and without `force` no secret key stays behind
/// when its public key cannot be written.
DatResult<void> save_key_files(const std::filesystem::path& path,
                               std::span<const std::uint8_t, ED25519_KEY_SIZE> seed,
                               const PublicKey& public_key, bool force);

}  // namespace marrowvale::dat::detail
