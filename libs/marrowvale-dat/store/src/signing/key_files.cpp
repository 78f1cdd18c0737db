// Key files, read and written through the platform layer: the same on every
// system, whatever library does the curve arithmetic.

#include "key_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto.hpp"
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/platform.hpp"
#include "marrowvale/dat/positional_source.hpp"

namespace marrowvale::dat {

namespace {

// The four-byte markers that prefix public and secret key files; files written without one hold
// the bare 32-byte key.
constexpr std::array<std::uint8_t, 4> kPublicMarker{'M', 'V', 'P', 'K'};
constexpr std::array<std::uint8_t, 4> kSecretMarker{'M', 'V', 'S', 'K'};

DatError path_error(const std::filesystem::path& path, IoError e) {
  return DatError(dat_error::PathError{path, std::move(e)});
}

// What is wrong with the key file itself.
DatError key_file_error(const std::filesystem::path& path, std::string what) {
  return path_error(path, IoError::other(std::move(what)));
}

// Only two sizes are valid: the bare key, or marker plus key. Any other length is rejected before
// the contents are looked at.
bool key_file_size_ok(std::uint64_t size) {
  return size == ED25519_KEY_SIZE || size == detail::KEY_FILE_MARKER_SIZE + ED25519_KEY_SIZE;
}

DatError key_file_size_error(const std::filesystem::path& path, detail::KeyKind want,
                             std::uint64_t size) {
  return key_file_error(
      path, fmt::format("a {} key file holds {} bytes ({} in files written before they carried "
                        "a marker), this one {}",
                        want == detail::KeyKind::public_ ? "public" : "secret",
                        detail::KEY_FILE_MARKER_SIZE + ED25519_KEY_SIZE, ED25519_KEY_SIZE, size));
}

// Closes the descriptor it holds.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) platform::close_quietly(fd);
  }
};

// The whole of `bytes` replaces the file at `path`, with permission bits `mode`.
DatResult<void> write_key_file(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes, unsigned mode, bool force) {
  // The bytes go to a temporary file that replaces path only on commit, so a failure midway leaves
  // any existing key file untouched.
  auto file = AtomicFile::create(path);
  if (!file) return std::unexpected(path_error(path, file.error()));
  // Before the first byte: a secret key is never readable by others.
  if (auto r = file->set_mode(mode); !r) return std::unexpected(path_error(path, r.error()));
  if (auto r = file->write_at(bytes, 0); !r) return std::unexpected(path_error(path, r.error()));
  // Without force, commit refuses an existing path with EEXIST, which is reported with a hint to
  // use -f.
  if (auto r = std::move(*file).commit(force); !r) {
    if (r.error().os_code() == EEXIST)
      return std::unexpected(key_file_error(path, "exists already (-f replaces it)"));
    return std::unexpected(path_error(path, r.error()));
  }
  return {};
}

}  // namespace

namespace detail {

Bytes key_file_bytes(KeyKind kind, std::span<const std::uint8_t, ED25519_KEY_SIZE> key) {
  const auto& marker = kind == KeyKind::public_ ? kPublicMarker : kSecretMarker;
  Bytes out(marker.begin(), marker.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

DatResult<KeyFileContents> parse_key_file(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes, KeyKind want) {
  if (!key_file_size_ok(bytes.size()))
    return std::unexpected(key_file_size_error(path, want, bytes.size()));
  KeyFileContents out;
  // An unmarked file can be either kind, so it passes any want and leaves marked false for callers
  // to act on.
  if (bytes.size() == ED25519_KEY_SIZE) {
    // A file from before key files carried a marker: either kind.
    std::ranges::copy(bytes, out.key.begin());
    return out;
  }
  const auto marker = bytes.first(KEY_FILE_MARKER_SIZE);
  const bool is_public = std::ranges::equal(marker, kPublicMarker);
  if (!is_public && !std::ranges::equal(marker, kSecretMarker))
    return std::unexpected(
        key_file_error(path, "not a key file: it starts with neither MVPK nor MVSK"));
  // The kind checks run only after the marker is recognized; a mismatch is reported with what to
  // pass instead.
  if (!is_public && want == KeyKind::public_) {
    return std::unexpected(key_file_error(
        path,
        "this is a secret key, given where a public key goes: trust its public key (the "
        ".pub file mva keygen wrote beside it)"));
  }
  if (is_public && want == KeyKind::secret) {
    return std::unexpected(
        key_file_error(path, "this is a public key, given where the secret key that signs goes"));
  }
  std::ranges::copy(bytes.subspan(KEY_FILE_MARKER_SIZE), out.key.begin());
  out.marked = true;
  return out;
}

DatResult<KeyFileContents> load_key_file(const std::filesystem::path& path, KeyKind want) {
  // Checked before the file is opened, so a build without Ed25519 refuses every key file the same
  // way.
  MV_TRY_VOID(ed25519_available(path));
  auto opened = platform::open_regular(path, platform::Access::Read, false);
  if (!opened) {
    if (opened.error().message() == NOT_A_REGULAR_FILE)
      return std::unexpected(key_file_error(path, "a key file must be a regular file"));
    return std::unexpected(path_error(path, opened.error()));
  }
  const Fd f{*opened};
  const auto size = platform::file_length(f.fd);
  if (!size) return std::unexpected(path_error(path, size.error()));
  // The size is validated before reading, so the fixed-size buffer below can never be overrun.
  if (!key_file_size_ok(*size)) return std::unexpected(key_file_size_error(path, want, *size));
  if (want == KeyKind::secret) {
    const auto mode = platform::permission_bits(f.fd);
    if (!mode) return std::unexpected(path_error(path, mode.error()));
    // Any group or other permission bit refuses the secret key. For example, mode 0640 leaves 0040
    // here and is reported as 0640.
    if ((*mode & 077) != 0) {
      return std::unexpected(key_file_error(
          path,
          fmt::format(
              "a secret key must be readable by its owner only (mode 0600), this one is {:04o}",
              *mode)));
    }
  }
  std::array<std::uint8_t, KEY_FILE_MARKER_SIZE + ED25519_KEY_SIZE> bytes{};
  const auto held = std::span(bytes).first(static_cast<std::size_t>(*size));
  // Reads repeat until every byte has arrived; a read of 0 means the file ended early.
  for (std::size_t done = 0; done < held.size();) {
    const auto got = platform::read(f.fd, held.subspan(done));
    if (!got) return std::unexpected(path_error(path, got.error()));
    if (*got == 0) return std::unexpected(path_error(path, IoError::unexpected_eof()));
    done += *got;
  }
  auto parsed = parse_key_file(path, held, want);
  // The stack copy is wiped once parsed holds its own copy of the key.
  wipe(bytes);
  return parsed;
}

DatResult<void> save_key_files(const std::filesystem::path& path,
                               std::span<const std::uint8_t, ED25519_KEY_SIZE> seed,
                               const PublicKey& public_key, bool force) {
  auto secret_bytes = key_file_bytes(KeyKind::secret, seed);
  // The secret key is written first with mode 0600; if that fails, no .pub file is written.
  auto secret = write_key_file(path, secret_bytes, 0600, force);
  wipe(secret_bytes);
  if (!secret) return secret;
  auto pub_path = path;
  pub_path += ".pub";
  auto pub = write_key_file(pub_path, key_file_bytes(KeyKind::public_, public_key), 0644, force);
  // A secret key left beside another key's KEY.pub would be published with the wrong one.
  if (!pub && !force) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return pub;
}

}  // namespace detail

DatResult<PublicKey> load_public_key(const std::filesystem::path& path) {
  // Unlike trust_key_file, this accepts an unmarked file without noting it as possibly secret.
  MV_TRY(const auto file, detail::load_key_file(path, detail::KeyKind::public_));
  if (auto fault = public_key_fault(file.key))
    return std::unexpected(key_file_error(path, "not a public key to trust: " + *fault));
  return file.key;
}

DatResult<void> trust_key_file(TrustPolicy& policy, const std::filesystem::path& path) {
  MV_TRY(const auto file, detail::load_key_file(path, detail::KeyKind::public_));
  // An unmarked file is read as a seed too, and the id of the public key it would yield is
  // recorded. If an archive later turns out signed by that id, secret_key_given can name this
  // file.
  if (!file.marked) {
    // Keys without a marker may be either kind: the id of the public key of
    // this one taken as a secret names the mistake if an archive is signed by it.
    if (auto pub = detail::public_key_of_seed(file.key))
      policy.unmarked_files.push_back({key_id(*pub), display_path(path)});
  }
  // For an unmarked file the rejection also asks whether a secret key was given, since either kind
  // fits its size.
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
  // The records are searched in order, and the first whose derived id equals the signer's names
  // the file in the message.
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
