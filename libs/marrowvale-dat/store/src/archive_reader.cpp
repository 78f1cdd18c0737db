/*
 * Opens an archive and answers lookups against its index. Opening reads the header, checks the
 * index and metadata ranges against the file length, validates the namespace records a chunk at a
 * time and reads any extension block. When a trusted signature is required, it also checks that
 * signature before the reader exists. A lookup first finds the namespace by binary search over its
 * records, then goes through the signed path, the lookup hints, or a binary search whose first
 * levels are remembered per namespace in KeptIds, ending with one read of a small window. Payload
 * reads check the range, the size limit, the signed hash and the checksum before anything is
 * decoded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "archive_extension.hpp"
#include "archive_internal.hpp"
#include "archive_reader_impl.hpp"
#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/common/utf8.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_lookup.hpp"
#include "marrowvale/dat/logging.hpp"
#include "payload_codec.hpp"
#include "signing/archive_signature.hpp"

namespace marrowvale::dat {

// A halving search over raw records: `lo` is the first candidate, `count` is how many remain, and
// the probe is lo + (count-1)/2. For example, with count 5 the probe is lo+2. If that id is
// smaller than the key, lo becomes lo+3 and count 2; if larger, count becomes 2 and lo stays. The
// records must hold ascending file ids. A count of 0 returns none at once.
std::optional<std::uint32_t> detail::record_position(const std::uint8_t* records,
                                                     std::uint32_t count, std::uint32_t file_id) {
  std::uint32_t lo = 0;
  while (count > 0) {
    const std::uint32_t half = (count - 1) / 2;
    const auto id = common::load_le<std::uint32_t>(
        records + std::size_t{lo + half} * MVA_ENTRY_SIZE + MVA_ENTRY_FILE_ID_AT);
    if (id == file_id) return lo + half;
    if (id < file_id) {
      lo += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return std::nullopt;
}

namespace {

DatError corrupt(std::string what) {
  return DatError::corruption(std::move(what));
}

// Records are read and validated a chunk at a time, so memory follows the
// records that really are valid, never the size the header claims.
constexpr std::uint32_t kSpanChunk = 1024;

// The metadata is a 4-byte little-endian count followed by that many records, each a 32-byte
// namespace, then the start and entry count of its slice. The namespaces must be valid and
// strictly ascending, and each slice must start where the previous one ended, so together they
// cover 0..entry_count exactly once. Anything else is Corruption. A metadata size of 0 gives no
// spans.
DatResult<std::vector<MvaNamespaceIndexEntry>> read_namespace_spans(const FileExtPolyfill& file,
                                                                    std::uint64_t metadata_offset,
                                                                    std::uint32_t metadata_size,
                                                                    std::uint32_t entry_count,
                                                                    const ReadOptions& limits) {
  std::vector<MvaNamespaceIndexEntry> spans;
  if (metadata_size == 0) return spans;
  if (metadata_size < 4) {
    Bytes region(metadata_size);
    MV_TRY_VOID(file.read_exact_at_compat(region, metadata_offset));
    return std::unexpected(DatError(ReadError::end_of_data()));
  }
  std::array<std::uint8_t, 4> count_bytes;
  MV_TRY_VOID(file.read_exact_at_compat(count_bytes, metadata_offset));
  const auto n = common::load_le<std::uint32_t>(count_bytes.data());
  // This is computed in 64 bits so a count near 2^32 cannot wrap. For example, n = 3 requires 4 +
  // 120 = 124 bytes, and any other size is rejected.
  const std::uint64_t required = 4 + 40 * static_cast<std::uint64_t>(n);
  if (required != metadata_size) {
    return std::unexpected(corrupt(
        fmt::format("MVA metadata size mismatch: header says {}, metadata contents require {}",
                    metadata_size, required)));
  }
  // The limit is checked after the size matches, and before any record is read or memory reserved.
  if (n > limits.max_namespaces) {
    return std::unexpected(DatError::limit_exceeded(fmt::format(
        "MVA archive declares {} namespaces, over the limit of {}", n, limits.max_namespaces)));
  }
  // At most one chunk is reserved up front; beyond that, the vector grows only as records pass
  // validation.
  spans.reserve(std::min(n, kSpanChunk));
  Bytes chunk;
  std::uint32_t expected = 0;
  for (std::uint32_t first = 0; first < n; first += kSpanChunk) {
    const std::uint32_t count = std::min(kSpanChunk, n - first);
    chunk.resize(std::size_t{count} * MVA_NAMESPACE_RECORD_SIZE);
    MV_TRY_VOID(file.read_exact_at_compat(
        chunk, metadata_offset + 4 + std::uint64_t{first} * MVA_NAMESPACE_RECORD_SIZE));
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint8_t* rec = chunk.data() + std::size_t{k} * MVA_NAMESPACE_RECORD_SIZE;
      ResourceNamespace::Stored stored;
      std::memcpy(stored.data(), rec, 32);
      MV_TRY(auto ns, ResourceNamespace::from_bytes(stored));
      // Strict order also rules out the same namespace appearing twice.
      if (!spans.empty() && !(spans.back().namespace_ < ns)) {
        return std::unexpected(corrupt("MVA namespace metadata is not strictly sorted"));
      }
      const auto start = common::load_le<std::uint32_t>(rec + 32);
      const auto entries = common::load_le<std::uint32_t>(rec + 36);
      // `expected` is where the previous slice ended, starting at 0. Slices (0,5), (5,0), (5,3)
      // are accepted and leave expected at 8; an empty slice starts where its neighbour does.
      if (start != expected) {
        return std::unexpected(corrupt(
            fmt::format("MVA namespace metadata is not contiguous: expected start {}, found {}",
                        expected, start)));
      }
      std::uint32_t end;
      // A start and count that wrap 32 bits could otherwise pass the bound check below.
      if (__builtin_add_overflow(start, entries, &end))
        return std::unexpected(corrupt("MVA namespace span overflow"));
      if (end > entry_count) {
        return std::unexpected(corrupt(fmt::format(
            "MVA namespace span exceeds total entry count ({} > {})", end, entry_count)));
      }
      spans.push_back({ns, start, entries});
      expected = end;
    }
  }
  // The last slice must reach the header's count, so no index record is left outside every
  // namespace.
  if (expected != entry_count) {
    return std::unexpected(
        corrupt(fmt::format("MVA namespace metadata covered {} entries but header declares {}",
                            expected, entry_count)));
  }
  return spans;
}

// A binary search for `file_id` in `count` index records held in memory.
DatResult<MvaEntry> search_records(const std::uint8_t* records, std::uint32_t count,
                                   std::uint32_t file_id) {
  // A hit is parsed straight from the buffer; a miss is NotFound carrying the searched id.
  const auto at = detail::record_position(records, count, file_id);
  if (!at) return std::unexpected(DatError::not_found(file_id));
  return MvaEntry::parse(std::span<const std::uint8_t, MVA_ENTRY_SIZE>(
      records + std::size_t{*at} * MVA_ENTRY_SIZE, MVA_ENTRY_SIZE));
}

// Bytes after the index fetched ahead with the metadata: the whole block of
// hints of an archive of a million entries.
constexpr std::uint64_t kExtensionAhead = 64 * 1024;

// The most file ids one reader keeps over all its namespaces (1 MiB), since
// the namespace count comes from the file.
constexpr std::uint32_t kMaxKeptIds = std::uint32_t{1} << 18;

}  // namespace

// Filled as lookups meet the records, without locks: each id is stored before
// its bit is published, and a racing thread at worst reads the record again
// and stores the same id.
struct MvaReader::Impl::KeptIds {
  // Slots [first, first + slots) hold one namespace's first levels in
  // breadth-first order: the root at 0, the children of k at 2k+1 and 2k+2.
  struct Table {
    // The table's first slot within `ids` and `known`.
    std::uint32_t first = 0;
    // The slot count, 2^levels - 1, which holds full levels of the search tree; 0 keeps nothing
    // for this namespace.
    std::uint32_t slots = 0;
  };
  std::vector<Table> tables;  // one per namespace record
  // One id per slot, meaningful only once that slot's bit in `known` is set.
  std::unique_ptr<std::atomic<std::uint32_t>[]> ids;
  std::unique_ptr<std::atomic<std::uint64_t>[]> known;  // one bit per slot

  // Levels are kept until the remaining range fits the window, within the
  // per-namespace and total budgets; only checked spans size the tables.
  explicit KeptIds(std::span<const MvaNamespaceIndexEntry> spans) : tables(spans.size()) {
    // `levels` counts halvings until the range fits MVA_LOOKUP_WINDOW, capped at
    // MVA_LOOKUP_KEPT_LEVELS. With a window of W and 4W records, the range goes 4W, then 2W, then
    // W: 2 levels and 3 slots. A namespace already within the window keeps none.
    std::uint32_t total = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      unsigned levels = 0;
      for (std::uint32_t left = spans[k].entry_count;
           left > MVA_LOOKUP_WINDOW && levels < MVA_LOOKUP_KEPT_LEVELS; left /= 2)
        ++levels;
      while (levels > 0 && total + ((std::uint32_t{1} << levels) - 1) > kMaxKeptIds) --levels;
      tables[k] = {total, (std::uint32_t{1} << levels) - 1};
      total += tables[k].slots;
    }
    // With no slots at all, both arrays stay null. Lookups never touch them then, since every
    // table has 0 slots.
    if (total == 0) return;
    ids = std::make_unique<std::atomic<std::uint32_t>[]>(total);
    // One 64-bit word covers 64 slots, rounded up: 65 slots take 2 words.
    known = std::make_unique<std::atomic<std::uint64_t>[]>((std::size_t{total} + 63) / 64);
  }

  std::optional<std::uint32_t> get(std::size_t slot) const {
    // The acquire load pairs with the release in put(), so a set bit guarantees that the id stored
    // before it is visible.
    if ((known[slot / 64].load(std::memory_order_acquire) >> (slot % 64) & 1) == 0)
      return std::nullopt;
    return ids[slot].load(std::memory_order_relaxed);
  }
  void put(std::size_t slot, std::uint32_t id) const {
    ids[slot].store(id, std::memory_order_relaxed);
    // The id is stored before the release publishes its bit, so a reader that sees the bit also
    // sees the id.
    known[slot / 64].fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_release);
  }
};

MvaReader::MvaReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MvaReader::MvaReader(MvaReader&&) noexcept = default;
MvaReader& MvaReader::operator=(MvaReader&&) noexcept = default;
MvaReader::~MvaReader() = default;

// Stops at the first zero byte, or takes all the bytes when none is zero.
std::string detail::stored_label(const ResourceNamespace::Stored& bytes) {
  const auto end = std::ranges::find(bytes, std::uint8_t{0});
  std::string out;
  common::detail::append_utf8_lossy(out, std::span(bytes.begin(), end));
  return out;
}

DatError detail::size_mismatch(std::uint32_t file_id, std::uint64_t expected, std::uint64_t got) {
  return corrupt(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                             file_id, expected, got));
}

// Both opens differ only in their source. A failure to open carries the path, and all parsing is
// shared through from_source().
DatResult<MvaReader> MvaReader::open(const std::filesystem::path& path, ReadOptions limits) {
  auto src = open_file_source(path);
  if (!src) return std::unexpected(DatError(dat_error::PathError{path, src.error()}));
  return from_source(std::move(*src), limits);
}

DatResult<MvaReader> MvaReader::open_mapped(const std::filesystem::path& path, ReadOptions limits) {
  auto src = open_mapped_source(path);
  if (!src) return std::unexpected(DatError(dat_error::PathError{path, src.error()}));
  return from_source(std::move(*src), limits);
}

// Every range is checked against the file length before anything it names is read, so a damaged
// header gives Corruption rather than a read past the end. Any allocation failure while opening
// becomes OutOfMemory.
DatResult<MvaReader> MvaReader::from_source(std::unique_ptr<FileExtPolyfill> source,
                                            ReadOptions limits) try {
  std::array<std::uint8_t, MVA_HEADER_SIZE> raw;
  MV_TRY_VOID(source->read_exact_at_compat(raw, 0));
  const MvaHeader header = MvaHeader::parse(raw);
  if (header.magic != MVA_MAGIC) return std::unexpected(DatError(dat_error::InvalidMagic{"MVA"}));
  if (header.version != MVA_VERSION)
    return std::unexpected(DatError(dat_error::UnsupportedVersion{header.version}));
  MV_TRY(const std::uint64_t file_len, source->len_compat());

  std::uint32_t index_size;
  // The index is entry_count records of 60 bytes, and that product must fit 32 bits, so 71,582,789
  // or more entries overflow.
  if (__builtin_mul_overflow(header.entry_count, std::uint32_t{60}, &index_size)) {
    return std::unexpected(corrupt("MVA index size overflow"));
  }
  std::uint64_t index_end;
  if (__builtin_add_overflow(header.index_offset, std::uint64_t{index_size}, &index_end)) {
    return std::unexpected(corrupt("MVA index range overflow"));
  }
  if (index_end > file_len) {
    return std::unexpected(
        corrupt(fmt::format("MVA index extends beyond file size ({} > {})", index_end, file_len)));
  }
  if (header.index_offset < header.metadata_size)
    return std::unexpected(corrupt("MVA metadata offset underflow"));
  // The metadata sits directly before the index and ends at index_offset, so it must begin at or
  // after the end of the header.
  const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
  if (metadata_offset < MVA_HEADER_SIZE) {
    return std::unexpected(
        corrupt(fmt::format("MVA metadata offset {} is within header area", metadata_offset)));
  }
  // With entries present, only the namespace slices assign those entries to namespaces, so
  // metadata cannot be absent.
  if (header.entry_count > 0 && header.metadata_size == 0) {
    return std::unexpected(corrupt("MVA v2 archives with entries must include namespace metadata"));
  }
  // An extension block can exist only if bytes follow the index. The look-ahead is capped at
  // kExtensionAhead and at the end of the file.
  if (index_end < file_len) {
    // The metadata and an extension block are read next: remote sources
    // fetch both at once.
    const FileExtPolyfill::Range next[] = {
        {metadata_offset, header.metadata_size},
        {index_end, std::min(file_len - index_end, kExtensionAhead)}};
    source->prefetch(next);
  }
  MV_TRY(auto spans, read_namespace_spans(*source, metadata_offset, header.metadata_size,
                                          header.entry_count, limits));
  // The block's hints are checked against the validated spans here, so a hinted lookup can rely on
  // their counts.
  MV_TRY(auto block,
         detail::read_extension_block(*source, index_end, file_len, spans, header.entry_count));

  auto reader = std::make_unique<Impl>();
  reader->spans_ = std::move(spans);
  reader->header_ = header;
  reader->file_len_ = file_len;
  reader->limits_ = limits;
  reader->file_ = std::move(source);
  // KeptIds is sized from the validated spans, never from the header's counts alone.
  reader->kept_ = std::make_unique<Impl::KeptIds>(reader->spans_);
  reader->extension_size_ = block.length;
  if (block.hints) reader->hints_ = std::make_unique<detail::LookupHints>(std::move(*block.hints));
  if (block.signature)
    reader->signature_ = std::make_unique<detail::SignatureSection>(std::move(*block.signature));
  // With a trust requirement, opening fails unless the signature checks as trusted. An invalid
  // signature is Corruption. An untrusted one, when secret_key_given() reports a mistake in the
  // trust settings, names that key and mistake. Every other state is Other.
  if (reader->limits_.trust.require) {
    MV_TRY(const auto check, reader->check_signature(reader->limits_.trust.keys));
    if (check.state != SignatureCheck::State::trusted) {
      if (check.state == SignatureCheck::State::invalid)
        return std::unexpected(corrupt("MVA archive " + check.describe()));
      if (auto mistake = secret_key_given(reader->limits_.trust, check.key);
          mistake && check.state == SignatureCheck::State::untrusted) {
        return std::unexpected(DatError(dat_error::Other{fmt::format(
            "MVA archive signed by key {}, but {}", key_id_text(check.key), *mistake)}));
      }
      return std::unexpected(DatError(dat_error::Other{"MVA archive " + check.describe() +
                                                       ", and a trusted signature is required"}));
    }
    // Only a checked reader gets the window cache, bounded by max_checked_windows_memory.
    // `checked_` then sends every lookup and payload read through the signed paths.
    reader->signature_->cache = std::make_unique<detail::CheckedWindows>(
        reader->signature_->windows.size(), reader->limits_.max_checked_windows_memory);
    reader->checked_ = true;
  }
  return MvaReader(std::move(reader));
} catch (const std::bad_alloc&) {
  return std::unexpected(DatError::out_of_memory("the namespace metadata of an MVA archive"));
}

const std::vector<MvaNamespaceIndexEntry>& MvaReader::namespaces() const {
  return impl_->spans_;
}

const MvaHeader& MvaReader::header() const {
  return impl_->header_;
}

std::uint64_t MvaReader::file_len() const {
  return impl_->file_len_;
}

const ReadOptions& MvaReader::limits() const {
  return impl_->limits_;
}

bool MvaReader::has_lookup_hints() const {
  return impl_->hints_ != nullptr;
}

std::uint32_t MvaReader::lookup_hint_spacing() const {
  return impl_->hints_ ? impl_->hints_->spacing : 0;
}

std::span<const std::uint32_t> MvaReader::lookup_hints(std::size_t k) const {
  // With no hints, or k past the namespace count, the result is an empty span rather than an index
  // into `first`.
  if (!impl_->hints_ || k >= impl_->spans_.size()) return {};
  return impl_->hints_->of(k);
}

std::uint64_t MvaReader::extension_size() const {
  return impl_->extension_size_;
}

bool MvaReader::is_signed() const {
  return impl_->signature_ != nullptr;
}

DatResult<MvaEntry> MvaReader::entry_at(std::uint32_t index) const {
  return impl_->entry_at(index);
}

DatResult<MvaEntry> MvaReader::find_entry_in_namespace(std::string_view label,
                                                       std::uint32_t file_id) const {
  return impl_->find_entry_in_namespace(label, file_id);
}

DatResult<Bytes> MvaReader::get_file_in_namespace(std::string_view label,
                                                  std::uint32_t file_id) const {
  return impl_->get_file_in_namespace(label, file_id);
}

DatResult<Bytes> MvaReader::read_stored(const MvaEntry& entry) const {
  return impl_->read_stored(entry);
}

const MvaNamespaceIndexEntry* MvaReader::Impl::find_span(const ResourceNamespace& ns) const {
  // The spans are strictly sorted by namespace, as read_namespace_spans() checked, so lower_bound
  // reaches the only possible match.
  auto it = std::ranges::lower_bound(spans_, ns, {}, &MvaNamespaceIndexEntry::namespace_);
  if (it == spans_.end() || it->namespace_ != ns) return nullptr;
  return &*it;
}

DatResult<MvaEntry> MvaReader::Impl::entry_at(std::uint32_t index) const {
  // A checked reader reads records through the signed path; otherwise they come straight from the
  // file.
  if (checked_) return checked_entry_at(index);
  return record_at(index);
}

DatResult<MvaEntry> MvaReader::Impl::record_at(std::uint32_t index) const {
  // `index` counts over the whole index, not within one namespace.
  if (index >= header_.entry_count) return std::unexpected(DatError::not_found(index));
  std::array<std::uint8_t, MVA_ENTRY_SIZE> raw;
  const std::uint64_t at = header_.index_offset + std::uint64_t{index} * MVA_ENTRY_SIZE;
  // A source that exposes its bytes in place is copied from; any other is read from.
  if (const std::uint8_t* view = file_->view_at(at, MVA_ENTRY_SIZE)) {
    std::memcpy(raw.data(), view, MVA_ENTRY_SIZE);
  } else {
    MV_TRY_VOID(file_->read_exact_at_compat(raw, at));
  }
  return MvaEntry::parse(raw);
}

// Probes exactly where a search reading one record per probe would, so
// unsorted or damaged indexes give the same records and misses; only the
// window is read whole, records the probes would have skipped included.
DatResult<MvaEntry> MvaReader::Impl::find_entry_in_namespace(std::string_view label,
                                                             std::uint32_t file_id) const {
  // An invalid label fails here with its namespace error, before any record is read.
  MV_TRY(const auto ns, ResourceNamespace::create(label));
  const MvaNamespaceIndexEntry* span = find_span(ns);
  if (span == nullptr) return std::unexpected(DatError::not_found(file_id));
  const auto span_at = static_cast<std::size_t>(span - spans_.data());
  if (checked_) {
    MV_TRY(auto found, find_signed(span_at, file_id));
    return std::move(found.entry);
  }
  if (hints_) {
    if (auto hinted = find_hinted(span_at, file_id)) return std::move(*hinted);
    // The hints disagree with the index: the search below does without them.
  }
  const KeptIds::Table table = kept_->tables[span_at];
  std::uint32_t first = span->start_index;
  std::uint32_t count = span->entry_count;
  std::uint64_t node = 0;  // breadth-first position of the probe
  // Each probe splits the range just as record_position() does, at first + (count-1)/2. Because of
  // that, a given node always means the same record, which is what lets kept ids be reused. The
  // loop stops once the range fits the window.
  while (count > MVA_LOOKUP_WINDOW) {
    const std::uint32_t half = (count - 1) / 2;
    const std::uint32_t mid = first + half;
    // Nodes deeper than this namespace's table are read on every lookup and never kept.
    const bool kept = node < table.slots;
    std::optional<std::uint32_t> id;
    if (kept) id = kept_->get(table.first + node);
    if (id) {
      // A kept id equal to the key is re-read and confirmed by kept_entry(). A kept id that
      // differs steers the search without any read.
      if (*id == file_id) return kept_entry(mid, file_id);
    } else {
      MV_TRY(auto entry, entry_at(mid));
      if (kept) kept_->put(table.first + node, entry.file_id);
      if (entry.file_id == file_id) return entry;
      id = entry.file_id;
    }
    if (*id < file_id) {
      first = mid + 1;
      count -= half + 1;
      // Node k's children are 2k+1 for lower ids and 2k+2 for higher ones, so from the root, going
      // right and then left reaches node 5.
      node = 2 * node + 2;
    } else {
      count = half;
      node = 2 * node + 1;
    }
  }
  return find_in_window(first, count, file_id);
}

// The hints name the window; its first record, and the one after it, must
// carry the hints' ids, else the window may not be the key's: a damaged hint
// is then reported and left aside, never a miss or, in a stack of layers, a
// lower layer's record.
std::optional<DatResult<MvaEntry>> MvaReader::Impl::find_hinted(std::size_t span_at,
                                                                std::uint32_t file_id) const {
  const MvaNamespaceIndexEntry& span = spans_[span_at];
  const auto ids = hints_->of(span_at);
  // A namespace with no records has no hints, so the key cannot be in it.
  if (ids.empty()) return std::unexpected(DatError::not_found(file_id));
  const std::uint32_t spacing = hints_->spacing;
  // The window is the last hint not above file_id, and a key below the first hint falls in window
  // 0. For example, with ids {10, 50, 90} at spacing 64, key 60 gives window 1 and offset 64.
  const auto above = std::ranges::upper_bound(ids, file_id);
  const auto window =
      static_cast<std::uint32_t>(above == ids.begin() ? 0 : above - ids.begin() - 1);
  const std::uint32_t offset = window * spacing;
  // The last window may be short: 150 records at spacing 64 give window 2 a count of 22.
  const std::uint32_t count = std::min(spacing, span.entry_count - offset);
  // Every window but the last also reads the next window's first record, as a guard on where this
  // window ends.
  const bool guarded = window + 1 < ids.size();
  const std::uint32_t first = span.start_index + offset;
  const std::uint64_t at = header_.index_offset + std::uint64_t{first} * MVA_ENTRY_SIZE;
  const std::size_t len = std::size_t{count + (guarded ? 1u : 0u)} * MVA_ENTRY_SIZE;
  // A window and its guard up to MVA_LOOKUP_WINDOW + 1 records fit on the stack; wider spacings
  // use the heap buffer instead.
  std::array<std::uint8_t, std::size_t{MVA_LOOKUP_WINDOW + 1} * MVA_ENTRY_SIZE> small;
  Bytes large;
  const std::uint8_t* records = file_->view_at(at, len);
  if (records == nullptr) {
    std::span<std::uint8_t> buffer = std::span(small).first(std::min(len, small.size()));
    if (len > small.size()) {
      large.resize(len);
      buffer = large;
    }
    if (auto read = file_->read_exact_range_at(buffer, at, true); !read)
      return std::unexpected(DatError(read.error()));
    records = buffer.data();
  }
  const auto id_at = [&](std::uint32_t k) {
    return common::load_le<std::uint32_t>(records + std::size_t{k} * MVA_ENTRY_SIZE +
                                          MVA_ENTRY_FILE_ID_AT);
  };
  // This logs which hint and record disagree and yields nullopt, so the caller falls back to the
  // plain search instead of reporting a miss.
  const auto disagree = [&](std::uint32_t k, std::uint32_t hint) {
    if (auto log = logging::logger(logging::ARCHIVE_TARGET)) {
      log->warn(
          "MVA lookup hint {} of namespace {} says 0x{:08X}, index record {} holds "
          "0x{:08X}; searching without hints",
          window + k / spacing, span.namespace_.as_str(), hint, first + k, id_at(k));
    }
    return std::nullopt;
  };
  if (id_at(0) != ids[window]) return disagree(0, ids[window]);
  if (guarded && id_at(count) != ids[window + 1]) return disagree(count, ids[window + 1]);
  // The search covers only `count` records; the guard record is excluded.
  return search_records(records, count, file_id);
}

// A kept id stands for a record read before: one that differs now was
// rewritten under the open reader, which is an error, never another record.
DatResult<MvaEntry> MvaReader::Impl::kept_entry(std::uint32_t index, std::uint32_t file_id) const {
  MV_TRY(auto entry, entry_at(index));
  if (entry.file_id == file_id) return entry;
  return std::unexpected(corrupt(
      fmt::format("MVA index record {} changed while the archive was open: file id 0x{:08X}, "
                  "kept 0x{:08X}",
                  index, entry.file_id, file_id)));
}

DatResult<MvaEntry> MvaReader::Impl::find_in_window(std::uint32_t first, std::uint32_t count,
                                                    std::uint32_t file_id) const {
  // An empty namespace reaches here with count 0.
  if (count == 0) return std::unexpected(DatError::not_found(file_id));
  const std::uint64_t at = header_.index_offset + std::uint64_t{first} * MVA_ENTRY_SIZE;
  const std::size_t len = std::size_t{count} * MVA_ENTRY_SIZE;
  // The loop in find_entry_in_namespace() leaves count at most MVA_LOOKUP_WINDOW, so the window
  // always fits this buffer.
  std::array<std::uint8_t, std::size_t{MVA_LOOKUP_WINDOW} * MVA_ENTRY_SIZE> buffer;
  const std::uint8_t* records = file_->view_at(at, len);
  if (records == nullptr) {
    MV_TRY_VOID(file_->read_exact_at_compat(std::span(buffer).first(len), at));
    records = buffer.data();
  }
  return search_records(records, count, file_id);
}

DatResult<Bytes> MvaReader::Impl::get_file_in_namespace(std::string_view label,
                                                        std::uint32_t file_id) const {
  // The signed lookup returns the entry together with its signed hash, which read_payload() then
  // uses instead of looking it up again.
  if (checked_) {
    MV_TRY(const auto ns, ResourceNamespace::create(label));
    const MvaNamespaceIndexEntry* span = find_span(ns);
    if (span == nullptr) return std::unexpected(DatError::not_found(file_id));
    MV_TRY(const auto found, find_signed(static_cast<std::size_t>(span - spans_.data()), file_id));
    return read_payload(found.entry, label, &found.hash);
  }
  MV_TRY(const auto entry, find_entry_in_namespace(label, file_id));
  return read_payload(entry, label);
}

DatResult<Bytes> MvaReader::read_entry_data(const MvaEntry& entry) const {
  return impl_->read_payload(entry, detail::stored_label(entry.namespace_));
}

DatResult<void> MvaReader::Impl::check_checksum(const MvaEntry& entry,
                                                std::span<const std::uint8_t> stored) const {
  // The checksum is skipped when verification is off or the entry carries none.
  if (!limits_.verify_checksums || !entry.has_checksum()) return {};
  const std::uint32_t computed = entry_checksum(stored);
  if (computed == entry.checksum()) return {};
  return std::unexpected(
      corrupt(fmt::format("Checksum mismatch for 0x{:08X}: stored {:06X}, computed {:06X}",
                          entry.file_id, entry.checksum(), computed)));
}

// Returns the stored bytes without decoding them. The range and size are checked first, then, on a
// checked reader, the signed hash, and the checksum last.
DatResult<Bytes> MvaReader::Impl::read_stored(const MvaEntry& entry) const try {
  MV_TRY_VOID(check_stored(entry, detail::stored_label(entry.namespace_)));
  std::optional<Sha256> expected;
  if (checked_) {
    MV_TRY(expected, signed_hash_of(entry));
  }
  Bytes stored(entry.comp_size);
  MV_TRY_VOID(file_->read_exact_at_compat(stored, entry.offset));
  if (expected) {
    MV_TRY_VOID(check_signed(entry, *expected, stored));
  }
  MV_TRY_VOID(check_checksum(entry, stored));
  return stored;
} catch (const std::bad_alloc&) {
  return std::unexpected(DatError::out_of_memory(fmt::format("payload {}:0x{:08X} ({} bytes)",
                                                             detail::stored_label(entry.namespace_),
                                                             entry.file_id, entry.comp_size)));
}

DatResult<void> MvaReader::Impl::check_stored(const MvaEntry& entry, std::string_view label) const {
  std::uint64_t end;
  if (__builtin_add_overflow(entry.offset, std::uint64_t{entry.comp_size}, &end)) {
    return std::unexpected(
        corrupt(fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}",
                            entry.file_id, entry.offset, entry.comp_size)));
  }
  if (end > file_len_) {
    return std::unexpected(corrupt(fmt::format(
        "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
        entry.file_id, entry.offset, entry.comp_size, file_len_)));
  }
  // A compressed entry is limited by the larger of its decoded and stored sizes, an uncompressed
  // one by its stored size alone. For example, 10,000,000 bytes compressed to 1,000,000 counts as
  // 10,000,000.
  const std::uint64_t claimed =
      entry.compressed() ? std::max(entry.size, entry.comp_size) : entry.comp_size;
  if (claimed > limits_.max_payload_size) {
    return std::unexpected(DatError::limit_exceeded(
        fmt::format("payload {}:0x{:08X} is {} bytes, over the limit of {} bytes", label,
                    entry.file_id, claimed, limits_.max_payload_size)));
  }
  return {};
}

DatResult<Bytes> MvaReader::Impl::read_payload(const MvaEntry& entry, std::string_view label,
                                               const Sha256* expected) const try {
  MV_TRY_VOID(check_stored(entry, label));
  std::optional<Sha256> found;
  // On a checked reader, a caller that brings no hash has it looked up here.
  if (checked_ && expected == nullptr) {
    MV_TRY(found, signed_hash_of(entry));
    expected = &*found;
  }
  // Mapped and in-memory sources decompress straight from their bytes, but
  // not under a signed hash: a writer of the file could change the map
  // between the hash and the decoder, so one private copy takes both.
  const std::uint8_t* view = expected ? nullptr : file_->view_at(entry.offset, entry.comp_size);
  Bytes stored;
  // A private copy is made when there is no view, and also for uncompressed data even when a view
  // exists, because the result must be owned bytes either way.
  if (view == nullptr || !entry.compressed()) {
    stored.resize(entry.comp_size);
    if (view != nullptr) {
      if (entry.comp_size > 0) std::memcpy(stored.data(), view, entry.comp_size);
    } else if (hints_) {
      // A hinted lookup read no index blocks: the payload alone is fetched.
      MV_TRY_VOID(file_->read_exact_range_at(stored, entry.offset, false));
    } else {
      MV_TRY_VOID(file_->read_exact_at_compat(stored, entry.offset));
    }
    if (!entry.compressed()) {
      if (expected) {
        MV_TRY_VOID(check_signed(entry, *expected, stored));
      }
      MV_TRY_VOID(check_checksum(entry, stored));
      return stored;
    }
    view = stored.data();
  }
  // Checked before the decoder sees a byte of it.
  if (expected) {
    MV_TRY_VOID(check_signed(entry, *expected, std::span(view, entry.comp_size)));
  }
  // A damaged frame is named as such before the decoder sees it.
  MV_TRY_VOID(check_checksum(entry, std::span(view, entry.comp_size)));
  // The decoder is given the entry's declared size, and the length it produces is checked against
  // that size below.
  auto decoded = detail::decode_frames(std::span(view, entry.comp_size), entry.size);
  if (!decoded) {
    // Without a context nothing can be decoded: that is memory, not damage.
    if (decoded.error() == detail::DecodeFailure::no_context) throw std::bad_alloc();
    return std::unexpected(DatError(dat_error::DecompressionFailed{entry.file_id}));
  }
  if (decoded->size() != entry.size) {
    return std::unexpected(detail::size_mismatch(entry.file_id, entry.size, decoded->size()));
  }
  return std::move(*decoded);
} catch (const std::bad_alloc&) {
  return std::unexpected(
      DatError::out_of_memory(fmt::format("payload {}:0x{:08X} ({} bytes)", label, entry.file_id,
                                          entry.compressed() ? entry.size : entry.comp_size)));
}

DatResult<Bytes> MvaReader::get_file_by_key(const ResourceKey& key) const {
  return impl_->get_file_in_namespace(key.namespace_, key.file_id);
}

// Any failure, damage included, becomes none.
std::optional<ResourceMetadata> MvaReader::get_metadata_by_key(const ResourceKey& key) const {
  auto e = impl_->find_entry_in_namespace(key.namespace_, key.file_id);
  if (!e) return std::nullopt;
  return ResourceMetadata{e->file_id, e->size, e->pruned()};
}

// Unlike get_metadata_by_key(), a checked reader reports failures other than a miss or a bad
// namespace; an unchecked reader turns every failure into none.
DatResult<std::optional<ResourceMetadata>> MvaReader::probe_by_key(const ResourceKey& key) const {
  auto e = impl_->find_entry_in_namespace(key.namespace_, key.file_id);
  if (e) return ResourceMetadata{e->file_id, e->size, e->pruned()};
  const auto kind = e.error().kind();
  if (!impl_->checked_ || kind == DatError::Kind::NotFound ||
      kind == DatError::Kind::InvalidNamespace)
    return std::nullopt;
  return std::unexpected(std::move(e).error());
}

// An invalid label counts as an absent namespace.
bool MvaReader::has_namespace(std::string_view label) const {
  auto ns = ResourceNamespace::create(label);
  return ns && impl_->find_span(*ns) != nullptr;
}

}  // namespace marrowvale::dat
