// The cryptography of every build but Windows': SHA-256 and Ed25519 from
// libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "crypto.hpp"
#include "key_files.hpp"
#include "key_rules.hpp"
#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat {

namespace {

// Every libcrypto failure surfaces as this generic error naming the step that failed; libcrypto's
// own error queue is not consulted.
DatError crypto_error(std::string_view what) {
  return DatError(dat_error::Other{fmt::format("libcrypto could not {}", what)});
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// libcrypto looks the algorithm up by name on every one-shot call, a third of
// the time a 1 KiB hash takes: it is fetched once, and each thread keeps its
// context for the next payload.
const EVP_MD* sha256_md() {
  // The function-local static is initialized once, even under concurrent first calls, and freed at
  // exit. A failed fetch leaves it null, which sha256 treats as a reason to use the fallback.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  return md.get();
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  // Each thread's context is reused; EVP_DigestInit_ex2 resets it on every call, so nothing
  // carries over from the previous payload.
  thread_local const MdCtx ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha256_md();
  unsigned len = 0;
  // Any failure, including a missing context or algorithm, falls back to the one-shot function, so
  // sha256 always yields a digest and never an error.
  if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    SHA256(bytes.data(), bytes.size(), out.data());  // the slower path, without a context
  }
  return out;
}

struct SigningKey::Impl {
  Pkey key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, const PublicKey& pub)
    : impl_(std::move(impl)), public_(pub) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

namespace {

// Derives the 32-byte public key from the private key before handing both to make. A length other
// than 32 counts as failure, so no SigningKey is built with a partial public key.
DatResult<SigningKey> from_pkey(Pkey key, auto make) {
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return std::unexpected(crypto_error("derive the public key"));
  return make(std::move(key), pub);
}

}  // namespace

DatResult<SigningKey> SigningKey::generate() {
  // EVP_PKEY_Q_keygen draws a fresh random key; null means libcrypto could not make one.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(crypto_error("generate an Ed25519 key"));
  return from_pkey(std::move(key), [](Pkey k, const PublicKey& pub) {
    return SigningKey(std::make_unique<Impl>(Impl{std::move(k)}), pub);
  });
}

DatResult<SigningKey> SigningKey::load(const std::filesystem::path& path) {
  // load_key_file has already checked the size, the kind marker and, for a secret key, the
  // owner-only permissions.
  MV_TRY(auto file, detail::load_key_file(path, detail::KeyKind::secret));
  Pkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, file.key.data(), file.key.size()));
  // The seed is wiped as soon as libcrypto holds its own copy, before any return, so the failure
  // path leaves no secret behind either.
  detail::wipe(file.key);
  if (!key) {
    return std::unexpected(
        DatError(dat_error::PathError{path, IoError::other("not an Ed25519 secret key")}));
  }
  return from_pkey(std::move(key), [](Pkey k, const PublicKey& pub) {
    return SigningKey(std::make_unique<Impl>(Impl{std::move(k)}), pub);
  });
}

DatResult<void> SigningKey::save(const std::filesystem::path& path, bool force) const {
  std::array<std::uint8_t, ED25519_KEY_SIZE> seed{};
  std::size_t len = seed.size();
  // The raw 32-byte seed is exported only to be written out; it is wiped whether or not saving
  // succeeds.
  if (EVP_PKEY_get_raw_private_key(impl_->key.get(), seed.data(), &len) != 1 || len != seed.size())
    return std::unexpected(crypto_error("export the secret key"));
  auto saved = detail::save_key_files(path, seed, public_, force);
  detail::wipe(seed);
  return saved;
}

DatResult<std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>> SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  // Ed25519 in libcrypto signs only in one shot with no separate digest, so the message is passed
  // whole to EVP_DigestSign with a null message digest.
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, ED25519_SIGNATURE_SIZE> sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    return std::unexpected(crypto_error("sign"));
  return sig;
}

// Every failure, from a bad key to a libcrypto error, yields false rather than an error, so
// callers see only accept or reject.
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

// libcrypto supplies Ed25519 here, so both checks always succeed.
DatResult<void> ed25519_available() {
  return {};
}

DatResult<void> ed25519_available(const std::filesystem::path&) {
  return {};
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Returns nullopt when libcrypto rejects the seed, so callers treat an unusable key as having no
// public key.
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

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  // EVP_MD_CTX_free accepts null, so one cleanup serves both a failed allocation and a failed init
  // before throwing.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_of(ctx_));
    throw std::bad_alloc();
  }
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(ctx_of(ctx_));
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  // Empty pieces are skipped, so a zero-length span with a null data pointer never reaches
  // libcrypto.
  if (!bytes.empty()) EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size());
}

Sha256 Hasher::finish() {
  Sha256 out{};
  unsigned len = 0;
  // The output length is not checked; SHA-256 always writes 32 bytes into out.
  EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &len);
  return out;
}

}  // namespace detail

}  // namespace marrowvale::dat
