/*
 * Computes and caches the hashes behind an archive index signature. sign_index gets each entry's
 * stored-byte hash from the request's callback and splits each namespace's sorted records into
 * windows of SIGNED_WINDOW. It hashes each window as its serialized records followed by those
 * records' entry hashes. It then signs one digest that chains a domain tag, the header, the
 * metadata, the other sections, a small head and the window hashes. CheckedWindows is a lock-free
 * table of window copies, bounded by a byte budget, whose slots are each filled at most once and
 * freed in its destructor.
 */
#include "archive_signature.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "marrowvale/common/byte_order.hpp"

namespace marrowvale::dat {

namespace detail {

namespace {

// Sets the digest apart from anything else a publisher's key might sign.
constexpr std::array<std::uint8_t, 16> kDomain{'M', 'V', 'A', ' ', 's', 'i', 'g', 'n',
                                               'a', 't', 'u', 'r', 'e', ' ', '1', 0};

}  // namespace

// Window holds SIGNED_WINDOW records plus as many 32-byte hashes, so changing MVA_ENTRY_SIZE or
// SIGNED_WINDOW fails the build here until the documented figure is updated.
static_assert(sizeof(CheckedWindows::Window) == 5888,
              "ReadOptions::max_checked_windows_memory documents this size");

// The budget is turned into a count of whole windows, capped at the slot count. For example, a 1
// MiB budget gives 1048576 / 5888 = 178 windows, and a budget below 5888 bytes keeps none.
CheckedWindows::CheckedWindows(std::size_t windows, std::uint64_t budget)
    : slots_(windows),
      first_ids_(windows),
      max_kept_(static_cast<std::size_t>(
          std::min<std::uint64_t>(budget / sizeof(Window), std::uint64_t{windows}))) {}

CheckedWindows::~CheckedWindows() {
  // Each slot's pointer is adopted by a unique_ptr that deletes it at the end of the loop body; an
  // empty slot deletes nothing.
  for (auto& slot : slots_) std::unique_ptr<const Window> owned(slot.load());
}

void CheckedWindows::keep(std::size_t slot, std::span<const std::uint8_t> records,
                          std::span<const std::uint8_t> hashes) {
  if (slots_[slot].load(std::memory_order_acquire) != nullptr) return;
  // The place is reserved before allocating, so concurrent callers can never hold more than
  // max_kept_ windows. A caller that finds the count already full gives its reservation back.
  if (kept_.fetch_add(1, std::memory_order_relaxed) >= max_kept_) {
    kept_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  auto window = std::make_unique<Window>();
  // Precondition: records and hashes are no longer than Window's arrays, which hold one full
  // window.
  std::memcpy(window->records.data(), records.data(), records.size());
  std::memcpy(window->hashes.data(), hashes.data(), hashes.size());
  const Window* empty = nullptr;
  // The swap succeeds only from null, so exactly one thread's copy lands in the slot. acq_rel
  // publishes the copied bytes to get(), which loads with acquire.
  if (slots_[slot].compare_exchange_strong(empty, window.get(), std::memory_order_acq_rel)) {
    (void)window.release();  // owned by the slot from now on
    // Bit 32 marks the slot as kept, so a first file id of 0 still stores as non-zero; id 7, for
    // example, becomes 0x100000007. This store follows the slot, so first_id can briefly report
    // nothing for a window that get already returns.
    first_ids_[slot].store(std::uint64_t{1} << 32 | common::load_le<std::uint32_t>(
                                                        records.data() + MVA_ENTRY_FILE_ID_AT),
                           std::memory_order_relaxed);
  } else {
    kept_.fetch_sub(1, std::memory_order_relaxed);  // another thread kept it first
  }
}

std::uint64_t signed_window_count(std::span<const MvaNamespaceIndexEntry> spans) {
  std::uint64_t n = 0;
  for (const auto& s : spans)
    n += (std::uint64_t{s.entry_count} + SIGNED_WINDOW - 1) / SIGNED_WINDOW;
  return n;
}

Sha256 window_hash(std::span<const std::uint8_t> records, std::span<const std::uint8_t> hashes) {
  Hasher h;
  h.update(records);
  h.update(hashes);
  return h.finish();
}

Sha256 signed_digest(const MvaHeader& header, std::span<const std::uint8_t> metadata,
                     const std::function<void(Hasher&)>& others, std::span<const std::uint8_t> head,
                     std::span<const Sha256> windows) {
  Hasher h;
  // The domain tag comes first, so a signature over this digest cannot match a digest built for
  // another purpose.
  h.update(kDomain);
  h.update(header.serialize());
  h.update(metadata);
  others(h);
  h.update(head);
  for (const auto& w : windows) h.update(w);
  return h.finish();
}

DatResult<SignedSections> sign_index(const SignRequest& request, const MvaHeader& header,
                                     std::span<const std::uint8_t> metadata,
                                     std::span<const SectionBytes> others,
                                     std::span<const MvaEntry> sorted,
                                     std::span<const MvaNamespaceIndexEntry> records) {
  SignedSections out;
  out.entry_hashes.resize(sorted.size() * SHA256_SIZE);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    MV_TRY(const auto h, request.stored_hash(i, sorted[i]));
    std::memcpy(out.entry_hashes.data() + i * SHA256_SIZE, h.data(), SHA256_SIZE);
  }
  std::vector<Sha256> windows;
  windows.reserve(signed_window_count(records));
  // One scratch buffer serves every window; only the first count records are hashed, so bytes left
  // from a longer earlier window never enter a shorter one.
  Bytes window(std::size_t{SIGNED_WINDOW} * MVA_ENTRY_SIZE);
  for (const auto& ns : records) {
    // A namespace of 150 entries yields windows at 0, 64 and 128 with 64, 64 and 22 records;
    // start_index + entry_count must stay within sorted.
    for (std::uint32_t at = 0; at < ns.entry_count; at += SIGNED_WINDOW) {
      const std::uint32_t first = ns.start_index + at;
      const std::uint32_t count = std::min(SIGNED_WINDOW, ns.entry_count - at);
      for (std::uint32_t k = 0; k < count; ++k) {
        const auto rec = sorted[first + k].serialize();
        std::memcpy(window.data() + std::size_t{k} * MVA_ENTRY_SIZE, rec.data(), rec.size());
      }
      windows.push_back(window_hash(
          std::span(window).first(std::size_t{count} * MVA_ENTRY_SIZE),
          std::span(out.entry_hashes)
              .subspan(std::size_t{first} * SHA256_SIZE, std::size_t{count} * SHA256_SIZE)));
    }
  }
  // The head holds the window size, entry count and window count as little-endian u32s, then the
  // key id. Because it is signed, altering any of them changes the digest.
  std::array<std::uint8_t, 12 + KEY_ID_SIZE> head{};
  common::store_le(head.data(), SIGNED_WINDOW);
  common::store_le(head.data() + 4, static_cast<std::uint32_t>(sorted.size()));
  common::store_le(head.data() + 8, static_cast<std::uint32_t>(windows.size()));
  const KeyId id = request.key->id();
  std::memcpy(head.data() + 12, id.data(), id.size());
  const Sha256 digest = signed_digest(
      header, metadata,
      [&](Hasher& h) {
        // Each section enters the digest as its kind and length before its bytes, so moving bytes
        // from one section to the next changes the digest.
        for (const auto& s : others) {
          std::array<std::uint8_t, 8> kl{};
          common::store_le(kl.data(), s.kind);
          common::store_le(kl.data() + 4, static_cast<std::uint32_t>(s.bytes.size()));
          h.update(kl);
          h.update(s.bytes);
        }
      },
      head, windows);
  MV_TRY(const auto sig, request.key->sign(digest));
  // The signature section is laid out as the head, then the signature, then every window hash in
  // namespace order.
  out.signature.reserve(SIGNATURE_HEAD_SIZE + windows.size() * SHA256_SIZE);
  out.signature.insert(out.signature.end(), head.begin(), head.end());
  out.signature.insert(out.signature.end(), sig.begin(), sig.end());
  for (const auto& w : windows) out.signature.insert(out.signature.end(), w.begin(), w.end());
  return out;
}

}  // namespace detail

}  // namespace marrowvale::dat
