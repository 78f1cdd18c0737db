/*
 * Provides Ed25519 signing keys and SHA-256 on top of libcrypto. A SigningKey holds an EVP_PKEY
 * behind Impl together with its public key; generate and load both pass through from_pkey, which
 * derives that public key. Key files are read with checks on type, size and, for secret keys,
 * permissions, and save writes KEY and then KEY.pub. sha256 hashes in one shot with a per-thread
 * context, while Hasher hashes incrementally. verify_signature refuses malformed keys and
 * signatures before calling libcrypto.
 */
#include "marrowvale/dat/signing.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "archive_signature.hpp"

namespace marrowvale::dat {

namespace {

// Attaches the offending path to an I/O error.
DatError path_error(const std::filesystem::path& path, IoError e) {
  return DatError(dat_error::PathError{path, std::move(e)});
}

DatError crypto_error(std::string_view what) {
  return DatError(dat_error::Other{fmt::format("libcrypto could not {}", what)});
}

// Deleters so libcrypto objects are freed on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Closes the descriptor it holds.
struct Fd {
  // Starts at -1, so a failed open, which also yields -1, closes nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A key file's bytes: as many as a key file holds; a secret one must be
// closed to group and others.
DatResult<detail::KeyFileContents> read_key_file(const std::filesystem::path& path,
                                                 detail::KeyKind kind) {
  const bool secret = kind == detail::KeyKind::secret;
  // Without O_NONBLOCK a FIFO's open waits for a writer, before fstat can refuse it.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(path_error(path, IoError::from_errno(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(path_error(path, IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(path_error(path, IoError::other("a key file must be a regular file")));
  // The read below fills st_size bytes of an array of KEY_FILE_MARKER_SIZE + ED25519_KEY_SIZE, so
  // the size has to be checked before reading.
  if (!detail::key_file_size_ok(static_cast<std::uint64_t>(st.st_size)))
    return std::unexpected(
        detail::key_file_size_error(path, kind, static_cast<std::uint64_t>(st.st_size)));
  // 077 keeps the group and other bits: a mode of 0640 leaves 040 and is refused, and the message
  // shows 0640.
  if (secret && (st.st_mode & 077) != 0) {
    return std::unexpected(path_error(
        path, IoError::other(fmt::format(
                  "a secret key must be readable by its owner only (mode 0600), this one is {:04o}",
                  st.st_mode & 07777))));
  }
  std::array<std::uint8_t, detail::KEY_FILE_MARKER_SIZE + ED25519_KEY_SIZE> bytes{};
  const auto want = static_cast<std::size_t>(st.st_size);
  std::size_t done = 0;
  // Retries on EINTR and keeps going after short reads; a zero read means the file ended sooner
  // than fstat reported.
  while (done < want) {
    const ssize_t got = ::read(f.fd, bytes.data() + done, want - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(path_error(path, IoError::from_errno(errno)));
    if (got == 0) return std::unexpected(path_error(path, IoError::unexpected_eof()));
    done += static_cast<std::size_t>(got);
  }
  auto parsed = detail::parse_key_file(path, std::span(bytes).first(want), kind);
  // The raw bytes are wiped whether parsing succeeded or failed.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return parsed;
}

DatResult<void> write_key_file(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes, mode_t mode, bool force) {
  // With force, an existing file is truncated; without it, O_EXCL makes open fail with EEXIST.
  // O_NOFOLLOW refuses a symlink as the last path component.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (force ? O_TRUNC : O_EXCL);
  Fd f{::open(path.c_str(), flags, mode)};
  if (f.fd < 0) {
    if (errno == EEXIST) {
      return std::unexpected(path_error(path, IoError::other("exists already (-f replaces it)")));
    }
    return std::unexpected(path_error(path, IoError::from_errno(errno)));
  }
  // A replaced file keeps its mode otherwise.
  if (::fchmod(f.fd, mode) != 0)
    return std::unexpected(path_error(path, IoError::from_errno(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as write_zero rather than retried, which could loop
    // forever.
    if (put <= 0)
      return std::unexpected(
          path_error(path, put < 0 ? IoError::from_errno(errno) : IoError::write_zero()));
    done += static_cast<std::size_t>(put);
  }
  // The key must reach the disk before success is reported.
  if (::fsync(f.fd) != 0) return std::unexpected(path_error(path, IoError::from_errno(errno)));
  return {};
}

}  // namespace

namespace {

// libcrypto looks the algorithm up by name on every one-shot call, a third of
// the time a 1 KiB hash takes: it is fetched once, and each thread keeps its
// context for the next payload.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once, safely across threads; if the fetch fails it
  // stays null and sha256 takes its fallback.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  return md.get();
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  // One context per thread, reused; EVP_DigestInit_ex2 resets it at the start of every call.
  thread_local const MdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha256_md();
  unsigned len = 0;
  if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    // Taken when any step with the context fails, including a null context or digest.
    SHA256(bytes.data(), bytes.size(), out.data());  // the slower path, without a context
  }
  return out;
}

// Keeps the EVP_PKEY type out of the header.
struct SigningKey::Impl {
  Pkey key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, const PublicKey& pub)
    : impl_(std::move(impl)), public_(pub) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

namespace {

// Derives the public key and hands it with the key to make, which builds the SigningKey; fails if
// libcrypto returns a key of the wrong size.
DatResult<SigningKey> from_pkey(Pkey key, auto make) {
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return std::unexpected(crypto_error("derive the public key"));
  return make(std::move(key), pub);
}

}  // namespace

DatResult<SigningKey> SigningKey::generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(crypto_error("generate an Ed25519 key"));
  return from_pkey(std::move(key), [](Pkey k, const PublicKey& pub) {
    return SigningKey(std::make_unique<Impl>(Impl{std::move(k)}), pub);
  });
}

DatResult<SigningKey> SigningKey::load(const std::filesystem::path& path) {
  MV_TRY(auto file, read_key_file(path, detail::KeyKind::secret));
  Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, file.key.data(), file.key.size()));
  // The copy of the secret key is wiped right after import, before the result is checked.
  OPENSSL_cleanse(file.key.data(), file.key.size());
  if (!key) return std::unexpected(path_error(path, IoError::other("not an Ed25519 secret key")));
  return from_pkey(std::move(key), [](Pkey k, const PublicKey& pub) {
    return SigningKey(std::make_unique<Impl>(Impl{std::move(k)}), pub);
  });
}

DatResult<void> SigningKey::save(const std::filesystem::path& path, bool force) const {
  std::array<std::uint8_t, ED25519_KEY_SIZE> seed{};
  std::size_t len = seed.size();
  // Exports the raw private key so it can be written in key-file form.
  if (EVP_PKEY_get_raw_private_key(impl_->key.get(), seed.data(), &len) != 1 || len != seed.size())
    return std::unexpected(crypto_error("export the secret key"));
  auto secret_bytes = detail::key_file_bytes(detail::KeyKind::secret, seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  // Mode 0600 is what read_key_file requires of a secret key when it is loaded again.
  auto secret = write_key_file(path, secret_bytes, 0600, force);
  OPENSSL_cleanse(secret_bytes.data(), secret_bytes.size());
  // KEY.pub is not written unless the secret key was written.
  if (!secret) return secret;
  auto pub_path = path;
  // Public key path is the secret path with .pub appended: keys/a becomes keys/a.pub.
  pub_path += ".pub";
  auto pub = write_key_file(pub_path, detail::key_file_bytes(detail::KeyKind::public_, public_),
                            0644, force);
  // A secret key left beside another key's KEY.pub would be published with the wrong one.
  if (!pub && !force) ::unlink(path.c_str());
  return pub;
}

DatResult<std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>> SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, ED25519_SIGNATURE_SIZE> sig{};
  std::size_t len = sig.size();
  // Ed25519 signs in one shot with no separate digest, hence the null digest arguments; a new
  // context is made for each call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    return std::unexpected(crypto_error("sign"));
  return sig;
}

bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, ED25519_SIGNATURE_SIZE> signature) {
  // libcrypto checks s but takes any point as a key or as R.
  if (public_key_fault(key) || !detail::signature_well_formed(signature)) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

namespace detail {

// Ed25519 comes from libcrypto here, so this always succeeds.
DatResult<void> ed25519_available() {
  return {};
}

DatResult<KeyFileContents> load_key_file(const std::filesystem::path& path, KeyKind want) {
  return read_key_file(path, want);
}

// Gives nullopt if libcrypto rejects the seed or returns a public key of the wrong size.
std::optional<PublicKey> public_key_of_seed(std::span<const std::uint8_t, ED25519_KEY_SIZE> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  PublicKey pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return std::nullopt;
  return pub;
}

namespace {

EVP_MD_CTX* ctx_of(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

// Any failure, including a failed init, frees the context and throws bad_alloc, so a constructed
// Hasher always holds a ready context.
Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_of(ctx_));
    throw std::bad_alloc();
  }
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(ctx_of(ctx_));
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  // Empty spans are skipped; the result of the update is not checked.
  if (!bytes.empty()) EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size());
}

Sha256 Hasher::finish() {
  Sha256 out{};
  unsigned len = 0;
  // Gives the all-zero array if finalising fails, since the result is not checked.
  EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len);
  return out;
}

}  // namespace detail

}  // namespace marrowvale::dat
