// The reader's side of signed archives: checking the signature at open, and
// under a required signature, every window a lookup reads and every payload
// it serves against their signed hashes.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "archive_extension.hpp"
#include "archive_internal.hpp"
#include "archive_reader_impl.hpp"
#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive.hpp"
#include "signing/archive_signature.hpp"

namespace marrowvale::dat {

namespace {

// Shorthand for the corruption errors raised here when the index, a window or a payload disagrees
// with what was signed.
DatError corrupt(std::string what) {
  return DatError::corruption(std::move(what));
}

// Sections are hashed a piece at a time: memory stays fixed whatever they claim.
constexpr std::size_t kHashChunk = 64 * 1024;

// Feeds `length` bytes from `at` into `h` a piece at a time. A range of up to 4096 bytes uses the
// stack buffer; a longer one allocates min(length, kHashChunk) once. Example: a length of 200000
// reads 65536, 65536, 65536 and then 3392 bytes. A length of zero reads nothing and succeeds. The
// first failed read ends the loop and returns its error.
DatResult<void> hash_range(const FileExtPolyfill& file, std::uint64_t at, std::uint64_t length,
                           detail::Hasher& h) {
  std::array<std::uint8_t, 4096> small;
  Bytes large;
  std::span<std::uint8_t> buffer = small;
  if (length > small.size()) {
    large.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kHashChunk)));
    buffer = large;
  }
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    MV_TRY_VOID(file.read_exact_at_compat(buffer.first(n), at));
    h.update(buffer.first(n));
    at += n;
    length -= n;
  }
  return {};
}

}  // namespace

// One phrase per verification state. The untrusted, invalid and trusted phrases name the key id
// recorded in the signature section.
std::string SignatureCheck::describe() const {
  switch (state) {
    case State::unsigned_:
      return "not signed";
    case State::untrusted:
      return fmt::format("signed by an untrusted key ({})", key_id_text(key));
    case State::invalid:
      return fmt::format("signed by key {}, but the signature does not verify", key_id_text(key));
    case State::trusted:
      return fmt::format("signed by trusted key {}", key_id_text(key));
  }
  // Reached only by a state value outside the four cases, which gets an empty text.
  return {};
}

// The key id recorded in the signature section, whether or not it is trusted or verifies. Gives
// nothing for an unsigned archive.
std::optional<KeyId> MvaReader::signer() const {
  if (!impl_->signature_) return std::nullopt;
  return impl_->signature_->key;
}

DatResult<SignatureCheck> MvaReader::check_signature(std::span<const PublicKey> keys) const {
  return impl_->check_signature(keys);
}

DatResult<std::uint32_t> MvaReader::verify_signed_entries(
    const std::function<void(std::uint32_t, const std::string&)>& on_fault) const {
  return impl_->verify_signed_entries(on_fault);
}

DatResult<void> MvaReader::walk_signed_windows(const SignedWindowVisitor& each) const {
  return impl_->walk_signed_windows(each);
}

// Rebuilds the digest the signer signed and verifies it with the caller's key whose id matches the
// section's. An unsigned archive gets the default SignatureCheck. A key id missing from `keys`
// gives untrusted without any hashing. A read failure while hashing comes back as an error, not as
// invalid.
DatResult<SignatureCheck> MvaReader::Impl::check_signature(std::span<const PublicKey> keys) const {
  SignatureCheck out;
  if (!signature_) return out;
  // Required only once the archive is known to be signed, so an unsigned archive gets its answer
  // without it.
  MV_TRY_VOID(detail::ed25519_available());
  const detail::SignatureSection& sig = *signature_;
  out.key = sig.key;
  const auto trusted =
      std::ranges::find_if(keys, [&](const PublicKey& k) { return key_id(k) == sig.key; });
  if (trusted == keys.end()) {
    out.state = SignatureCheck::State::untrusted;
    return out;
  }
  // The metadata as it was checked at open is the metadata as stored.
  Bytes metadata;
  // Rebuilt from the parsed namespace records as a little-endian record count followed by each
  // serialized record. It stays empty when the header records no metadata.
  if (header_.metadata_size != 0) {
    metadata.resize(4);
    common::store_le(metadata.data(), static_cast<std::uint32_t>(spans_.size()));
    for (const auto& span : spans_) {
      const auto rec = span.serialize();
      metadata.insert(metadata.end(), rec.begin(), rec.end());
    }
  }
  // So are the hints, which lookups trust: a second read of their bytes
  // could be answered otherwise than the one they were taken from.
  Bytes hints;
  // A head with spacing, entry count and namespace count at offsets 0, 4 and 8, then 4 bytes per
  // id. For example, 10 ids give HINTS_HEAD_SIZE + 40 bytes.
  if (hints_) {
    hints.resize(detail::HINTS_HEAD_SIZE + 4 * hints_->ids.size());
    common::store_le(hints.data(), hints_->spacing);
    common::store_le(hints.data() + 4, header_.entry_count);
    common::store_le(hints.data() + 8, static_cast<std::uint32_t>(spans_.size()));
    for (std::size_t k = 0; k < hints_->ids.size(); ++k)
      common::store_le(hints.data() + detail::HINTS_HEAD_SIZE + 4 * k, hints_->ids[k]);
  }
  // The hashing callback cannot return an error. The first read failure is kept here and returned
  // once the digest is built; later ones are dropped.
  std::optional<DatError> failed;
  const Sha256 digest = detail::signed_digest(
      header_, metadata,
      [&](detail::Hasher& h) {
        // Each other section is hashed as its kind and length (8 little-endian bytes) followed by
        // its contents. The hints section uses the bytes rebuilt above and is not read again from
        // the file.
        for (const auto& s : sig.others) {
          std::array<std::uint8_t, 8> kl{};
          common::store_le(kl.data(), s.kind);
          common::store_le(kl.data() + 4, s.length);
          h.update(kl);
          if (s.kind == detail::SECTION_LOOKUP_HINTS && hints_) {
            h.update(hints);
          } else if (auto r = hash_range(*file_, s.at, s.length, h); !r && !failed) {
            failed = r.error();
          }
        }
      },
      sig.head, sig.windows);
  if (failed) return std::unexpected(std::move(*failed));
  out.state = verify_signature(*trusted, digest, sig.signature) ? SignatureCheck::State::trusted
                                                                : SignatureCheck::State::invalid;
  return out;
}

// Finds `file_id` in namespace record `span_at` using only checked windows. It picks one window,
// checks its hash and searches it. A miss is returned only once the window bounds prove it.
// sig.first holds each namespace's first window slot, so the difference of neighbours is the
// namespace's window count.
DatResult<MvaReader::Impl::Checked> MvaReader::Impl::find_signed(std::size_t span_at,
                                                                 std::uint32_t file_id) const {
  const MvaNamespaceIndexEntry& span = spans_[span_at];
  const detail::SignatureSection& sig = *signature_;
  const std::uint32_t windows = sig.first[span_at + 1] - sig.first[span_at];
  if (windows == 0) return std::unexpected(DatError::not_found(file_id));
  constexpr std::uint32_t P = detail::SIGNED_WINDOW;
  // The window that holds the key if any does: named by the hints when they
  // share the window's spacing, else found by probing each window's first record.
  std::uint32_t w = 0;
  // Each hint is then the first id of one window. With hints {0x10, 0x80, 0x200} and file_id 0x90,
  // upper_bound lands on 0x200, so w = 1. A key below every hint falls in window 0.
  if (hints_ && hints_->spacing == P) {
    const auto ids = hints_->of(span_at);
    const auto above = std::ranges::upper_bound(ids, file_id);
    w = static_cast<std::uint32_t>(above == ids.begin() ? 0 : above - ids.begin() - 1);
  } else {
    // Window 0 needs no probe because w starts at 0. Example: four windows starting at 0x10, 0x80,
    // 0x200 and 0x300, with file_id 0x90. Probing mid 2 finds 0x200 > 0x90, so hi = 2. Probing mid
    // 1 finds 0x80 <= 0x90, so w = 1.
    std::uint32_t lo = 1, hi = windows;  // the last window whose first id is <= file_id
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      // A window checked before gives its first id from memory.
      std::uint32_t first_id;
      if (const auto kept = sig.cache->first_id(sig.first[span_at] + mid)) {
        first_id = *kept;
      } else {
        // Read unchecked: a wrong answer here can only pick the wrong window, which the bracketing
        // checks below catch.
        MV_TRY(const auto e, record_at(span.start_index + mid * P));
        first_id = e.file_id;
      }
      if (first_id <= file_id) {
        w = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  std::array<std::uint8_t, std::size_t{P} * MVA_ENTRY_SIZE> records_buf;
  std::array<std::uint8_t, std::size_t{P} * SHA256_SIZE> hashes_buf;
  // Kept in the cache while it has room, so later lookups and probes in this window skip the read
  // and the hash.
  MV_TRY(auto window, checked_window(span_at, w, records_buf, hashes_buf, true));
  const auto count = static_cast<std::uint32_t>(window.records.size() / MVA_ENTRY_SIZE);
  if (const auto at = detail::record_position(window.records.data(), count, file_id)) {
    Checked found{MvaEntry::parse(std::span<const std::uint8_t, MVA_ENTRY_SIZE>(
                      window.records.data() + std::size_t{*at} * MVA_ENTRY_SIZE, MVA_ENTRY_SIZE)),
                  {}};
    std::memcpy(found.hash.data(), window.hashes.data() + std::size_t{*at} * SHA256_SIZE,
                SHA256_SIZE);
    return found;
  }
  // A miss stands only when the checked windows bracket the key: the one
  // searched begins at or before it, the next one past it. The window was
  // chosen from bytes read apart from it, which a source may answer otherwise.
  const auto led_astray = [&] {
    return std::unexpected(corrupt(fmt::format(
        "MVA index of namespace {}: the search for 0x{:08X} was led to the wrong window",
        span.namespace_.as_str(), file_id)));
  };
  const std::uint32_t first_id =
      common::load_le<std::uint32_t>(window.records.data() + MVA_ENTRY_FILE_ID_AT);
  // Window 0 has nothing before it to rule out, so only a later window must begin at or below the
  // key.
  if (w > 0 && first_id > file_id) return led_astray();
  // Probes chose the window: the next one must begin past the key. Signed
  // hints name the right window, so need no such proof, as long as they
  // agree with the window they named (a signer's writer could have erred).
  const bool probed = !(hints_ && hints_->spacing == P);
  // The first record of the checked window must be the very id the hint named.
  if (!probed && first_id != hints_->of(span_at)[w]) return led_astray();
  // The last window has nothing after it. Reading the next window overwrites the buffers, whose
  // first window is no longer read.
  if (probed && w + 1 < windows) {
    MV_TRY(window, checked_window(span_at, w + 1, records_buf, hashes_buf, true));
    if (common::load_le<std::uint32_t>(window.records.data() + MVA_ENTRY_FILE_ID_AT) <= file_id)
      return led_astray();
  }
  return std::unexpected(DatError::not_found(file_id));
}

// Window k covers records [start + k*P, start + k*P + count), where count is P except in a shorter
// last window. For example, entry_count 2P + 44 gives counts P, P and 44. The buffers must hold P
// records and P hashes. Uncached results point into them and live only as long as they do.
DatResult<MvaReader::Impl::SignedWindow> MvaReader::Impl::checked_window(
    std::size_t span_at, std::uint32_t k, std::span<std::uint8_t> records_buf,
    std::span<std::uint8_t> hashes_buf, bool keep) const {
  constexpr std::uint32_t P = detail::SIGNED_WINDOW;
  const MvaNamespaceIndexEntry& span = spans_[span_at];
  const detail::SignatureSection& sig = *signature_;
  const std::size_t slot = sig.first[span_at] + k;
  const std::uint32_t first = span.start_index + k * P;
  const std::uint32_t count = std::min(P, span.entry_count - k * P);
  const std::size_t records_len = std::size_t{count} * MVA_ENTRY_SIZE;
  const std::size_t hashes_len = std::size_t{count} * SHA256_SIZE;
  // A kept window was checked before it was kept, so it is returned without a new read.
  if (const auto* kept = sig.cache->get(slot)) {
    return SignedWindow{std::span(kept->records).first(records_len),
                        std::span(kept->hashes).first(hashes_len)};
  }
  const auto r = records_buf.first(records_len);
  const auto h = hashes_buf.first(hashes_len);
  MV_TRY_VOID(file_->read_exact_range_at(
      r, header_.index_offset + std::uint64_t{first} * MVA_ENTRY_SIZE, true));
  MV_TRY_VOID(
      file_->read_exact_range_at(h, sig.hashes_at + std::uint64_t{first} * SHA256_SIZE, true));
  // Both reads are checked together through one window hash, stored in sig.windows at the
  // namespace's slot plus k.
  if (detail::window_hash(r, h) != sig.windows[slot]) {
    return std::unexpected(corrupt(fmt::format(
        "MVA index window {} of namespace {} (records {} to {}) does not match its signed hash", k,
        span.namespace_.as_str(), first, first + count - 1)));
  }
  // Kept only after its hash matched.
  if (keep) sig.cache->keep(slot, r, h);
  return SignedWindow{r, h};
}

// Example: index start + 2P + 5 checks window 2 of its namespace and parses that window's record
// 5.
DatResult<MvaEntry> MvaReader::Impl::checked_entry_at(std::uint32_t index) const {
  if (index >= header_.entry_count) return std::unexpected(DatError::not_found(index));
  // The namespace records tile the index in order: the last that starts at
  // or before `index` holds it.
  const auto after =
      std::ranges::upper_bound(spans_, index, {}, &MvaNamespaceIndexEntry::start_index);
  const auto span_at = static_cast<std::size_t>(after - spans_.begin()) - 1;
  constexpr std::uint32_t P = detail::SIGNED_WINDOW;
  const std::uint32_t offset = index - spans_[span_at].start_index;
  std::array<std::uint8_t, std::size_t{P} * MVA_ENTRY_SIZE> records_buf;
  std::array<std::uint8_t, std::size_t{P} * SHA256_SIZE> hashes_buf;
  MV_TRY(const auto window, checked_window(span_at, offset / P, records_buf, hashes_buf, true));
  return MvaEntry::parse(std::span<const std::uint8_t, MVA_ENTRY_SIZE>(
      window.records.data() + std::size_t{offset % P} * MVA_ENTRY_SIZE, MVA_ENTRY_SIZE));
}

// Looks the entry's key up again through the checked windows. The entry is accepted only if the
// signed record compares equal to it, so an entry built elsewhere cannot take another record's
// hash. Namespace bytes that do not parse, or a namespace with no record, count as not found.
DatResult<Sha256> MvaReader::Impl::signed_hash_of(const MvaEntry& entry) const {
  auto ns = ResourceNamespace::from_bytes(entry.namespace_);
  const MvaNamespaceIndexEntry* span = ns ? find_span(*ns) : nullptr;
  auto found = span ? find_signed(static_cast<std::size_t>(span - spans_.data()), entry.file_id)
                    : DatResult<Checked>(std::unexpected(DatError::not_found(entry.file_id)));
  // Read and hash failures pass through unchanged. Only not-found becomes the corruption below.
  if (!found && found.error().kind() != DatError::Kind::NotFound)
    return std::unexpected(found.error());
  if (!found || !(found->entry == entry)) {
    return std::unexpected(
        corrupt(fmt::format("entry {}:0x{:08X} is not the signed index's record of its key",
                            detail::stored_label(entry.namespace_), entry.file_id)));
  }
  return found->hash;
}

DatResult<void> MvaReader::Impl::check_signed(const MvaEntry& entry, const Sha256& expected,
                                              std::span<const std::uint8_t> stored) const {
  // The hash covers the stored form: the bytes as they sit in the file, before any decoding.
  if (sha256(stored) == expected) return {};
  return std::unexpected(
      corrupt(fmt::format("payload {}:0x{:08X} does not match its signed hash",
                          detail::stored_label(entry.namespace_), entry.file_id)));
}

// Reads every window of every namespace in index order into the same two stack buffers, without
// using or filling the cache. The spans given to `each` are valid only during its call. The first
// failed read, or the first error from `each`, ends the walk.
DatResult<void> MvaReader::Impl::read_signed_windows(const WindowRead& each) const {
  const detail::SignatureSection& sig = *signature_;
  constexpr std::uint32_t P = detail::SIGNED_WINDOW;
  std::array<std::uint8_t, std::size_t{P} * MVA_ENTRY_SIZE> records;
  std::array<std::uint8_t, std::size_t{P} * SHA256_SIZE> hashes;
  for (std::size_t k = 0; k < spans_.size(); ++k) {
    const auto& span = spans_[k];
    for (std::uint32_t w = 0; w * P < span.entry_count; ++w) {
      const std::uint32_t first = span.start_index + w * P;
      const std::uint32_t count = std::min(P, span.entry_count - w * P);
      const auto rec = std::span(records).first(std::size_t{count} * MVA_ENTRY_SIZE);
      const auto hs = std::span(hashes).first(std::size_t{count} * SHA256_SIZE);
      MV_TRY_VOID(file_->read_exact_at_compat(
          rec, header_.index_offset + std::uint64_t{first} * MVA_ENTRY_SIZE));
      MV_TRY_VOID(
          file_->read_exact_at_compat(hs, sig.hashes_at + std::uint64_t{first} * SHA256_SIZE));
      MV_TRY_VOID(each(span, w, first, rec, hs,
                       detail::window_hash(rec, hs) == sig.windows[sig.first[k] + w]));
    }
  }
  return {};
}

// Counts records with at least one fault and reports each through `on_fault` with its index
// position. The order of checks is the window hash, then the stored range, then the payload hash,
// and only the first fault is reported. An unsigned archive gives 0.
DatResult<std::uint32_t> MvaReader::Impl::verify_signed_entries(
    const std::function<void(std::uint32_t, const std::string&)>& on_fault) const try {
  std::uint32_t bad = 0;
  if (!signature_) return bad;
  MV_TRY_VOID(read_signed_windows([&](const MvaNamespaceIndexEntry& span, std::uint32_t w,
                                      std::uint32_t first, std::span<const std::uint8_t> rec,
                                      std::span<const std::uint8_t> hs,
                                      bool window_ok) -> DatResult<void> {
    for (std::uint32_t i = 0; i < rec.size() / MVA_ENTRY_SIZE; ++i) {
      const auto e =
          MvaEntry::parse(rec.subspan(std::size_t{i} * MVA_ENTRY_SIZE).first<MVA_ENTRY_SIZE>());
      std::string what;
      // A window that does not match marks each of its records, since none of their hashes can be
      // relied on.
      if (!window_ok) {
        what = fmt::format("index window {} of its namespace does not match its signed hash", w);
      } else if (auto fits = check_stored(e, span.namespace_.as_str()); !fits) {
        what = fits.error().message();
      } else {
        // Read as stored, without the checksum read_stored() would check
        // first: what is wrong here is the signed hash.
        Bytes stored(e.comp_size);
        if (auto read = file_->read_exact_at_compat(stored, e.offset); !read) {
          what = DatError(read.error()).message();
        } else if (std::memcmp(sha256(stored).data(), hs.data() + std::size_t{i} * SHA256_SIZE,
                               SHA256_SIZE) != 0) {
          what = "stored bytes do not match their signed hash";
        }
      }
      if (what.empty()) continue;
      ++bad;
      on_fault(first + i, what);
    }
    return {};
  }));
  return bad;
} catch (const std::bad_alloc&) {
  return std::unexpected(DatError::out_of_memory("a payload checked against its signed hash"));
}

// Unlike the count above, this stops at the first window that does not match its signed hash. The
// visitor therefore sees only matching windows, in index order.
DatResult<void> MvaReader::Impl::walk_signed_windows(const SignedWindowVisitor& each) const {
  if (!signature_) return std::unexpected(DatError(dat_error::Other{"MVA archive is not signed"}));
  return read_signed_windows([&](const MvaNamespaceIndexEntry& span, std::uint32_t w,
                                 std::uint32_t first, std::span<const std::uint8_t> records,
                                 std::span<const std::uint8_t> hashes,
                                 bool matches) -> DatResult<void> {
    if (!matches) {
      const auto count = static_cast<std::uint32_t>(records.size() / MVA_ENTRY_SIZE);
      return std::unexpected(corrupt(fmt::format(
          "MVA index window {} of namespace {} (records {} to {}) does not match its signed hash",
          w, span.namespace_.as_str(), first, first + count - 1)));
    }
    return each(first, records, hashes);
  });
}

}  // namespace marrowvale::dat
