#include "marrowvale/dat/archive_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "archive_extension.hpp"
#include "archive_internal.hpp"
#include "archive_layout.hpp"
#include "marrowvale/dat/platform.hpp"
#include "payload_codec.hpp"

namespace marrowvale::dat {

namespace {

using Key = std::pair<ResourceNamespace::Stored, std::uint32_t>;

Key key_of(const MvaEntry& e) {
  return {e.namespace_, e.file_id};
}

DatError path_error(const std::filesystem::path& path, IoError e) {
  return DatError(dat_error::PathError{path, std::move(e)});
}

// An open descriptor that holds the update lock until it is closed.
struct LockedFd {
  int fd = -1;
  LockedFd() = default;
  explicit LockedFd(int f) : fd(f) {}
  LockedFd(LockedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  LockedFd& operator=(LockedFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~LockedFd() {
    if (fd >= 0) platform::close_quietly(fd);
  }
};

// Opens the regular file `path` and takes its update lock without waiting.
// The lock must be on the file that `path` still names: an archive compacted
// meanwhile was renamed over, and updating the old one would be lost.
DatResult<LockedFd> open_locked(const std::filesystem::path& path, platform::Access access) {
  auto raw = platform::open_regular(path, access, false);
  if (!raw) return std::unexpected(path_error(path, raw.error()));
  LockedFd fd(*raw);
  auto locked = platform::try_lock_exclusive(fd.fd);
  if (!locked) return std::unexpected(path_error(path, locked.error()));
  if (!*locked)
    return std::unexpected(path_error(path, IoError::other("another update holds its lock")));
  if (!platform::names_same_file(path, fd.fd))
    return std::unexpected(path_error(path, IoError::other("replaced while being opened")));
  return fd;
}

// The archive to change is opened to be changed, not to be trusted: the
// trusted keys only vouch for an old signature when it is signed again.
DatResult<MvaReader> reader_over(const std::filesystem::path& path, const LockedFd& fd,
                                 ReadOptions limits) {
  auto dup = platform::duplicate(fd.fd);
  if (!dup) return std::unexpected(path_error(path, dup.error()));
  limits.trust.require = false;
  return MvaReader::from_source(fd_source(*dup), limits);
}

// Index records read a chunk at a time.
constexpr std::uint32_t kIndexChunk = 1024;

// The index of `reader`, read from `fd` a chunk at a time. Its bytes lie
// within the file (checked at open), so memory follows what exists.
DatResult<void> load_index(int fd, const MvaReader& reader, std::vector<MvaEntry>& out) {
  const std::uint32_t n = reader.header().entry_count;
  out.reserve(std::min(n, kIndexChunk));
  Bytes chunk;
  for (std::uint32_t first = 0; first < n; first += kIndexChunk) {
    const std::uint32_t count = std::min(kIndexChunk, n - first);
    chunk.resize(std::size_t{count} * MVA_ENTRY_SIZE);
    const std::uint64_t at = reader.header().index_offset + std::uint64_t{first} * MVA_ENTRY_SIZE;
    std::size_t done = 0;
    while (done < chunk.size()) {
      auto got = platform::read_at(fd, std::span(chunk).subspan(done), at + done);
      if (!got) return std::unexpected(DatError(got.error()));
      if (*got == 0) return std::unexpected(DatError(IoError::unexpected_eof()));
      done += *got;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      out.push_back(MvaEntry::parse(
          std::span(chunk).subspan(std::size_t{k} * MVA_ENTRY_SIZE).first<MVA_ENTRY_SIZE>()));
    }
  }
  return {};
}

// Whether `records` are what lookups assume and a rewrite keeps: each
// namespace's records name it and ascend by file id. The namespace records
// were checked at open to cover the index contiguously, so every record is
// checked. A rewrite would otherwise move an entry into another namespace
// or write its damaged label into the new metadata.
DatResult<void> check_index_order(std::span<const MvaEntry> records, const MvaReader& reader,
                                  std::string_view doing) {
  for (const auto& span : reader.namespaces()) {
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      const MvaEntry& e = records[i];
      if (e.namespace_ != span.namespace_.bytes() ||
          (i > span.start_index && records[i - 1].file_id >= e.file_id)) {
        return std::unexpected(DatError::corruption(fmt::format(
            "MVA index record {} is out of order, so the archive cannot be {}", i, doing)));
      }
    }
  }
  return {};
}

// The hash of an entry's stored bytes, read back from `fd` a piece at a time
// once its range is known to lie within the `length` bytes written.
DatResult<Sha256> hash_stored(int fd, const MvaEntry& e, std::uint64_t length) {
  if (e.offset > length || e.comp_size > length - e.offset) {
    return std::unexpected(
        DatError::corruption(fmt::format("entry {}:0x{:08X} lies past the end of the archive",
                                         detail::stored_label(e.namespace_), e.file_id)));
  }
  detail::Hasher h;
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (std::uint64_t done = 0; done < e.comp_size;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.comp_size - done));
    auto got = platform::read_at(fd, std::span(buffer).first(want), e.offset + done);
    if (!got) return std::unexpected(DatError(std::move(got.error())));
    if (*got == 0) return std::unexpected(DatError(IoError::unexpected_eof()));
    h.update(std::span(buffer).first(*got));
    done += *got;
  }
  return h.finish();
}

// A carried-over entry whose stored bytes are not the ones signed.
DatError not_as_signed(const MvaEntry& e) {
  return DatError::corruption(
      fmt::format("payload {}:0x{:08X} does not match its signed hash, so the archive is not "
                  "signed again",
                  detail::stored_label(e.namespace_), e.file_id));
}

}  // namespace

// Otherwise whatever was changed in the archive since it was signed would
// come out signed.
DatResult<void> check_signing_again(const MvaReader& reader, const SigningKey& sign,
                                    std::span<const PublicKey> trusted) {
  std::vector<PublicKey> keys(trusted.begin(), trusted.end());
  keys.push_back(sign.public_key());
  MV_TRY(const auto check, reader.check_signature(keys));
  switch (check.state) {
    case SignatureCheck::State::trusted:
    case SignatureCheck::State::unsigned_:
      return {};
    case SignatureCheck::State::untrusted:
      return std::unexpected(DatError(dat_error::Other{fmt::format(
          "MVA archive is {}, neither the signing key {} nor a trusted one, so it is not signed "
          "again",
          check.describe(), key_id_text(sign.id()))}));
    case SignatureCheck::State::invalid:
      break;
  }
  return std::unexpected(DatError::corruption(
      fmt::format("MVA archive is {}, so it is not signed again", check.describe())));
}

DatResult<SignedIndex> load_signed_index(const MvaReader& reader) try {
  SignedIndex out;
  const std::uint32_t n = reader.header().entry_count;
  out.records.reserve(std::min(n, kIndexChunk));
  out.hashes.reserve(std::min(n, kIndexChunk));
  MV_TRY_VOID(
      reader.walk_signed_windows([&](std::uint32_t, std::span<const std::uint8_t> records,
                                     std::span<const std::uint8_t> hashes) -> DatResult<void> {
        for (std::size_t k = 0; k < records.size() / MVA_ENTRY_SIZE; ++k) {
          out.records.push_back(
              MvaEntry::parse(records.subspan(k * MVA_ENTRY_SIZE).first<MVA_ENTRY_SIZE>()));
          Sha256 h;
          std::memcpy(h.data(), hashes.data() + k * SHA256_SIZE, SHA256_SIZE);
          out.hashes.push_back(h);
        }
        return {};
      }));
  return out;
} catch (const std::bad_alloc&) {
  return std::unexpected(DatError::out_of_memory("the signed index of an MVA archive"));
}

struct MvaUpdater::State {
  State(bool compress, int level) : encoder(compress, level) {}
  std::filesystem::path path;
  FileOps* ops = &system_file_ops();
  LockedFd file;
  std::uint64_t start = 0;                         // the file length at open: appends begin here
  std::uint64_t position = 0;                      // the end of what this update appended
  std::uint64_t index_end = 0;                     // of the live index: readers look for a block
  std::vector<MvaEntry> current;                   // the live index, in index order
  std::vector<Sha256> signed_hashes;               // of `current`, checked, when re-signing
  std::vector<ResourceNamespace> declared;         // declared without entries: kept
  std::map<Key, std::optional<MvaEntry>> changes;  // new entry, or removal
  detail::PayloadEncoder encoder;
  bool hints = false;  // asked for, or the archive carries them: the new index has them
  bool was_signed = false;
  const SigningKey* sign = nullptr;
  // Signed again: entries carried over keep their old, checked hashes.
  bool resigning = false;

  bool in_current(const Key& key) const {
    return std::ranges::binary_search(current, key, std::less<>{}, key_of);
  }
};

MvaUpdater::MvaUpdater(std::unique_ptr<State> state) : state_(std::move(state)) {}
MvaUpdater::MvaUpdater(MvaUpdater&&) noexcept = default;
MvaUpdater& MvaUpdater::operator=(MvaUpdater&&) noexcept = default;
MvaUpdater::~MvaUpdater() = default;

DatResult<MvaUpdater> MvaUpdater::open(const std::filesystem::path& path,
                                       UpdateOptions options) try {
  if (auto refused = detail::option_error(options)) return std::unexpected(std::move(*refused));
  auto st = std::make_unique<State>(options.compress, options.level);
  st->path = path;
  if (options.ops != nullptr) st->ops = options.ops;
  MV_TRY(st->file, open_locked(path, platform::Access::ReadWrite));
  MV_TRY(const auto reader, reader_over(path, st->file, options.limits));
  st->start = st->position = reader.file_len();
  st->index_end =
      reader.header().index_offset + std::uint64_t{reader.header().entry_count} * MVA_ENTRY_SIZE;
  st->hints = options.hints || reader.has_lookup_hints();
  st->was_signed = reader.is_signed();
  st->sign = options.sign;
  st->resigning = st->sign != nullptr && st->was_signed;

  // The index is loaded whole, and checked to be what the lookups assume:
  // each namespace's records name it and ascend by file id.
  if (st->resigning) {
    MV_TRY_VOID(check_signing_again(reader, *st->sign, options.limits.trust.keys));
    MV_TRY(auto signed_index, load_signed_index(reader));
    st->current = std::move(signed_index.records);
    st->signed_hashes = std::move(signed_index.hashes);
  } else {
    MV_TRY_VOID(load_index(st->file.fd, reader, st->current));
  }
  for (const auto& span : reader.namespaces()) {
    if (span.entry_count == 0) st->declared.push_back(span.namespace_);
  }
  MV_TRY_VOID(check_index_order(st->current, reader, "updated in place"));
  // Checked now, before anything is appended, so a refusal leaves the file as it was.
  for (std::size_t i = 0; i < st->signed_hashes.size(); ++i) {
    MV_TRY(const auto h, hash_stored(st->file.fd, st->current[i], st->start));
    if (h != st->signed_hashes[i]) return std::unexpected(not_as_signed(st->current[i]));
  }
  bool all_checksummed = !st->current.empty();
  for (const auto& e : st->current) all_checksummed = all_checksummed && e.has_checksum();
  st->encoder.set_checksum(options.checksum.value_or(all_checksummed));
  return MvaUpdater(std::move(st));
} catch (const std::bad_alloc&) {
  return std::unexpected(DatError::out_of_memory("the index of an MVA archive"));
}

DatResult<void> MvaUpdater::add(std::string_view label, std::uint32_t file_id,
                                std::uint32_t type_id, std::span<const std::uint8_t> data,
                                bool pruned) {
  State& st = *state_;
  MV_TRY(const auto ns, ResourceNamespace::create(label));
  if (auto refused =
          detail::limit_error(label, file_id, data.size(), st.current.size() + st.changes.size()))
    return std::unexpected(std::move(*refused));
  MvaEntry e;
  e.namespace_ = ns.bytes();
  e.file_id = file_id;
  e.type_id = type_id;
  const auto stored = st.encoder.encode(label, file_id, data, pruned, e);
  // Until the header names the new index, readers look for an extension
  // block where the live index ends, which is where the first payload lands
  // when nothing follows the index: one that begins as the block's magic (or
  // as much of it as it holds) goes one byte later, so that a cut update
  // leaves bytes that are never taken for a block.
  const auto magic = std::span(detail::EXTENSION_MAGIC);
  if (st.position == st.index_end && !stored.empty() &&
      std::ranges::equal(stored.first(std::min(stored.size(), magic.size())),
                         magic.first(std::min(stored.size(), magic.size())))) {
    const std::array<std::uint8_t, 1> pad{0};
    MV_TRY_VOID(write_all_at(*st.ops, st.file.fd, pad, st.position));
    ++st.position;
  }
  e.offset = st.position;
  MV_TRY_VOID(write_all_at(*st.ops, st.file.fd, stored, e.offset));
  st.position += stored.size();
  st.changes[key_of(e)] = e;
  return {};
}

DatResult<bool> MvaUpdater::remove(std::string_view label, std::uint32_t file_id) {
  State& st = *state_;
  MV_TRY(const auto ns, ResourceNamespace::create(label));
  if (!contains(label, file_id)) return false;
  const Key key{ns.bytes(), file_id};
  if (st.in_current(key)) {
    st.changes[key] = std::nullopt;
  } else {
    st.changes.erase(key);  // added by this update only
  }
  return true;
}

bool MvaUpdater::contains(std::string_view label, std::uint32_t file_id) const {
  const State& st = *state_;
  auto ns = ResourceNamespace::create(label);
  if (!ns) return false;
  const Key key{ns->bytes(), file_id};
  if (auto it = st.changes.find(key); it != st.changes.end()) return it->second.has_value();
  return st.in_current(key);
}

DatResult<UpdateStats> MvaUpdater::commit() && try {
  State& st = *state_;
  UpdateStats stats;
  stats.was_signed = st.was_signed;
  if (st.changes.empty() && st.sign == nullptr) {
    stats.entries = static_cast<std::uint32_t>(st.current.size());
    return stats;
  }
  std::vector<MvaEntry> merged;
  merged.reserve(st.current.size() + st.changes.size());
  for (const auto& e : st.current) {
    if (!st.changes.contains(key_of(e))) merged.push_back(e);
  }
  for (const auto& [key, change] : st.changes) {
    const bool existed = st.in_current(key);
    if (change) {
      merged.push_back(*change);
      ++(existed ? stats.replaced : stats.added);
    } else {
      ++stats.removed;
    }
  }
  std::ranges::sort(merged, detail::index_order);
  if (merged.size() > MVA_MAX_ENTRIES) {
    return std::unexpected(DatError(
        dat_error::Other{fmt::format("an MVA archive holds at most {} entries", MVA_MAX_ENTRIES)}));
  }

  // Everything new goes after the end; only then does the header name it.
  FileOps& ops = *st.ops;
  const int fd = st.file.fd;
  // The block of hints and signature follows the new index, synced with it
  // before the header names either: a cut anywhere leaves the old archive,
  // hints and signature and all.
  const std::uint64_t appended = st.position;
  const detail::SignRequest request{
      st.sign, [&](std::size_t, const MvaEntry& e) -> DatResult<Sha256> {
        if (st.resigning && !st.changes.contains(key_of(e))) {
          const auto at = std::ranges::lower_bound(st.current, key_of(e), std::less<>{}, key_of);
          return st.signed_hashes[static_cast<std::size_t>(at - st.current.begin())];
        }
        return hash_stored(fd, e, appended);
      }};
  MV_TRY(const auto written, detail::write_metadata_and_index(
                                 merged, st.position,
                                 [&](std::span<const std::uint8_t> data, std::uint64_t offset) {
                                   return write_all_at(ops, fd, data, offset);
                                 },
                                 st.declared, st.hints, st.sign ? &request : nullptr));
  MV_TRY_VOID(ops.sync(fd));
  MV_TRY_VOID(write_all_at(ops, fd, written.header.serialize(), 0));
  MV_TRY_VOID(ops.sync(fd));
  stats.entries = written.header.entry_count;
  stats.bytes_written = written.end - st.start + MVA_HEADER_SIZE;
  return stats;
} catch (const std::bad_alloc&) {
  return std::unexpected(DatError::out_of_memory("the new index of an MVA archive"));
}

DatResult<MvaSpace> measure_space(const MvaReader& reader) {
  const auto& h = reader.header();
  std::uint64_t live = MVA_HEADER_SIZE + std::uint64_t{h.metadata_size} +
                       std::uint64_t{h.entry_count} * MVA_ENTRY_SIZE + reader.extension_size();
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    MV_TRY(const auto e, reader.entry_at(i));
    live += e.comp_size;
  }
  // Entries that share or overlap bytes (never written so) are counted once
  // per entry; the clamp keeps the figures within the file.
  live = std::min(live, reader.file_len());
  return MvaSpace{live, reader.file_len() - live};
}

DatResult<CompactStats> compact_archive(const std::filesystem::path& path, ReadOptions limits,
                                        FileOps& ops, bool hints, const SigningKey* sign) {
  return compact_archive(path, WriteOptions{.hints = hints, .sign = sign}, std::move(limits), ops);
}

DatResult<CompactStats> compact_archive(const std::filesystem::path& path,
                                        const WriteOptions& options, ReadOptions limits,
                                        FileOps& ops) {
  if (auto refused = detail::option_error(options)) return std::unexpected(std::move(*refused));
  const SigningKey* const sign = options.sign;
  // Through a symlink the archive is the file it names, as for an update: that
  // file is the one locked, so it is the one replaced, and the link stays.
  std::error_code resolving;
  auto target = path;
  if (std::filesystem::is_symlink(path, resolving))
    target = std::filesystem::canonical(path, resolving);
  if (resolving) return std::unexpected(path_error(path, IoError::from_errno(resolving.value())));
  MV_TRY(auto lock, open_locked(target, platform::Access::Read));
  limits.verify_checksums = true;
  MV_TRY(auto opened, reader_over(target, lock, limits));
  std::optional<MvaReader> held(std::move(opened));
  const MvaReader& reader = *held;
  auto file = AtomicFile::create(target, ops);
  if (!file) return std::unexpected(DatError(file.error()));
  if (auto r = file->write_at(MvaHeader{}.serialize(), 0); !r)
    return std::unexpected(DatError(ReadError(r.error())));
  std::vector<MvaEntry> entries;
  entries.reserve(reader.header().entry_count);
  std::vector<Sha256> hashes;
  std::uint64_t position = MVA_HEADER_SIZE;
  // Each entry's stored bytes, copied; when signed again, they must be the
  // ones the old signature names.
  const auto copy = [&](MvaEntry e, const std::uint8_t* signed_hash) -> DatResult<void> {
    MV_TRY(const auto stored, reader.read_stored(e));
    if (sign != nullptr) {
      const Sha256 h = sha256(stored);
      if (signed_hash != nullptr && std::memcmp(h.data(), signed_hash, SHA256_SIZE) != 0)
        return std::unexpected(not_as_signed(e));
      hashes.push_back(h);
    }
    MV_TRY_VOID(file->write_at(stored, position));
    e.offset = position;
    position += stored.size();
    entries.push_back(e);
    return {};
  };
  if (sign != nullptr && reader.is_signed()) {
    MV_TRY_VOID(check_signing_again(reader, *sign, limits.trust.keys));
    MV_TRY_VOID(reader.walk_signed_windows(
        [&](std::uint32_t, std::span<const std::uint8_t> records,
            std::span<const std::uint8_t> signed_hashes) -> DatResult<void> {
          for (std::size_t k = 0; k < records.size() / MVA_ENTRY_SIZE; ++k) {
            MV_TRY_VOID(
                copy(MvaEntry::parse(records.subspan(k * MVA_ENTRY_SIZE).first<MVA_ENTRY_SIZE>()),
                     signed_hashes.data() + k * SHA256_SIZE));
          }
          return {};
        }));
  } else {
    for (std::uint32_t i = 0; i < reader.header().entry_count; ++i) {
      MV_TRY(auto e, reader.entry_at(i));
      MV_TRY_VOID(copy(e, nullptr));
    }
  }
  MV_TRY_VOID(check_index_order(entries, reader, "compacted"));
  std::vector<ResourceNamespace> declared;
  for (const auto& span : reader.namespaces()) {
    if (span.entry_count == 0) declared.push_back(span.namespace_);
  }
  // The entries are copied in index order, so their hashes are in it too.
  const detail::SignRequest request{
      sign, [&](std::size_t i, const MvaEntry&) -> DatResult<Sha256> { return hashes[i]; }};
  MV_TRY(const auto written, detail::write_metadata_and_index(
                                 entries, position,
                                 [&](std::span<const std::uint8_t> data, std::uint64_t offset) {
                                   return file->write_at(data, offset);
                                 },
                                 declared, options.hints || reader.has_lookup_hints(),
                                 sign ? &request : nullptr, detail::finish_archive));
  const CompactStats stats{written.header.entry_count, reader.file_len(), written.end,
                           reader.is_signed()};
  // Where a rename cannot replace an open file, our own handles are let go
  // first; an updater that opens the archive meanwhile still fails the rename.
  const auto release = [&] {
    held.reset();
    lock = LockedFd();
  };
  if (auto r = std::move(*file).commit(true, release); !r)
    return std::unexpected(DatError(r.error()));
  return stats;
}

}  // namespace marrowvale::dat
