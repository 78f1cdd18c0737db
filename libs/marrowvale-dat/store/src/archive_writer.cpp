#include "marrowvale/dat/archive_writer.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "archive_internal.hpp"
#include "archive_layout.hpp"
#include "compress_pipeline.hpp"
#include "key_set.hpp"
#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/dat/archive_lookup.hpp"
#include "marrowvale/dat/logging.hpp"
#include "marrowvale/dat/platform.hpp"
#include "payload_codec.hpp"

namespace marrowvale::dat {

namespace {
DatError out_of_memory_storing(std::string_view label, std::uint32_t file_id) {
  return DatError::out_of_memory(fmt::format("payload {}:0x{:08X} to store it", label, file_id));
}
DatError out_of_memory_indexing() {
  return DatError::out_of_memory("the index of the archive being written");
}

}  // namespace

// The format stores sizes in 32 bits and at most MVA_MAX_ENTRIES records.
std::optional<DatError> detail::limit_error(std::string_view label, std::uint32_t file_id,
                                            std::size_t size, std::size_t entries) {
  if (size > UINT32_MAX) {
    return DatError(dat_error::Other{fmt::format(
        "payload {}:0x{:08X} of {} bytes exceeds the 4 GiB entry limit", label, file_id, size)});
  }
  if (entries >= MVA_MAX_ENTRIES) {
    return DatError(
        dat_error::Other{fmt::format("an MVA archive holds at most {} entries", MVA_MAX_ENTRIES)});
  }
  return std::nullopt;
}

std::optional<DatError> detail::option_error(const WriteOptions& options) {
  if (options.level < 1 || options.level > WriteOptions::MAX_LEVEL) {
    return DatError(dat_error::Other{fmt::format("compression level {} is not between 1 and {}",
                                                 options.level, WriteOptions::MAX_LEVEL)});
  }
  if (options.jobs > WriteOptions::MAX_JOBS) {
    return DatError(dat_error::Other{fmt::format("{} compressing threads are more than {}",
                                                 options.jobs, WriteOptions::MAX_JOBS)});
  }
  return std::nullopt;
}

struct MvaStreamWriter::State {
  FileOps* ops = &system_file_ops();
  int fd = -1;  // the file made by create(); unused when replacing
  std::optional<AtomicFile> replacing;
  bool overwrite = true;
  std::vector<MvaEntry> entries;
  detail::KeySet seen;
  std::optional<detail::PayloadEncoder> encoder;
  std::uint64_t position = MVA_HEADER_SIZE;
  std::size_t added = 0;  // entries accepted, written or on their way
  unsigned jobs = 1;
  int level = WriteOptions::DEFAULT_LEVEL;
  bool hints = false;
  const SigningKey* sign = nullptr;
  // The hash of each non-empty entry's stored bytes, by offset, when signing.
  std::unordered_map<std::uint64_t, Sha256> hashes;
  // The first failed write of a queued payload; every later call returns it.
  std::optional<DatError> failed;
  // Null with one job. Last, so its threads are joined before the rest goes.
  std::unique_ptr<detail::CompressPipeline> pipeline;

  ~State() {
    // The threads stop before anything else: closing the file may take a while
    // (under Wine, a round trip to its server), and they would go on compressing.
    pipeline.reset();
    if (fd >= 0) platform::close_quietly(fd);
  }
  std::expected<void, IoError> write_at(std::span<const std::uint8_t> data, std::uint64_t offset) {
    if (replacing) return replacing->write_at(data, offset);
    return write_all_at(*ops, fd, data, offset);
  }
  DatResult<void> append(std::span<const std::uint8_t> stored, MvaEntry e);
  // Writes an encoded batch, a write per piece, and records its entries.
  DatResult<void> append(const detail::Batch& batch);
  DatResult<void> write_encoded(bool all);
  // Encodes a payload whose key is taken, or queues it for the threads.
  DatResult<void> store(const ResourceNamespace& ns, MvaEntry e, std::span<const std::uint8_t> data,
                        bool pruned, Bytes* owner);
  void set_jobs(unsigned n);
  DatResult<void> finish();
};

MvaStreamWriter::MvaStreamWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MvaStreamWriter::MvaStreamWriter(MvaStreamWriter&&) noexcept = default;
MvaStreamWriter& MvaStreamWriter::operator=(MvaStreamWriter&&) noexcept = default;
MvaStreamWriter::~MvaStreamWriter() = default;

std::size_t MvaStreamWriter::entry_count() const {
  return state_->added;
}
std::uint64_t MvaStreamWriter::position() const {
  return state_->position;
}
void MvaStreamWriter::set_checksum(bool checksum) {
  state_->encoder->set_checksum(checksum);
}
void MvaStreamWriter::set_lookup_hints(bool hints) {
  state_->hints = hints;
}

void MvaStreamWriter::set_signing_key(const SigningKey* key) {
  state_->sign = key;
}
void MvaStreamWriter::set_compress(bool compress) {
  state_->encoder->set_compress(compress);
}
void MvaStreamWriter::set_jobs(unsigned jobs) {
  state_->set_jobs(std::min(jobs == 0 ? platform::available_cpus() : jobs, WriteOptions::MAX_JOBS));
}

DatResult<void> MvaStreamWriter::flush() {
  State& st = *state_;
  if (st.failed) return std::unexpected(*st.failed);
  return st.pipeline ? st.write_encoded(true) : DatResult<void>{};
}

void MvaStreamWriter::State::set_jobs(unsigned n) {
  if (n == jobs) return;
  // What is queued goes out first; a failure stays in `failed` for the next call.
  if (pipeline && !failed) (void)write_encoded(true);
  pipeline.reset();
  jobs = 1;
  if (n <= 1) return;
  try {
    pipeline = std::make_unique<detail::CompressPipeline>(n, level);
    jobs = n;
  } catch (const std::exception& e) {
    // No threads or no room for them (system_error, bad_alloc, length_error):
    // add() compresses, as with one job.
    if (auto log = logging::logger(logging::ARCHIVE_TARGET))
      log->warn("Compressing on one thread: cannot start {} threads: {}", n, e.what());
  }
}

DatResult<void> MvaStreamWriter::State::append(std::span<const std::uint8_t> stored, MvaEntry e) {
  // One write per payload, so the file always holds every payload written.
  e.offset = position;
  MV_TRY_VOID(write_at(stored, e.offset));
  position += stored.size();
  if (sign != nullptr && !stored.empty()) hashes.emplace(e.offset, sha256(stored));
  entries.push_back(e);
  return {};
}

// Writes the encoded batches, oldest first: those done, waiting only while
// the pipeline is full, or every one (the batch being filled too) when `all`.
DatResult<void> MvaStreamWriter::State::write_encoded(bool all) {
  if (all) {
    MV_TRY_VOID(write_encoded(false));
    pipeline->submit();
  }
  while (const auto* batch = pipeline->oldest(all || pipeline->full())) {
    DatResult<void> r;
    try {
      r = append(*batch);
    } catch (const std::bad_alloc&) {
      // A batch half recorded cannot be written again: the writer is done.
      r = std::unexpected(out_of_memory_indexing());
    }
    if (!r) {
      failed = r.error();
      // The queued payloads are of no use now: stop compressing them.
      pipeline.reset();
      return r;
    }
    pipeline->pop();
  }
  return {};
}

DatResult<void> MvaStreamWriter::State::append(const detail::Batch& batch) {
  if (const auto* p = batch.out_of_memory())
    return std::unexpected(out_of_memory_storing(p->ns->as_str(), p->entry.file_id));
  std::uint64_t at = position;
  for (const auto piece : batch.pieces()) {
    MV_TRY_VOID(write_at(piece, at));
    at += piece.size();
  }
  // The pieces hold the payloads' stored bytes one after another.
  const auto pieces = batch.pieces();
  std::size_t piece = 0, used = 0;
  for (const auto& p : batch.payloads) {
    MvaEntry e = p.entry;
    e.offset = position;
    position += e.comp_size;
    if (sign != nullptr && e.comp_size > 0) {
      detail::Hasher h;
      for (std::size_t left = e.comp_size; left > 0;) {
        const auto bytes = pieces[piece].subspan(used);
        const std::size_t n = std::min(left, bytes.size());
        h.update(bytes.first(n));
        left -= n;
        used += n;
        if (used == pieces[piece].size()) {
          ++piece;
          used = 0;
        }
      }
      hashes.emplace(e.offset, h.finish());
    }
    entries.push_back(e);
  }
  return {};
}

DatResult<MvaStreamWriter> MvaStreamWriter::create(const std::filesystem::path& path,
                                                   bool compress) {
  return create(path, WriteOptions{.compress = compress});
}

DatResult<MvaStreamWriter> MvaStreamWriter::create(const std::filesystem::path& path,
                                                   const WriteOptions& options) {
  // Refused before the file exists, so that nothing is left behind.
  if (auto refused = detail::option_error(options)) return std::unexpected(std::move(*refused));
  auto st = std::make_unique<State>();
  auto fd = platform::create_truncate(path);
  if (!fd) return std::unexpected(DatError(fd.error()));
  st->fd = *fd;
  return start(std::move(st), options);
}

DatResult<MvaStreamWriter> MvaStreamWriter::create_replacing(const std::filesystem::path& path,
                                                             bool compress,
                                                             ReplaceOptions options) {
  return create_replacing(path, WriteOptions{.compress = compress}, options);
}

DatResult<MvaStreamWriter> MvaStreamWriter::create_replacing(const std::filesystem::path& path,
                                                             const WriteOptions& write,
                                                             ReplaceOptions options) {
  if (auto refused = detail::option_error(write)) return std::unexpected(std::move(*refused));
  auto st = std::make_unique<State>();
  if (options.ops != nullptr) st->ops = options.ops;
  st->overwrite = options.overwrite;
  MV_TRY(auto file, detail::create_replacement(path, options, *st->ops));
  st->replacing.emplace(std::move(file));
  return start(std::move(st), write);
}

DatResult<MvaStreamWriter> MvaStreamWriter::start(std::unique_ptr<State> st,
                                                  const WriteOptions& options) {
  st->level = options.level;
  st->encoder.emplace(options.compress, options.level);
  st->encoder->set_checksum(options.checksum.value_or(false));
  st->hints = options.hints;
  st->sign = options.sign;
  MvaHeader placeholder;
  if (auto r = st->write_at(placeholder.serialize(), 0); !r)
    return std::unexpected(DatError(ReadError(r.error())));
  MvaStreamWriter writer(std::move(st));
  writer.set_jobs(options.jobs);
  return writer;
}

DatResult<void> MvaStreamWriter::add(std::string_view label, std::uint32_t file_id,
                                     std::uint32_t type_id, std::span<const std::uint8_t> data) {
  return write_entry(label, file_id, type_id, data, false);
}

DatResult<void> MvaStreamWriter::add_pruned(std::string_view label, std::uint32_t file_id,
                                            std::uint32_t type_id,
                                            std::span<const std::uint8_t> data) {
  return write_entry(label, file_id, type_id, data, true);
}

DatResult<void> MvaStreamWriter::insert(std::string_view label, std::uint32_t file_id,
                                        std::uint32_t type_id, Bytes data, bool pruned) {
  return write_entry(label, file_id, type_id, data, pruned, &data);
}

DatResult<void> MvaStreamWriter::write_entry(std::string_view label, std::uint32_t file_id,
                                             std::uint32_t type_id,
                                             std::span<const std::uint8_t> data, bool pruned,
                                             Bytes* owner) {
  State& st = *state_;
  MV_TRY(const auto ns, ResourceNamespace::create(label));
  // A payload the format cannot hold is refused before its key is taken.
  if (auto refused = detail::limit_error(label, file_id, data.size(), st.added)) {
    return std::unexpected(std::move(*refused));
  }
  std::uint32_t rank = 0;
  try {
    rank = st.seen.rank(ns);
    st.seen.reserve_one();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_storing(label, file_id));
  }
  if (st.seen.contains(rank, file_id))
    return std::unexpected(DatError(dat_error::DuplicateNamespacedId{std::string(label), file_id}));
  // The key is taken once the payload is kept: a payload refused for want of
  // memory, or not written, may come again.
  MV_TRY_VOID(write_unique(ns, file_id, type_id, data, pruned, owner));
  st.seen.insert(rank, file_id);  // room was made above: does not throw
  return {};
}

DatResult<void> MvaStreamWriter::write_unique(const ResourceNamespace& ns, std::uint32_t file_id,
                                              std::uint32_t type_id,
                                              std::span<const std::uint8_t> data, bool pruned,
                                              Bytes* owner) {
  State& st = *state_;
  const std::string_view label = ns.as_str();
  if (auto refused = detail::limit_error(label, file_id, data.size(), st.added)) {
    return std::unexpected(std::move(*refused));
  }
  if (st.failed) return std::unexpected(*st.failed);

  MvaEntry e;
  e.namespace_ = ns.bytes();
  e.file_id = file_id;
  e.type_id = type_id;
  try {
    return st.store(ns, e, data, pruned, owner);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_storing(label, file_id));
  }
}

DatResult<void> MvaStreamWriter::State::store(const ResourceNamespace& ns, MvaEntry e,
                                              std::span<const std::uint8_t> data, bool pruned,
                                              Bytes* owner) {
  if (!pipeline) {
    MV_TRY_VOID(append(encoder->encode(ns.as_str(), e.file_id, data, pruned, e), e));
    ++added;
    return {};
  }
  // Room first: the writes that make it may fail, and then nothing is queued.
  MV_TRY_VOID(write_encoded(false));
  detail::QueuedPayload q{ns, e, {}, {}, pruned, encoder->compress(), encoder->checksum()};
  // The caller's bytes may go once add() returns: keep them, moved when given.
  if (owner != nullptr) {
    q.owned = std::move(*owner);
    q.data = q.owned;
    pipeline->add(std::move(q));
  } else {
    pipeline->add(std::move(q), data);
  }
  ++added;
  return {};
}

DatResult<void> MvaStreamWriter::finish() && {
  return detail::dropped_on_failure(state_->replacing, state_->finish());
}

DatResult<void> MvaStreamWriter::State::finish() {
  if (failed) return std::unexpected(*failed);
  if (pipeline) {
    MV_TRY_VOID(write_encoded(true));
    pipeline.reset();
  }
  // MvaWriter adds in index order: checking is far cheaper than sorting again.
  if (!std::ranges::is_sorted(entries, detail::index_order))
    std::ranges::sort(entries, detail::index_order);
  const detail::SignRequest request{
      sign, [this](std::size_t, const MvaEntry& e) -> DatResult<Sha256> {
        if (e.comp_size == 0) return sha256({});
        const auto it = hashes.find(e.offset);
        if (it == hashes.end())
          return std::unexpected(DatError(dat_error::Other{"an entry was written unhashed"}));
        return it->second;
      }};
  MV_TRY_VOID(detail::write_metadata_and_index(
      entries, position,
      [this](std::span<const std::uint8_t> data, std::uint64_t offset) {
        return write_at(data, offset);
      },
      {}, hints, sign ? &request : nullptr, detail::finish_archive));
  if (replacing) return detail::commit_replacement(replacing, overwrite);
  // A failing close can mean data never reached the disk: report it.
  MV_TRY_VOID(ops->close(std::exchange(fd, -1)));
  return {};
}

struct MvaWriter::State {
  struct Pending {
    std::uint32_t rank;  // of the namespace in `keys`
    std::uint32_t file_id;
    std::uint32_t type_id;
    bool pruned;
    Bytes data;
  };
  detail::KeySet keys;
  std::vector<Pending> pending;

  // Positions in `pending` in index order. Throws bad_alloc.
  std::vector<std::pair<std::uint64_t, std::size_t>> index_order() const;
};

std::vector<std::pair<std::uint64_t, std::size_t>> MvaWriter::State::index_order() const {
  // Index order is namespace bytes, then file id: sort 64-bit keys of the
  // namespace's place in that order and the file id, beside positions.
  const auto& namespaces = keys.namespaces();
  std::vector<std::uint32_t> by_bytes(namespaces.size());
  for (std::uint32_t i = 0; i < by_bytes.size(); ++i) by_bytes[i] = i;
  std::ranges::sort(by_bytes, {},
                    [&](std::uint32_t r) -> const ResourceNamespace& { return namespaces[r]; });
  std::vector<std::uint64_t> place(namespaces.size());
  for (std::uint32_t i = 0; i < by_bytes.size(); ++i) place[by_bytes[i]] = i;
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i)
    keyed.emplace_back(place[pending[i].rank] << 32 | pending[i].file_id, i);
  std::ranges::sort(keyed, {}, &decltype(keyed)::value_type::first);
  return keyed;
}

// The state is made by the first add(), so a writer moved from is empty, not broken.
MvaWriter::MvaWriter() = default;
MvaWriter::MvaWriter(const WriteOptions& options) : options_(options) {}
MvaWriter::MvaWriter(MvaWriter&&) noexcept = default;
MvaWriter& MvaWriter::operator=(MvaWriter&&) noexcept = default;
MvaWriter::~MvaWriter() = default;

std::size_t MvaWriter::size() const {
  return state_ ? state_->pending.size() : 0;
}

DatResult<void> MvaWriter::add(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                               Bytes data) {
  return insert(label, file_id, type_id, std::move(data), false);
}

DatResult<void> MvaWriter::insert(std::string_view label, std::uint32_t file_id,
                                  std::uint32_t type_id, Bytes data, bool pruned) try {
  MV_TRY(const auto ns, ResourceNamespace::create(label));
  if (!state_) state_ = std::make_unique<State>();
  State& st = *state_;
  const std::uint32_t rank = st.keys.rank(ns);
  // Room first, so a key is never taken for a payload that is not kept
  // (doubling, as push_back would).
  if (st.pending.size() == st.pending.capacity())
    st.pending.reserve(std::max<std::size_t>(64, 2 * st.pending.capacity()));
  if (!st.keys.insert(rank, file_id))
    return std::unexpected(DatError(dat_error::DuplicateNamespacedId{std::string(label), file_id}));
  st.pending.push_back(State::Pending{rank, file_id, type_id, pruned, std::move(data)});
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(out_of_memory_storing(label, file_id));
}

DatResult<void> MvaWriter::write(const std::filesystem::path& path) && {
  MV_TRY(auto stream, MvaStreamWriter::create(path, options_));
  return std::move(*this).write_to(std::move(stream));
}

DatResult<void> MvaWriter::write_replacing(const std::filesystem::path& path,
                                           ReplaceOptions options) && {
  MV_TRY(auto stream, MvaStreamWriter::create_replacing(path, options_, options));
  return std::move(*this).write_to(std::move(stream));
}

DatResult<void> MvaWriter::write_to(MvaStreamWriter stream) && {
  if (!state_) return std::move(stream).finish();  // nothing added
  State& st = *state_;
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  try {
    keyed = st.index_order();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_indexing());
  }
  const auto& namespaces = st.keys.namespaces();
  // The keys are unique and validated already: straight to the stream.
  for (const auto& [key, i] : keyed) {
    State::Pending& p = st.pending[i];
    MV_TRY_VOID(
        stream.write_unique(namespaces[p.rank], p.file_id, p.type_id, p.data, p.pruned, &p.data));
    Bytes().swap(p.data);  // release each payload once it is on its way
  }
  state_.reset();  // keys and payloads both: the writer is empty again
  return std::move(stream).finish();
}

}  // namespace marrowvale::dat
