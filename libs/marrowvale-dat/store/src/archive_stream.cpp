// Reading an archive piece by piece: the index walk behind the merged view,
// and payloads streamed in bounded pieces.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "archive_internal.hpp"
#include "archive_reader_impl.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_lookup.hpp"
#include "payload_codec.hpp"
#include "signing/archive_signature.hpp"

namespace marrowvale::dat {

namespace {

// Index records read per positional read: 60 KiB at most, whatever the entry
// count. A walk reads as many records at once as it has read before, and
// MVA_LOOKUP_WINDOW at least, so a short walk from a key reads at most twice
// what it lists, plus a window.
constexpr std::uint32_t kWalkChunk = 1024;
// Stored bytes read per positional read while streaming a payload.
constexpr std::size_t kStreamChunk = 64 * 1024;

}  // namespace

class MvaIndexWalk final : public ResourceEnumerator {
 public:
  MvaIndexWalk(const MvaReader::Impl& reader, std::optional<NamespacedId> from)
      : reader_(reader), from_(std::move(from)) {}

  DatResult<std::optional<ResourceEntry>> next() override try {
    if (from_) {
      MV_TRY_VOID(seek(*from_));
      from_.reset();
    }
    const auto& spans = reader_.spans_;
    while (span_ < spans.size()) {
      const auto& span = spans[span_];
      const std::uint32_t end = span.start_index + span.entry_count;
      if (!started_span_) {
        pos_ = span.start_index;
        previous_.reset();
        started_span_ = true;
      }
      if (pos_ >= end) {
        ++span_;
        started_span_ = false;
        continue;
      }
      if ((pos_ < chunk_first_ || pos_ >= chunk_first_ + chunk_count_) && reader_.checked_) {
        MV_TRY_VOID(load_checked_window(span));
      } else if (pos_ < chunk_first_ || pos_ >= chunk_first_ + chunk_count_) {
        // Chunks stay inside the namespace's slice, which open() checked
        // against the index and the index against the file.
        chunk_first_ = pos_;
        chunk_count_ = std::min(end - pos_, std::max(MVA_LOOKUP_WINDOW, read_));
        read_ = std::min(read_ + chunk_count_, kWalkChunk);
        chunk_.resize(std::size_t{chunk_count_} * MVA_ENTRY_SIZE);
        const std::uint64_t at =
            reader_.header_.index_offset + std::uint64_t{chunk_first_} * MVA_ENTRY_SIZE;
        if (const std::uint8_t* view = reader_.file_->view_at(at, chunk_.size())) {
          std::memcpy(chunk_.data(), view, chunk_.size());
        } else {
          MV_TRY_VOID(reader_.file_->read_exact_at_compat(chunk_, at));
        }
      }
      const std::size_t k = pos_ - chunk_first_;
      const auto e = MvaEntry::parse(std::span<const std::uint8_t, MVA_ENTRY_SIZE>(
          chunk_.data() + k * MVA_ENTRY_SIZE, MVA_ENTRY_SIZE));
      // Lookups binary-search the slice; an entry out of order there is one
      // they may never find, so a walk that listed it would disagree with them.
      if (previous_ && *previous_ >= e.file_id) {
        return std::unexpected(DatError::corruption(
            fmt::format("MVA index is not sorted: namespace {} lists 0x{:08X} after 0x{:08X}",
                        span.namespace_.as_str(), e.file_id, *previous_)));
      }
      previous_ = e.file_id;
      const std::uint32_t at = pos_++;
      return ResourceEntry{span.namespace_, {e.file_id, e.size, e.pruned()},
                           e.type_id,       e.comp_size,
                           e.flags,         std::uint64_t{at}};
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::unexpected(DatError::out_of_memory("a chunk of an MVA index"));
  }

 private:
  // Under a required signature the chunk is the signed window that holds
  // `pos_`, checked; a walk reads each window once, so none is kept.
  DatResult<void> load_checked_window(const MvaNamespaceIndexEntry& span) {
    constexpr std::uint32_t P = detail::SIGNED_WINDOW;
    const std::uint32_t k = (pos_ - span.start_index) / P;
    std::array<std::uint8_t, std::size_t{P} * MVA_ENTRY_SIZE> records;
    std::array<std::uint8_t, std::size_t{P} * SHA256_SIZE> hashes;
    MV_TRY(const auto window, reader_.checked_window(span_, k, records, hashes, false));
    chunk_.assign(window.records.begin(), window.records.end());
    chunk_first_ = span.start_index + k * P;
    chunk_count_ = static_cast<std::uint32_t>(window.records.size() / MVA_ENTRY_SIZE);
    return {};
  }

  // Places the walk on the first record at or after `from`. The search leaves
  // it on a record it read and found not below `from` (or past the slice),
  // so even in a slice out of order the walk lists nothing before `from`.
  DatResult<void> seek(const NamespacedId& from) {
    const auto& spans = reader_.spans_;
    const auto span =
        std::ranges::lower_bound(spans, from.ns, {}, &MvaNamespaceIndexEntry::namespace_);
    span_ = static_cast<std::size_t>(span - spans.begin());
    if (span == spans.end() || span->namespace_ != from.ns) return {};
    std::uint32_t first = span->start_index, count = span->entry_count;
    while (count > 0) {
      const std::uint32_t half = count / 2;
      MV_TRY(const auto probe, reader_.entry_at(first + half));
      if (probe.file_id < from.file_id) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    pos_ = first;
    started_span_ = true;
    return {};
  }

  const MvaReader::Impl& reader_;
  std::optional<NamespacedId> from_;  // until the walk has found its place
  std::size_t span_ = 0;
  bool started_span_ = false;
  std::uint32_t pos_ = 0;
  std::optional<std::uint32_t> previous_;
  Bytes chunk_;
  std::uint32_t chunk_first_ = 0, chunk_count_ = 0;
  std::uint32_t read_ = 0;  // records read so far, counted up to kWalkChunk
};

std::unique_ptr<ResourceEnumerator> MvaReader::enumerate() const {
  return std::make_unique<MvaIndexWalk>(*impl_, std::nullopt);
}

std::unique_ptr<ResourceEnumerator> MvaReader::enumerate_from(const NamespacedId& from) const {
  return std::make_unique<MvaIndexWalk>(*impl_, from);
}

struct MvaPayloadStream::State {
  const MvaReader::Impl* reader = nullptr;
  MvaEntry entry;
  bool decode = false;
  std::uint64_t read_in = 0;  // stored bytes taken from the file
  std::uint64_t given = 0;    // payload bytes handed out
  Bytes in;
  std::size_t in_pos = 0, in_len = 0;
  std::optional<detail::FrameStreamDecoder> decoder;  // for a compressed entry read decoded
  bool frame_complete = false;                        // the last decoder call ended a frame
  // Under a required signature: the stored bytes, read once and checked
  // against their signed hash before the first byte goes out. A second read
  // of the source could be answered otherwise.
  std::optional<Bytes> checked;

  // Fills `to` with stored bytes from `read_in` on.
  DatResult<void> take(std::span<std::uint8_t> to) {
    if (checked) {
      if (!to.empty()) std::memcpy(to.data(), checked->data() + read_in, to.size());
      return {};
    }
    return reader->file_->read_exact_at_compat(to, entry.offset + read_in);
  }

  DatResult<std::size_t> refill() {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), entry.comp_size - read_in));
    MV_TRY_VOID(take(std::span(in).first(n)));
    read_in += n;
    in_pos = 0;
    in_len = n;
    return n;
  }
};

MvaPayloadStream::MvaPayloadStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
MvaPayloadStream::MvaPayloadStream(MvaPayloadStream&&) noexcept = default;
MvaPayloadStream& MvaPayloadStream::operator=(MvaPayloadStream&&) noexcept = default;
MvaPayloadStream::~MvaPayloadStream() = default;

DatResult<MvaPayloadStream> MvaReader::open_payload(const MvaEntry& entry, bool stored_form) const
    try {
  const Impl& r = *impl_;
  MV_TRY_VOID(r.check_stored(entry, detail::stored_label(entry.namespace_)));
  auto st = std::make_unique<MvaPayloadStream::State>();
  st->reader = &r;
  st->entry = entry;
  st->decode = entry.compressed() && !stored_form;
  st->in.resize(std::min<std::size_t>(kStreamChunk, entry.comp_size));
  if (st->decode) st->decoder.emplace(r.limits_.max_payload_size);
  if (r.checked_) {
    // Within the payload limit, which check_stored() enforced.
    MV_TRY(const auto expected, r.signed_hash_of(entry));
    st->checked.emplace(entry.comp_size);
    MV_TRY_VOID(r.file_->read_exact_at_compat(*st->checked, entry.offset));
    MV_TRY_VOID(r.check_signed(entry, expected, *st->checked));
  }
  return MvaPayloadStream(std::move(st));
} catch (const std::bad_alloc&) {
  return std::unexpected(
      DatError::out_of_memory(fmt::format("a stream of payload 0x{:08X}", entry.file_id)));
}

DatResult<std::size_t> MvaPayloadStream::read(std::span<std::uint8_t> out) {
  State& st = *state_;
  const MvaEntry& e = st.entry;
  if (out.empty()) return 0;
  if (!st.decode) {
    // Stored bytes as they are (and the payload of an uncompressed entry,
    // whose length is comp_size whatever size says).
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), e.comp_size - st.read_in));
    MV_TRY_VOID(st.take(out.first(n)));
    st.read_in += n;
    return n;
  }
  for (;;) {
    if (st.in_pos == st.in_len && st.read_in < e.comp_size) {
      MV_TRY_VOID(st.refill());
    }
    const bool input_left = st.in_pos < st.in_len;
    if (!input_left && st.frame_complete) {
      // Every stored byte is decoded and the last frame ended: at exactly `size`.
      if (st.given != e.size)
        return std::unexpected(detail::size_mismatch(e.file_id, e.size, st.given));
      return 0;
    }
    // With no input left the decoder may still hold output for a full buffer.
    const auto step =
        st.decoder->decode(std::span(st.in).subspan(st.in_pos, st.in_len - st.in_pos), out);
    if (!step || (!input_left && step->produced == 0))  // a frame cut short
      return std::unexpected(DatError(dat_error::DecompressionFailed{e.file_id}));
    st.in_pos += step->consumed;
    st.frame_complete = step->frame_complete;
    st.given += step->produced;
    // More than `size` bytes: the whole-payload read refuses such frames too.
    if (st.given > e.size)
      return std::unexpected(DatError(dat_error::DecompressionFailed{e.file_id}));
    if (step->produced > 0) return step->produced;
  }
}

}  // namespace marrowvale::dat
