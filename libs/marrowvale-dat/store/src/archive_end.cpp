// What follows an archive's payloads (namespace metadata, index, extension
// block of hints and signature) and the header that names them: one writer
// for both stream writers, the copy writer, the updater and compaction.

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive_layout.hpp"
#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive_lookup.hpp"

namespace marrowvale::dat {

namespace {
// Size of RecordBuffer's staging array.
constexpr std::size_t kRecordBuffer = 8 * 1024;

// An 8 KiB buffer in front of positional writes from `offset` on: a record
// that does not fit flushes first, and a failed flush surfaces from the
// write that needed it.
class RecordBuffer {
 public:
  // Keeps the sink by reference, so the sink must outlive the buffer.
  RecordBuffer(const detail::WriteSink& sink, std::uint64_t offset)
      : sink_(sink), offset_(offset) {}
  std::expected<void, IoError> write(std::span<const std::uint8_t> data) {
    // A record that would overrun the space left flushes what is buffered first.
    if (data.size() > buf_.size() - used_) {
      if (auto r = flush(); !r) return r;
    }
    std::memcpy(buf_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }
  std::expected<void, IoError> flush() {
    auto r = sink_(std::span<const std::uint8_t>(buf_).first(used_), offset_);
    // The offset moves only on success. `used_` is reset either way, so the buffered bytes are
    // dropped after a failed flush.
    if (r) offset_ += used_;
    used_ = 0;
    return r;
  }

 private:
  const detail::WriteSink& sink_;
  std::uint64_t offset_;
  std::array<std::uint8_t, kRecordBuffer> buf_{};
  std::size_t used_ = 0;
};

}  // namespace

// Merges the ascending spans with the sorted declared namespaces into one ascending list. A
// declared namespace that has entries is covered by its span; one without entries gets a
// zero-count record starting where the previous span ended. For example, spans a{0,3} and c{3,2}
// with declared b and c give a{0,3}, b{3,0}, c{3,2}.
std::vector<MvaNamespaceIndexEntry> detail::namespace_records(
    std::span<const MvaNamespaceIndexEntry> spans, std::span<const ResourceNamespace> declared) {
  std::vector<MvaNamespaceIndexEntry> records;
  records.reserve(spans.size() + declared.size());
  auto span = spans.begin();
  auto declared_ns = declared.begin();
  std::uint32_t start = 0;
  while (span != spans.end() || declared_ns != declared.end()) {
    if (declared_ns == declared.end() ||
        (span != spans.end() && span->namespace_ <= *declared_ns)) {
      if (declared_ns != declared.end() && span->namespace_ == *declared_ns) ++declared_ns;
      records.push_back(*span);
      start = span->start_index + span->entry_count;
      ++span;
    } else {
      records.push_back({*declared_ns, start, 0});
      ++declared_ns;
    }
  }
  return records;
}

// Layout from `position` on: a u32 record count plus the namespace records, then the index, then
// the extension block if there is one. It returns the header fields and the end offset, but does
// not write the header.
DatResult<detail::WrittenIndex> detail::write_archive_end(const ArchiveEnd& end,
                                                          std::uint64_t position,
                                                          const WriteSink& sink) {
  const std::uint64_t metadata_start = position;
  Bytes metadata(4);
  common::store_le(metadata.data(), static_cast<std::uint32_t>(end.records.size()));
  for (const auto& rec : end.records) {
    const auto bytes = rec.serialize();
    metadata.insert(metadata.end(), bytes.begin(), bytes.end());
  }
  if (auto r = sink(metadata, position); !r) return std::unexpected(DatError(ReadError(r.error())));
  position += metadata.size();

  const std::uint64_t index_offset = position;
  MV_TRY_VOID(end.write_index(sink, position));
  // Advances by the computed index size, not by what write_index wrote, so write_index must write
  // exactly entry_count records.
  position += std::uint64_t{end.entry_count} * MVA_ENTRY_SIZE;

  WrittenIndex written{{}, position};
  written.header.entry_count = end.entry_count;
  written.header.index_offset = index_offset;
  written.header.metadata_size = static_cast<std::uint32_t>(index_offset - metadata_start);
  std::vector<SectionBytes> sections;
  Bytes hinted;
  // The hints section is added before signing, so sign_index receives it among the sections it is
  // given.
  if (end.hints != nullptr) {
    hinted = hints_section(end.entry_count, *end.hints, end.records.size());
    sections.push_back({SECTION_LOOKUP_HINTS, hinted});
  }
  SignedSections signed_;
  if (end.sign != nullptr) {
    MV_TRY(signed_,
           sign_index(*end.sign, written.header, metadata, sections, end.sorted, end.records));
    sections.push_back({SECTION_SIGNATURE, signed_.signature});
    sections.push_back({SECTION_ENTRY_HASHES, signed_.entry_hashes});
  }
  // Without hints or a signature no block is written, and the archive ends at the index.
  if (!sections.empty()) {
    const Bytes block = extension_block(sections);
    if (auto r = sink(block, position); !r) return std::unexpected(DatError(ReadError(r.error())));
    written.end += block.size();
  }
  return written;
}

// The header goes to offset 0 last, only after everything it names has been written.
DatResult<detail::WrittenIndex> detail::finish_archive(const ArchiveEnd& end,
                                                       std::uint64_t position,
                                                       const WriteSink& sink) {
  MV_TRY(const auto written, write_archive_end(end, position, sink));
  if (auto r = sink(written.header.serialize(), 0); !r)
    return std::unexpected(DatError(ReadError(r.error())));
  return written;
}

// For callers holding every record in memory. Each run of equal namespace bytes in `sorted`
// becomes one span. `finish` lets the caller choose what writes the end; write_archive_end has the
// same signature.
DatResult<detail::WrittenIndex> detail::write_metadata_and_index(
    std::span<const MvaEntry> sorted, std::uint64_t position, const WriteSink& sink,
    std::span<const ResourceNamespace> declared, bool hints, const SignRequest* sign,
    decltype(&write_archive_end) finish) {
  std::vector<MvaNamespaceIndexEntry> spans;
  HintCollector collector(MVA_HINT_SPACING);
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j].namespace_ == sorted[i].namespace_) {
      if (hints) collector.note(static_cast<std::uint32_t>(j - i), sorted[j].file_id);
      ++j;
    }
    // Validated when added, or read back from a checked index; refused all
    // the same rather than written as they are.
    MV_TRY(const auto ns, ResourceNamespace::from_bytes(sorted[i].namespace_));
    spans.push_back(MvaNamespaceIndexEntry{ns, static_cast<std::uint32_t>(i),
                                           static_cast<std::uint32_t>(j - i)});
    i = j;
  }
  const auto records = namespace_records(spans, declared);
  const ArchiveEnd end{
      .records = records,
      .entry_count = static_cast<std::uint32_t>(sorted.size()),
      .write_index = [sorted](const WriteSink& to, std::uint64_t at) -> DatResult<void> {
        RecordBuffer index(to, at);
        for (const auto& e : sorted) {
          if (auto r = index.write(e.serialize()); !r)
            return std::unexpected(DatError(ReadError(r.error())));
        }
        MV_TRY_VOID(index.flush());
        return {};
      },
      .hints = hints ? &collector : nullptr,
      .sign = sign,
      .sorted = sorted};
  return finish(end, position, sink);
}

// symlink_status makes a dangling symbolic link count as existing. If the status cannot be read,
// `ec` is set and the path is treated as absent.
DatResult<AtomicFile> detail::create_replacement(const std::filesystem::path& path,
                                                 const ReplaceOptions& options, FileOps& ops) {
  std::error_code ec;
  if (!options.overwrite && std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return std::unexpected(DatError(IoError::from_errno(EEXIST)));
  auto file = AtomicFile::create(path, ops);
  if (!file) return std::unexpected(DatError(file.error()));
  return std::move(*file);
}

// commit consumes the file, and the optional is emptied whether or not the commit succeeded.
DatResult<void> detail::commit_replacement(std::optional<AtomicFile>& file, bool overwrite) {
  auto committed = std::move(*file).commit(overwrite);
  file.reset();
  if (!committed) return std::unexpected(DatError(committed.error()));
  return {};
}

}  // namespace marrowvale::dat
