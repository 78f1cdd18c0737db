// The reader's side of signed archives: checking the signature at open, and
// under a required signature, every window a lookup reads and every payload
// it serves against their signed hashes.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "archive_extension.hpp"
#include "archive_internal.hpp"
#include "archive_signature.hpp"
#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat {

namespace {

DatError corrupt(std::string what) {
  return DatError::corruption(std::move(what));
}

// Sections are hashed a piece at a time: memory stays fixed whatever they claim.
constexpr std::size_t kHashChunk = 64 * 1024;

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
  return {};
}

std::optional<KeyId> MvaReader::signer() const {
  if (!signature_) return std::nullopt;
  return signature_->key;
}

DatResult<SignatureCheck> MvaReader::check_signature(std::span<const PublicKey> keys) const {
  SignatureCheck out;
  if (!signature_) return out;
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
  if (header_.metadata_size != 0) {
    metadata.resize(4);
    common::store_le(metadata.data(), static_cast<std::uint32_t>(spans_.size()));
    for (const auto& span : spans_) {
      const auto rec = span.serialize();
      metadata.insert(metadata.end(), rec.begin(), rec.end());
    }
  }
  std::optional<DatError> failed;
  const Sha256 digest = detail::signed_digest(
      header_, metadata,
      [&](detail::Hasher& h) {
        for (const auto& s : sig.others) {
          std::array<std::uint8_t, 8> kl{};
          common::store_le(kl.data(), s.kind);
          common::store_le(kl.data() + 4, s.length);
          h.update(kl);
          if (auto r = hash_range(*file_, s.at, s.length, h); !r && !failed) failed = r.error();
        }
      },
      sig.head, sig.windows);
  if (failed) return std::unexpected(std::move(*failed));
  out.state = verify_signature(*trusted, digest, sig.signature) ? SignatureCheck::State::trusted
                                                                : SignatureCheck::State::invalid;
  return out;
}

DatResult<MvaReader::Checked> MvaReader::find_signed(std::size_t span_at,
                                                     std::uint32_t file_id) const {
  const MvaNamespaceIndexEntry& span = spans_[span_at];
  const detail::SignatureSection& sig = *signature_;
  const std::uint32_t windows = sig.first[span_at + 1] - sig.first[span_at];
  if (windows == 0) return std::unexpected(DatError::not_found(file_id));
  constexpr std::uint32_t P = detail::SIGNED_WINDOW;
  // The window that holds the key if any does: named by the hints when they
  // share the window's spacing, else found by probing each window's first record.
  std::uint32_t w = 0;
  if (hints_ && hints_->spacing == P) {
    const auto ids = hints_->of(span_at);
    const auto above = std::ranges::upper_bound(ids, file_id);
    w = static_cast<std::uint32_t>(above == ids.begin() ? 0 : above - ids.begin() - 1);
  } else {
    std::uint32_t lo = 1, hi = windows;  // the last window whose first id is <= file_id
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      // A window checked before gives its first id from memory.
      std::uint32_t first_id;
      if (const auto kept = sig.cache->first_id(sig.first[span_at] + mid)) {
        first_id = *kept;
      } else {
        MV_TRY(const auto e, entry_at(span.start_index + mid * P));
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
  std::span<const std::uint8_t> records, hashes;
  // Window `k` of the namespace, checked: from the cache of checked windows,
  // else read into the buffers, checked, and kept while the cache has room.
  const auto read_window = [&](std::uint32_t k) -> DatResult<void> {
    const std::size_t slot = sig.first[span_at] + k;
    const std::uint32_t first = span.start_index + k * P;
    const std::uint32_t count = std::min(P, span.entry_count - k * P);
    const std::size_t records_len = std::size_t{count} * MVA_ENTRY_SIZE;
    const std::size_t hashes_len = std::size_t{count} * SHA256_SIZE;
    if (const auto* kept = sig.cache->get(slot)) {
      records = std::span(kept->records).first(records_len);
      hashes = std::span(kept->hashes).first(hashes_len);
      return {};
    }
    const auto r = std::span(records_buf).first(records_len);
    const auto h = std::span(hashes_buf).first(hashes_len);
    MV_TRY_VOID(file_->read_exact_range_at(
        r, header_.index_offset + std::uint64_t{first} * MVA_ENTRY_SIZE, true));
    MV_TRY_VOID(
        file_->read_exact_range_at(h, sig.hashes_at + std::uint64_t{first} * SHA256_SIZE, true));
    if (detail::window_hash(r, h) != sig.windows[slot]) {
      return std::unexpected(corrupt(fmt::format(
          "MVA index window {} of namespace {} (records {} to {}) does not match its signed hash",
          k, span.namespace_.as_str(), first, first + count - 1)));
    }
    records = r;
    hashes = h;
    sig.cache->keep(slot, r, h);
    return {};
  };
  MV_TRY_VOID(read_window(w));
  const auto count = static_cast<std::uint32_t>(records.size() / MVA_ENTRY_SIZE);
  if (const auto at = detail::record_position(records.data(), count, file_id)) {
    Checked found{MvaEntry::parse(std::span<const std::uint8_t, MVA_ENTRY_SIZE>(
                      records.data() + std::size_t{*at} * MVA_ENTRY_SIZE, MVA_ENTRY_SIZE)),
                  {}};
    std::memcpy(found.hash.data(), hashes.data() + std::size_t{*at} * SHA256_SIZE, SHA256_SIZE);
    return found;
  }
  // Unsigned probes chose the window: a miss stands only when the next
  // window, checked, begins past the key. Signed hints need no such proof.
  const bool probed = !(hints_ && hints_->spacing == P);
  if (probed && w + 1 < windows) {
    MV_TRY_VOID(read_window(w + 1));
    const auto next = common::load_le<std::uint32_t>(records.data() + detail::ENTRY_FILE_ID_AT);
    if (next <= file_id) {
      return std::unexpected(corrupt(fmt::format(
          "MVA index of namespace {}: the search for 0x{:08X} was led to the wrong window",
          span.namespace_.as_str(), file_id)));
    }
  }
  return std::unexpected(DatError::not_found(file_id));
}

DatResult<Sha256> MvaReader::signed_hash_of(const MvaEntry& entry) const {
  auto ns = ResourceNamespace::from_bytes(entry.namespace_);
  const MvaNamespaceIndexEntry* span = ns ? find_span(*ns) : nullptr;
  auto found = span ? find_signed(static_cast<std::size_t>(span - spans_.data()), entry.file_id)
                    : DatResult<Checked>(std::unexpected(DatError::not_found(entry.file_id)));
  if (!found && found.error().kind() != DatError::Kind::NotFound)
    return std::unexpected(found.error());
  if (!found || !(found->entry == entry)) {
    return std::unexpected(
        corrupt(fmt::format("entry {}:0x{:08X} is not the signed index's record of its key",
                            detail::stored_label(entry.namespace_), entry.file_id)));
  }
  return found->hash;
}

DatResult<void> MvaReader::check_signed(const MvaEntry& entry, const Sha256& expected,
                                        std::span<const std::uint8_t> stored) const {
  if (sha256(stored) == expected) return {};
  return std::unexpected(
      corrupt(fmt::format("payload {}:0x{:08X} does not match its signed hash",
                          detail::stored_label(entry.namespace_), entry.file_id)));
}

DatResult<std::uint32_t> MvaReader::verify_signed_entries(
    const std::function<void(std::uint32_t, const std::string&)>& on_fault) const {
  std::uint32_t bad = 0;
  if (!signature_) return bad;
  const detail::SignatureSection& sig = *signature_;
  constexpr std::uint32_t P = detail::SIGNED_WINDOW;
  Bytes records(std::size_t{P} * MVA_ENTRY_SIZE);
  Bytes hashes(std::size_t{P} * SHA256_SIZE);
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
      const bool window_ok = detail::window_hash(rec, hs) == sig.windows[sig.first[k] + w];
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto e = MvaEntry::parse(
            std::span(rec).subspan(std::size_t{i} * MVA_ENTRY_SIZE).first<MVA_ENTRY_SIZE>());
        std::string what;
        if (!window_ok) {
          what = fmt::format("index window {} of its namespace does not match its signed hash", w);
        } else if (auto stored = read_stored(e); !stored) {
          what = stored.error().message();
        } else if (std::memcmp(sha256(*stored).data(), hs.data() + std::size_t{i} * SHA256_SIZE,
                               SHA256_SIZE) != 0) {
          what = "stored bytes do not match their signed hash";
        }
        if (what.empty()) continue;
        ++bad;
        on_fault(first + i, what);
      }
    }
  }
  return bad;
}

}  // namespace marrowvale::dat
