#pragma once
// The signature sections of the extension block (docs/format.md,
// "Signature"): per-entry hashes of stored bytes, per-window hashes, and the
// publisher's signature over the archive's fixed parts and the window list.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto.hpp"
#include "marrowvale/dat/archive_format.hpp"
#include "marrowvale/dat/signing.hpp"

namespace marrowvale::dat::detail {

inline constexpr std::uint32_t SECTION_SIGNATURE = 2;
inline constexpr std::uint32_t SECTION_ENTRY_HASHES = 3;
/// Records per signed window, the same as the lookup hints' spacing.
inline constexpr std::uint32_t SIGNED_WINDOW = 64;
/// window, entry count, window count, key id, signature.
inline constexpr std::size_t SIGNATURE_HEAD_SIZE = 12 + KEY_ID_SIZE + ED25519_SIGNATURE_SIZE;

/// A section of the block as written: its kind and bytes.
struct SectionBytes {
  std::uint32_t kind = 0;
  std::span<const std::uint8_t> bytes;
};

/// How many signed windows the namespaces `spans` have.
std::uint64_t signed_window_count(std::span<const MvaNamespaceIndexEntry> spans);

/// The hash of a window: its records as stored, then their entries' hashes.
Sha256 window_hash(std::span<const std::uint8_t> records, std::span<const std::uint8_t> hashes);

/// The digest the signature covers: the header, the metadata, every other
/// section (kind, length, bytes) and the signature section's head short of
/// the signature itself, then the window hashes. `others` feeds the other
/// sections in table order.
Sha256 signed_digest(const MvaHeader& header, std::span<const std::uint8_t> metadata,
                     const std::function<void(Hasher&)>& others, std::span<const std::uint8_t> head,
                     std::span<const Sha256> windows);

/// What a writer needs to sign the index it writes: the key, and the hash of
/// each entry's stored bytes.
struct SignRequest {
  const SigningKey* key = nullptr;
  /// Called in index order with each record's position.
  std::function<DatResult<Sha256>(std::size_t, const MvaEntry&)> stored_hash;
};

/// The two sections that sign an index of `sorted` records laid out in
/// `records` (the namespace records), under `header` and `metadata`, with
/// `others` the block's other sections.
struct SignedSections {
  Bytes signature, entry_hashes;
};
DatResult<SignedSections> sign_index(const SignRequest& request, const MvaHeader& header,
                                     std::span<const std::uint8_t> metadata,
                                     std::span<const SectionBytes> others,
                                     std::span<const MvaEntry> sorted,
                                     std::span<const MvaNamespaceIndexEntry> records);

/// Where a section lies in the file.
struct SectionPlace {
  std::uint32_t kind = 0;
  std::uint64_t at = 0;  ///< absolute offset
  std::uint32_t length = 0;
};

/// Index windows whose hash a reader has checked, kept so that later lookups
/// in them neither read nor hash them again. Safe for concurrent use: a slot
/// is filled once and then only read. At most as many windows as fit in the
/// reader's ReadOptions::max_checked_windows_memory are kept; the others are
/// checked on every read.
class CheckedWindows {
 public:
  struct Window {
    std::array<std::uint8_t, std::size_t{SIGNED_WINDOW} * MVA_ENTRY_SIZE> records;
    std::array<std::uint8_t, std::size_t{SIGNED_WINDOW} * SHA256_SIZE> hashes;
  };
  /// Slots for `windows` windows, of which those that fit in `budget` bytes are kept.
  CheckedWindows(std::size_t windows, std::uint64_t budget);
  CheckedWindows(const CheckedWindows&) = delete;
  CheckedWindows& operator=(const CheckedWindows&) = delete;
  ~CheckedWindows();
  /// The window kept in `slot`, or null.
  const Window* get(std::size_t slot) const { return slots_[slot].load(std::memory_order_acquire); }
  /// The first file id of the window kept in `slot`, from a compact table
  /// that a search over windows reads without touching the windows.
  std::optional<std::uint32_t> first_id(std::size_t slot) const {
    const std::uint64_t v = first_ids_[slot].load(std::memory_order_relaxed);
    if (v == 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  /// Keeps a checked window in `slot` unless it is kept already or the cache is full.
  void keep(std::size_t slot, std::span<const std::uint8_t> records,
            std::span<const std::uint8_t> hashes);

 private:
  std::vector<std::atomic<const Window*>> slots_;
  std::vector<std::atomic<std::uint64_t>> first_ids_;  // 1 << 32 | id once kept, else 0
  std::size_t max_kept_;
  std::atomic<std::size_t> kept_{0};
};

/// The signature section as a reader keeps it.
struct SignatureSection {
  KeyId key{};
  std::array<std::uint8_t, ED25519_SIGNATURE_SIZE> signature{};
  std::vector<Sha256> windows;
  std::vector<std::uint32_t> first;  ///< where each namespace's windows begin, and the end
  Bytes head;                        ///< the first 20 bytes, as signed
  std::uint64_t hashes_at = 0;       ///< absolute offset of the entry hashes section
  /// The sections the signature covers (all but its own two), in table order.
  std::vector<SectionPlace> others;
  /// Made when a reader requires the signature.
  std::unique_ptr<CheckedWindows> cache;
};

}  // namespace marrowvale::dat::detail
