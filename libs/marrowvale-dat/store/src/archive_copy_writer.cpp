// The writer of archives copied from other archives: entries in index order,
// stored bytes as they are, index records spilled to a temporary file.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "archive_internal.hpp"
#include "archive_layout.hpp"
#include "marrowvale/dat/archive_lookup.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/platform.hpp"

namespace marrowvale::dat {

namespace {

// Size at which pending index records are written out to the spill file; copy_spilled also reads
// them back in chunks of this size.
constexpr std::size_t kSpillBuffer = 64 * 1024;

}  // namespace

// Everything behind a movable MvaCopyWriter. Payloads go straight into `file` at `position` as
// they are added. Their index records collect in `pending`, move to the spill file, and are copied
// back after the namespace metadata when finish runs.
struct MvaCopyWriter::State {
  FileOps* ops = &system_file_ops();
  std::optional<AtomicFile> file;
  bool overwrite = true;
  // Stays -1 until create_replacing opens the spill file; the destructor closes it only when it is
  // 0 or more.
  int spill = -1;
  std::uint64_t spilled = 0;                  // bytes of index records in the spill file
  Bytes pending;                              // index records not yet in the spill file
  // One record per run of consecutive entries in one namespace; start_index is the entry count
  // when the run began.
  std::vector<MvaNamespaceIndexEntry> spans;  // of the entries so far, ascending
  // A set, so duplicates collapse and finish can take the namespaces in ascending order as they
  // are.
  std::set<ResourceNamespace> declared;
  // Empty before the first entry, so add_stored accepts any first key.
  std::optional<NamespacedId> last;
  std::uint32_t entries = 0;
  // Payloads start right after the header's space; create_replacing fills that space with a
  // default header, and finish_archive writes the real one over it.
  std::uint64_t position = MVA_HEADER_SIZE;
  // Collected whatever the setting, which may come after the first entries:
  // one id per 64 records.
  detail::HintCollector hint_ids{MVA_HINT_SPACING};
  bool hints = false;
  const SigningKey* sign = nullptr;
  // Filled by add_stored only while a key is set. The SignRequest in finish reads it as hashes[i]
  // for index position i.
  std::vector<Sha256> hashes;  // of each entry's stored bytes, in index order, when signing

  ~State() {
    if (spill >= 0) platform::close_quietly(spill);
  }
  // Appends at offset `spilled`, so the spill file grows without gaps. If the write fails,
  // `pending` and `spilled` are left as they were.
  DatResult<void> flush_pending() {
    MV_TRY_VOID(write_all_at(*ops, spill, pending, spilled));
    spilled += pending.size();
    pending.clear();
    return {};
  }
  DatResult<void> finish();
  // Writes the index records from the spill file through `to` from `at` on.
  DatResult<void> copy_spilled(const detail::WriteSink& to, std::uint64_t at) const;
  // The index records back from the spill file, for the signature.
  DatResult<std::vector<MvaEntry>> spilled_entries() const;
};

// Steps through the spill file one whole record at a time. It loops because read_at may return
// fewer bytes than asked; a zero-byte read before a record is complete is an unexpected-EOF error.
// finish calls it only after flush_pending, so every record is in the file.
DatResult<std::vector<MvaEntry>> MvaCopyWriter::State::spilled_entries() const {
  std::vector<MvaEntry> out;
  out.reserve(entries);
  std::array<std::uint8_t, MVA_ENTRY_SIZE> rec;
  for (std::uint64_t at = 0; at < spilled; at += MVA_ENTRY_SIZE) {
    std::size_t done = 0;
    while (done < rec.size()) {
      auto got = platform::read_at(spill, std::span(rec).subspan(done), at + done);
      if (!got) return std::unexpected(DatError(std::move(got.error())));
      if (*got == 0) return std::unexpected(DatError(IoError::unexpected_eof()));
      done += *got;
    }
    out.push_back(MvaEntry::parse(rec));
  }
  return out;
}

// Move-only pimpl: destroying the writer destroys State, which closes the spill descriptor.
MvaCopyWriter::MvaCopyWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MvaCopyWriter::MvaCopyWriter(MvaCopyWriter&&) noexcept = default;
MvaCopyWriter& MvaCopyWriter::operator=(MvaCopyWriter&&) noexcept = default;
MvaCopyWriter::~MvaCopyWriter() = default;

std::size_t MvaCopyWriter::entry_count() const {
  return state_->entries;
}
std::uint64_t MvaCopyWriter::position() const {
  return state_->position;
}

DatResult<MvaCopyWriter> MvaCopyWriter::create_replacing(const std::filesystem::path& path,
                                                         ReplaceOptions options) {
  return create_replacing(path, WriteOptions{}, options);
}

// Order of setup: refuse bad options, create the replacement file, open the spill file, then write
// the placeholder header. A failure at any step returns an error before a writer exists.
DatResult<MvaCopyWriter> MvaCopyWriter::create_replacing(const std::filesystem::path& path,
                                                         const WriteOptions& write,
                                                         ReplaceOptions options) {
  // Copies compress nothing, but settings that no writer takes are refused by every one.
  if (auto refused = detail::option_error(write)) return std::unexpected(std::move(*refused));
  auto st = std::make_unique<State>();
  st->hints = write.hints;
  st->sign = write.sign;
  if (options.ops != nullptr) st->ops = options.ops;
  st->overwrite = options.overwrite;
  // With overwrite off, create_replacement refuses a path that already exists.
  MV_TRY(auto file, detail::create_replacement(path, options, *st->ops));
  st->file.emplace(std::move(file));
  // An unnamed file in the temporary folder, gone when closed.
  auto spill = platform::open_unnamed_temporary({});
  if (!spill) return std::unexpected(DatError(spill.error()));
  st->spill = *spill;
  st->pending.reserve(kSpillBuffer);
  if (auto r = st->file->write_at(MvaHeader{}.serialize(), 0); !r)
    return std::unexpected(DatError(ReadError(r.error())));
  return MvaCopyWriter(std::move(st));
}

void MvaCopyWriter::set_lookup_hints(bool hints) {
  state_->hints = hints;
}

// Only the pointer is kept, so the key must stay alive until finish has signed.
void MvaCopyWriter::set_signing_key(const SigningKey* key) {
  state_->sign = key;
}

// A declared namespace that never gets an entry still ends up with a zero-count record through
// namespace_records.
void MvaCopyWriter::declare_namespace(const ResourceNamespace& ns) {
  state_->declared.insert(ns);
}

DatResult<void> MvaCopyWriter::add_stored(const ResourceNamespace& ns, const MvaEntry& entry,
                                          std::span<const std::uint8_t> stored) {
  State& st = *state_;
  const NamespacedId key{ns, entry.file_id};
  // Keys must strictly ascend. For example, after a:0x00000010, adding a:0x00000010 again is a
  // DuplicateNamespacedId error, and a:0x0000000F is an index-order error.
  if (st.last && !(*st.last < key)) {
    if (*st.last == key) {
      return std::unexpected(
          DatError(dat_error::DuplicateNamespacedId{std::string(ns.as_str()), entry.file_id}));
    }
    return std::unexpected(DatError(dat_error::Other{
        fmt::format("entries must be copied in index order: {}:0x{:08X} came after {}:0x{:08X}",
                    ns.as_str(), entry.file_id, st.last->ns.as_str(), st.last->file_id)}));
  }
  // Checked before anything is written, so a refused entry leaves the file and the state
  // unchanged.
  if (auto refused = detail::limit_error(ns.as_str(), entry.file_id, stored.size(), st.entries)) {
    return std::unexpected(std::move(*refused));
  }
  if (auto r = st.file->write_at(stored, st.position); !r)
    return std::unexpected(DatError(r.error()));
  // The caller's record is kept, except for the fields that must describe this archive: namespace,
  // offset of the copied bytes, and their size.
  MvaEntry record = entry;
  record.namespace_ = ns.bytes();
  record.offset = st.position;
  record.comp_size = static_cast<std::uint32_t>(stored.size());
  st.position += stored.size();
  if (st.sign != nullptr) st.hashes.push_back(sha256(stored));
  const auto bytes = record.serialize();
  // Flushing before appending keeps `pending` within the capacity reserved for it.
  if (st.pending.size() + bytes.size() > kSpillBuffer) {
    MV_TRY_VOID(st.flush_pending());
  }
  st.pending.insert(st.pending.end(), bytes.begin(), bytes.end());
  // A new span opens whenever the namespace changes, starting at the current entry count.
  if (st.spans.empty() || st.spans.back().namespace_ != ns) {
    st.spans.push_back({ns, st.entries, 0});
  }
  // The hint position is the entry's index within its namespace, not within the archive.
  st.hint_ids.note(st.spans.back().entry_count, entry.file_id);
  ++st.spans.back().entry_count;
  ++st.entries;
  st.last = key;
  return {};
}

DatResult<void> MvaCopyWriter::finish() && {
  return detail::dropped_on_failure(state_->file, state_->finish());
}

DatResult<void> MvaCopyWriter::State::finish() {
  // The spill file must hold every record before spilled_entries and copy_spilled read it back.
  MV_TRY_VOID(flush_pending());
  const std::vector<ResourceNamespace> declared_sorted(declared.begin(), declared.end());
  const auto records = detail::namespace_records(spans, declared_sorted);
  std::vector<MvaEntry> sorted;
  // Read back only for signing; otherwise `sorted` stays empty.
  if (sign != nullptr) {
    MV_TRY(sorted, spilled_entries());
  }
  const detail::SignRequest request{
      sign, [this](std::size_t i, const MvaEntry&) -> DatResult<Sha256> { return hashes[i]; }};
  const detail::ArchiveEnd end{
      .records = records,
      .entry_count = entries,
      .write_index = [this](const detail::WriteSink& to, std::uint64_t at) -> DatResult<void> {
        return copy_spilled(to, at);
      },
      .hints = hints ? &hint_ids : nullptr,
      .sign = sign != nullptr ? &request : nullptr,
      .sorted = sorted};
  // This writes the metadata, the index copied from the spill file, any extension block, and
  // finally the header at offset 0. Only after all of that succeeds is the replacement committed.
  MV_TRY_VOID(detail::finish_archive(
      end, position, [this](std::span<const std::uint8_t> data, std::uint64_t offset) {
        return file->write_at(data, offset);
      }));
  return detail::commit_replacement(file, overwrite);
}

// Copies in 64 KiB chunks. A short read is written as it is and the loop continues from there; a
// zero-byte read before `spilled` bytes have been copied is an error.
DatResult<void> MvaCopyWriter::State::copy_spilled(const detail::WriteSink& to,
                                                   std::uint64_t at) const {
  Bytes chunk(kSpillBuffer);
  for (std::uint64_t done = 0; done < spilled;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), spilled - done));
    auto got = platform::read_at(spill, std::span(chunk).first(want), done);
    if (!got) return std::unexpected(DatError(got.error()));
    if (*got == 0) return std::unexpected(DatError(IoError::unexpected_eof()));
    const auto part = std::span(chunk).first(*got);
    if (auto w = to(part, at); !w) return std::unexpected(DatError(ReadError(w.error())));
    at += part.size();
    done += part.size();
  }
  return {};
}

}  // namespace marrowvale::dat
