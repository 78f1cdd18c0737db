/*
 * Opens an MVA archive and serves its entries by namespace label and file id. from_source checks
 * the header, puts the namespace metadata directly before the index, and loads that metadata into
 * a sorted list of spans, each a contiguous run of index entries. Entries themselves are not
 * loaded up front: entry_at reads one from the index per probe, find_entry_in_namespace
 * binary-searches by file id inside a namespace's span, and read_entry_data bounds-checks the
 * entry's range and returns its stored bytes, zstd-decompressed when the entry is compressed.
 * Decompression uses one context per thread.
 */
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat {

namespace {

DatError corrupt(std::string what) {
  return DatError::corruption(std::move(what));
}

// The region holds a count n followed by n records: 32 stored namespace bytes, a start index and
// an entry count, with integers copied in host byte order.
DatResult<std::vector<MvaNamespaceIndexEntry>> read_namespace_spans(const FileExtPolyfill& file,
                                                                    std::uint64_t metadata_offset,
                                                                    std::uint32_t metadata_size,
                                                                    std::uint32_t entry_count) {
  std::vector<MvaNamespaceIndexEntry> spans;
  if (metadata_size == 0) return spans;
  Bytes region(metadata_size);
  MV_TRY_VOID(file.read_exact_at_compat(region, metadata_offset));
  if (region.size() < 4) return std::unexpected(DatError(ReadError::end_of_data()));
  std::uint32_t n;
  std::memcpy(&n, region.data(), 4);
  // Each record is 40 bytes, so 3 namespaces need exactly 4 + 120 = 124 bytes; a header size with
  // bytes left over or missing fails.
  const std::uint64_t required = 4 + 40 * static_cast<std::uint64_t>(n);
  if (required != metadata_size) {
    return std::unexpected(corrupt(
        fmt::format("MVA metadata size mismatch: header says {}, metadata contents require {}",
                    metadata_size, required)));
  }
  spans.reserve(n);
  // The spans must tile the index in order with no gaps: counts 5, 0 and 7 need starts 0, 5 and 5
  // and cover 12 entries.
  std::uint32_t expected = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* rec = region.data() + 4 + std::size_t{i} * MVA_NAMESPACE_RECORD_SIZE;
    ResourceNamespace::Stored stored;
    std::memcpy(stored.data(), rec, 32);
    MV_TRY(auto ns, ResourceNamespace::from_bytes(stored));
    // Strict order keeps find_span's lower_bound correct and rules out a namespace listed twice.
    if (i > 0 && !(spans.back().namespace_ < ns)) {
      return std::unexpected(corrupt("MVA namespace metadata is not strictly sorted"));
    }
    std::uint32_t start, count;
    std::memcpy(&start, rec + 32, 4);
    std::memcpy(&count, rec + 36, 4);
    if (start != expected) {
      return std::unexpected(corrupt(
          fmt::format("MVA namespace metadata is not contiguous: expected start {}, found {}",
                      expected, start)));
    }
    std::uint32_t end;
    if (__builtin_add_overflow(start, count, &end))
      return std::unexpected(corrupt("MVA namespace span overflow"));
    if (end > entry_count) {
      return std::unexpected(corrupt(
          fmt::format("MVA namespace span exceeds total entry count ({} > {})", end, entry_count)));
    }
    spans.push_back({ns, start, count});
    expected = end;
  }
  // A last span ending short of entry_count would leave index entries that no namespace reaches.
  if (expected != entry_count) {
    return std::unexpected(
        corrupt(fmt::format("MVA namespace metadata covered {} entries but header declares {}",
                            expected, entry_count)));
  }
  return spans;
}

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One decompression context per thread: contexts are costly to create and
// must not be shared between threads.
ZSTD_DCtx* thread_dctx() {
  // Created on a thread's first call and freed when that thread exits; creation can return null,
  // which decompress_zstd checks.
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

// The sum of the content sizes the frames declare, ZSTD_CONTENTSIZE_UNKNOWN
// if any frame leaves it out, ZSTD_CONTENTSIZE_ERROR if the input is not frames.
unsigned long long declared_content_size(std::span<const std::uint8_t> bytes) {
  unsigned long long total = 0;
  // Empty input is treated as not being frames at all.
  if (bytes.empty()) return ZSTD_CONTENTSIZE_ERROR;
  while (!bytes.empty()) {
    const unsigned long long n = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    if (n == ZSTD_CONTENTSIZE_ERROR) return n;
    const std::size_t frame = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
    // The frame's size is checked before the span is advanced, so a bad length cannot step past
    // the input.
    if (ZSTD_isError(frame) || frame > bytes.size()) return ZSTD_CONTENTSIZE_ERROR;
    // An unknown size is only reported once the frame's bounds are known to be valid.
    if (n == ZSTD_CONTENTSIZE_UNKNOWN) return n;
    if (__builtin_add_overflow(total, n, &total)) return ZSTD_CONTENTSIZE_ERROR;
    bytes = bytes.subspan(frame);
  }
  return total;
}

}  // namespace

// open reads through a file source and open_mapped through a mapped one; both hand it to
// from_source, and an open failure carries the path.
DatResult<MvaReader> MvaReader::open(const std::filesystem::path& path) {
  auto src = open_file_source(path);
  if (!src) return std::unexpected(DatError(dat_error::PathError{path, src.error()}));
  return from_source(std::move(*src));
}

DatResult<MvaReader> MvaReader::open_mapped(const std::filesystem::path& path) {
  auto src = open_mapped_source(path);
  if (!src) return std::unexpected(DatError(dat_error::PathError{path, src.error()}));
  return from_source(std::move(*src));
}

DatResult<MvaReader> MvaReader::from_source(std::unique_ptr<FileExtPolyfill> source) {
  std::array<std::uint8_t, MVA_HEADER_SIZE> raw;
  MV_TRY_VOID(source->read_exact_at_compat(raw, 0));
  const MvaHeader header = MvaHeader::parse(raw);
  if (header.magic != MVA_MAGIC) return std::unexpected(DatError(dat_error::InvalidMagic{"MVA"}));
  if (header.version != MVA_VERSION)
    return std::unexpected(DatError(dat_error::UnsupportedVersion{header.version}));
  MV_TRY(const std::uint64_t file_len, source->len_compat());

  std::uint32_t index_size;
  // The index size is entry_count times 60 in 32 bits; 1000 entries need 60000 bytes.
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
  // Metadata sits directly before the index: an index at 4096 with 124 bytes of metadata puts it
  // at 3972, which must not reach into the header.
  const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
  if (metadata_offset < MVA_HEADER_SIZE) {
    return std::unexpected(
        corrupt(fmt::format("MVA metadata offset {} is within header area", metadata_offset)));
  }
  // Every lookup goes through a namespace span, so entries without metadata could never be found.
  if (header.entry_count > 0 && header.metadata_size == 0) {
    return std::unexpected(corrupt("MVA v2 archives with entries must include namespace metadata"));
  }
  MV_TRY(auto spans,
         read_namespace_spans(*source, metadata_offset, header.metadata_size, header.entry_count));

  // The reader is built only after every check passes, so a failed open yields no reader at all.
  MvaReader reader;
  reader.spans_ = std::move(spans);
  reader.header_ = header;
  reader.file_len_ = file_len;
  reader.file_ = std::move(source);
  return reader;
}

const MvaNamespaceIndexEntry* MvaReader::find_span(const ResourceNamespace& ns) const {
  // Searches by each span's namespace_, which needs the strict order checked at open.
  auto it = std::ranges::lower_bound(spans_, ns, {}, &MvaNamespaceIndexEntry::namespace_);
  if (it == spans_.end() || it->namespace_ != ns) return nullptr;
  return &*it;
}

DatResult<MvaEntry> MvaReader::entry_at(std::uint32_t index) const {
  if (index >= header_.entry_count) return std::unexpected(DatError::not_found(index));
  std::array<std::uint8_t, MVA_ENTRY_SIZE> raw;
  const std::uint64_t at = header_.index_offset + std::uint64_t{index} * MVA_ENTRY_SIZE;
  // A source that can expose its bytes is copied from directly; otherwise the entry is read from
  // the file.
  if (const std::uint8_t* view = file_->view_at(at, MVA_ENTRY_SIZE)) {
    std::memcpy(raw.data(), view, MVA_ENTRY_SIZE);
  } else {
    MV_TRY_VOID(file_->read_exact_at_compat(raw, at));
  }
  return MvaEntry::parse(raw);
}

// The search finds an id only if the span's entries are in ascending file_id order, and each probe
// reads one index entry, so a span of 1000 costs about ten reads.
DatResult<MvaEntry> MvaReader::find_entry_in_namespace(std::string_view label,
                                                       std::uint32_t file_id) const {
  MV_TRY(const auto ns, ResourceNamespace::create(label));
  const MvaNamespaceIndexEntry* span = find_span(ns);
  if (span == nullptr || span->entry_count == 0)
    return std::unexpected(DatError::not_found(file_id));
  std::int64_t lo = span->start_index;
  // Signed 64-bit bounds let hi drop below lo, even when lo sits at index 0, without wrapping.
  std::int64_t hi = std::int64_t{span->start_index} + span->entry_count - 1;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    MV_TRY(auto entry, entry_at(static_cast<std::uint32_t>(mid)));
    if (entry.file_id == file_id) return entry;
    if (entry.file_id < file_id) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return std::unexpected(DatError::not_found(file_id));
}

DatResult<Bytes> MvaReader::get_file_in_namespace(std::string_view label,
                                                  std::uint32_t file_id) const {
  MV_TRY(const auto entry, find_entry_in_namespace(label, file_id));
  return read_entry_data(entry);
}

DatResult<Bytes> MvaReader::read_entry_data(const MvaEntry& entry) const {
  std::uint64_t end;
  // The end of the entry's stored bytes must not overflow and must fall within the file.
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
  // Mapped and in-memory sources decompress straight from their bytes.
  const std::uint8_t* view = file_->view_at(entry.offset, entry.comp_size);
  Bytes stored;
  // A copy is made when there is no view or when the entry is stored uncompressed, since the
  // result must then own its bytes; a compressed entry with a view is decompressed straight from
  // it.
  if (view == nullptr || !entry.compressed()) {
    stored.resize(entry.comp_size);
    if (view != nullptr) {
      // The size test keeps an empty entry from calling memcpy on an empty buffer.
      if (entry.comp_size > 0) std::memcpy(stored.data(), view, entry.comp_size);
    } else {
      MV_TRY_VOID(file_->read_exact_at_compat(stored, entry.offset));
    }
    if (!entry.compressed()) return stored;
    view = stored.data();
  }
  // entry.size is the upper bound for decompression, and the result must then match it exactly.
  auto decoded = decompress_zstd(std::span(view, entry.comp_size), entry.size);
  if (!decoded) return std::unexpected(DatError(dat_error::DecompressionFailed{entry.file_id}));
  if (decoded->size() != entry.size) {
    return std::unexpected(
        corrupt(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                            entry.file_id, entry.size, decoded->size())));
  }
  return std::move(*decoded);
}

std::optional<Bytes> MvaReader::decompress_zstd(std::span<const std::uint8_t> bytes,
                                                std::size_t size) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return std::nullopt;
  // The declared sizes of all frames decide between one-shot and streaming decompression.
  const unsigned long long declared = declared_content_size(bytes);
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    // The frame says how much it holds: never allocate more than that, and
    // refuse a frame that would not fit.
    if (declared > size) return std::nullopt;
    // A zstd block expands at most 128 KiB from 4 stored bytes; a claim
    // beyond that is a lie, refused before it can size an allocation.
    if (declared / 32768 > bytes.size() + 4) return std::nullopt;
    // The buffer is sized to the declared total, and the resize trims it if fewer bytes came out.
    Bytes out(static_cast<std::size_t>(declared));
    const std::size_t n =
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  // No declared size: stream, growing the buffer with the output and failing
  // as soon as it passes `size`.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  // The output buffer grows only as decompression fills it, so a frame without a declared size
  // cannot force a large allocation up front.
  Bytes out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::size_t produced = 0;
  // One byte past `size` is the most the buffer ever needs, since producing it already proves the
  // output too large; SIZE_MAX is kept as it is so that adding one cannot overflow.
  const std::size_t limit = size == SIZE_MAX ? size : size + 1;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) return std::nullopt;
      // The buffer doubles from 64 KiB but is capped at the limit: with size 100000 it grows to
      // 65536, then to 100001.
      out.resize(std::min(limit, std::max<std::size_t>(out.size() * 2, 64 * 1024)));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const std::size_t r = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(r)) return std::nullopt;
    produced = o.pos;
    if (produced > size) return std::nullopt;
    // r is 0 at the end of a frame; with input still left, the loop carries on into the next
    // frame.
    if (r == 0 && in.pos == in.size) break;
    if (in.pos == in.size && o.pos < o.size) return std::nullopt;  // truncated frame
  }
  out.resize(produced);
  return out;
}

DatResult<Bytes> MvaReader::get_file_by_key(const ResourceKey& key) const {
  return get_file_in_namespace(key.namespace_, key.file_id);
}

// Any lookup error, including an invalid label, becomes an empty result.
std::optional<ResourceMetadata> MvaReader::get_metadata_by_key(const ResourceKey& key) const {
  auto e = find_entry_in_namespace(key.namespace_, key.file_id);
  if (!e) return std::nullopt;
  return ResourceMetadata{e->file_id, e->size, e->pruned()};
}

// An invalid label gives false; a namespace whose span holds no entries still counts as present.
bool MvaReader::has_namespace(std::string_view label) const {
  auto ns = ResourceNamespace::create(label);
  return ns && find_span(*ns) != nullptr;
}

}  // namespace marrowvale::dat
