// One archive: opening it, what its header and index say, reading payloads
// and checking them all.

#include <fmt/format.h>

#include "handles.hpp"
#include "marrowvale/content/mount.hpp"
#include "marrowvale/dat/positional_source.hpp"
#if MARROWVALE_C_HTTP
#include "marrowvale/http/http_source.hpp"
#endif

namespace marrowvale::capi {

namespace {

// Positional reads through a source that several readers share: the
// archive's own reader and the one that checks every checksum.
class SharedSource final : public dat::FileExtPolyfill {
 public:
  // Holds shared ownership of the source, so the archive's reader and any checking reader built
  // later over the same source all read from one object.
  explicit SharedSource(std::shared_ptr<const dat::FileExtPolyfill> source)
      : source_(std::move(source)) {}
  // Every override forwards unchanged, so lengths, reads, prefetch requests and views through any
  // wrapper reach the one underlying source.
  std::expected<std::uint64_t, dat::IoError> len_compat() const override {
    return source_->len_compat();
  }
  std::expected<void, dat::IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                         std::uint64_t offset) const override {
    return source_->read_exact_at_compat(buffer, offset);
  }
  // The exact and combined fetches a remote source makes for a hinted lookup.
  std::expected<void, dat::IoError> read_exact_range_at(std::span<std::uint8_t> buffer,
                                                        std::uint64_t offset,
                                                        bool keep) const override {
    return source_->read_exact_range_at(buffer, offset, keep);
  }
  void prefetch(std::span<const Range> ranges) const override { source_->prefetch(ranges); }
  const std::uint8_t* view_at(std::uint64_t offset, std::uint64_t len) const override {
    return source_->view_at(offset, len);
  }

 private:
  // The reader takes its source by unique_ptr, so each reader gets its own wrapper while this
  // pointer keeps the shared source alive for as long as any wrapper or the archive handle holds
  // it.
  std::shared_ptr<const dat::FileExtPolyfill> source_;
};

// Builds a reader over a fresh wrapper of the shared source, turning the reader's error into the C
// API's failure. It is called once at open, and again by verify_archive when checksums were off.
Outcome<dat::MvaReader> reader_over(const std::shared_ptr<const dat::FileExtPolyfill>& source,
                                    const dat::ReadOptions& limits) {
  auto reader = dat::MvaReader::from_source(std::make_unique<SharedSource>(source), limits);
  if (!reader) return std::unexpected(failure(reader.error()));
  return std::move(*reader);
}

// Opens the archive on `source` and gives the handle to the caller; `name`
// says where record reads looked.
Outcome<> open_on(std::unique_ptr<dat::FileExtPolyfill> source, const mv_options& options,
                  std::string_view name, mv_archive** out) {
  // The handle stays in a unique_ptr until every step has succeeded, so an early return from
  // MV_TRY frees the half-built handle and `*out` is left untouched.
  auto a = std::make_unique<mv_archive>();
  // The source moves into the handle before the reader is built, so the reader and any later
  // checking reader share it through a->source.
  a->source = std::move(source);
  MV_TRY(auto reader, reader_over(a->source, options.limits));
  a->reader = std::make_shared<const dat::MvaReader>(std::move(reader));
  a->read_options = content::AssetReadOptions::for_archive(*a->reader, name);
  // One label is copied per namespace span in the reader's order, so labels[i] matches
  // namespaces()[i]; mv_archive_namespace indexes both with the same number.
  a->labels.reserve(a->reader->namespaces().size());
  for (const auto& span : a->reader->namespaces()) a->labels.emplace_back(span.namespace_.as_str());
  *out = a.release();
  return {};
}

// The entry of a key, or the reader's error.
Outcome<dat::MvaEntry> entry_of(const Call& call, const mv_archive& a, const char* ns,
                                std::size_t ns_len, std::uint32_t file_id) {
  // The namespace text is checked by call.label, with "ns" as the argument name in its error
  // message.
  MV_TRY(const std::string_view label, call.label(ns, ns_len, "ns"));
  // A missing key comes back as the reader's error rather than as an empty entry;
  // mv_archive_contains passes this whole result to set_found.
  auto entry = a.reader->find_entry_in_namespace(label, file_id);
  if (!entry) return std::unexpected(failure(entry.error()));
  return *entry;
}

// Same label check as entry_of, but reads the payload bytes. All three read entry points use it,
// so they fail the same way for the same key.
Outcome<dat::Bytes> payload_of(const Call& call, const mv_archive& a, const char* ns,
                               std::size_t ns_len, std::uint32_t file_id) {
  MV_TRY(const std::string_view label, call.label(ns, ns_len, "ns"));
  auto bytes = a.reader->get_file_in_namespace(label, file_id);
  if (!bytes) return std::unexpected(failure(bytes.error()));
  return std::move(*bytes);
}

// Every entry read back, checksums and (in a signed archive) entry hashes
// checked, and the signature against the options' keys.
Outcome<mv_verify_summary> verify_archive(const mv_archive& a, mv_bad_entry_fn on_bad, void* user) {
  // Whatever the archive was opened with, every stored checksum is checked:
  // a second reader over the same source does that.
  std::shared_ptr<const dat::MvaReader> reader = a.reader;
  // A second reader is built only when the open options turned checksums off; it copies every
  // other limit, trust keys included, and flips just verify_checksums. Otherwise the archive's own
  // reader is reused.
  if (!reader->limits().verify_checksums) {
    dat::ReadOptions limits = reader->limits();
    limits.verify_checksums = true;
    MV_TRY(auto checking, reader_over(a.source, limits));
    reader = std::make_shared<const dat::MvaReader>(std::move(checking));
  }
  // The fault's namespace is copied into a std::string so the callback gets a NUL-terminated
  // pointer plus its length; that pointer lasts only for the duration of the call. A fault without
  // a file id is reported as id 0.
  const dat::VerifyTally tally = dat::verify_entries(*reader, [&](const dat::EntryFault& f) {
    if (on_bad == nullptr) return;
    const std::string label(f.namespace_);
    on_bad(user, label.c_str(), label.size(), f.index, f.file_id.value_or(0), f.what.c_str(),
           f.what.size());
  });
  mv_verify_summary out{};
  // entries comes from the header's entry count, not from the tally, so it counts entries whether
  // or not they were readable.
  out.entries = reader->header().entry_count;
  out.bad = tally.bad;
  out.payload_bytes = tally.bytes;
  out.checksummed = tally.checksummed;
  out.hashed = tally.hashed;
  // A signed archive with no trust keys is reported as unchecked without calling check_signature.
  // An unsigned archive skips both branches and keeps the value that `out{}` gave the signature
  // field.
  if (reader->is_signed() && reader->limits().trust.keys.empty()) {
    out.signature = MV_SIGNATURE_UNCHECKED;
  } else if (reader->is_signed()) {
    // A failed signature check ends the whole verify with that error and drops the tally, though
    // the bad-entry callback has already run for every fault.
    auto check = reader->check_signature(reader->limits().trust.keys);
    if (!check) return std::unexpected(failure(check.error()));
    using State = dat::SignatureCheck::State;
    switch (check->state) {
      case State::unsigned_:
        out.signature = MV_SIGNATURE_NONE;
        break;
      case State::untrusted:
        out.signature = MV_SIGNATURE_UNCHECKED;
        break;
      case State::invalid:
        out.signature = MV_SIGNATURE_INVALID;
        break;
      case State::trusted:
        out.signature = MV_SIGNATURE_TRUSTED;
        break;
    }
  }
  return out;
}

}  // namespace

}  // namespace marrowvale::capi

using namespace marrowvale;
using namespace marrowvale::capi;

extern "C" {

mv_status mv_archive_open(const char* path, size_t path_len, const mv_options* options,
                          mv_archive** out, mv_error** err) {
  // Call carries the C function's name for error messages; the lambda's Outcome goes to guard
  // together with `err` to produce the returned status.
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    // The out pointer is checked before any file is opened, so a bad argument leaves nothing open.
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    MV_TRY(const auto file, call.path(path, path_len, "path"));
    // memory_mapped picks a mapped source over plain positional file reads.
    auto source = o.memory_mapped ? dat::open_mapped_source(file) : dat::open_file_source(file);
    if (!source)
      return std::unexpected(
          failure(dat::DatError(dat::dat_error::PathError{file, source.error()})));
    // The caller's raw path text, not the converted path, becomes the name recorded in the read
    // options.
    return open_on(std::move(*source), o, std::string_view(path, path_len), result);
  });
}

mv_status mv_archive_open_memory(const void* bytes, size_t size, const mv_options* options,
                                 mv_archive** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    MV_TRY(const auto data, call.bytes(bytes, size, "bytes"));
    // The caller's bytes are copied into a dat::Bytes that the source owns, so the caller's buffer
    // is not referenced after this call; the read options are named "(memory)".
    return open_on(dat::memory_source(dat::Bytes(data.begin(), data.end())), o, "(memory)", result);
  });
}

mv_status mv_archive_open_url(const char* url, size_t url_len, const mv_options* options,
                              mv_archive** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    // The URL goes through the same check as a path, only for validity; the checked value is
    // dropped and the raw text is used below.
    if (auto checked = call.path(url, url_len, "url"); !checked)
      return std::unexpected(std::move(checked).error());
    const std::string_view text(url, url_len);
#if MARROWVALE_C_HTTP
    // The std::string copy gives the HTTP source its own text, since the caller's bytes need not
    // be NUL-terminated.
    auto source = http::open_http_source(std::string(text));
    // The source's errors name the URL already.
    if (!source) return std::unexpected(failure(dat::DatError(std::move(source).error())));
    return open_on(std::move(*source), o, text, result);
#else
    (void)o;
    (void)result;
    // The out and options arguments are still checked first, so argument errors are reported ahead
    // of MV_E_UNSUPPORTED.
    return call.fail(MV_E_UNSUPPORTED,
                     fmt::format("cannot open {}: this library was built without HTTP", text));
#endif
  });
}

void mv_archive_free(mv_archive* archive) {
  destroy(archive);
}

mv_status mv_archive_info(const mv_archive* archive, uint32_t* version, uint32_t* entry_count,
                          uint64_t* file_length, uint64_t* index_offset, uint32_t* metadata_size,
                          mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // Each output pointer is optional and is skipped when null. file_length comes from the
    // reader's view of the source, while the rest come from the header.
    const dat::MvaHeader& h = a->reader->header();
    if (version != nullptr) *version = h.version;
    if (entry_count != nullptr) *entry_count = h.entry_count;
    if (file_length != nullptr) *file_length = a->reader->file_len();
    if (index_offset != nullptr) *index_offset = h.index_offset;
    if (metadata_size != nullptr) *metadata_size = h.metadata_size;
    return {};
  });
}

mv_status mv_archive_namespace_count(const mv_archive* archive, size_t* count, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // Unlike the outputs of mv_archive_info, count is required.
    MV_TRY(size_t* const n, call.out(count, "count"));
    *n = a->labels.size();
    return {};
  });
}

mv_status mv_archive_namespace(const mv_archive* archive, size_t index, const char** label,
                               size_t* label_len, uint32_t* first_entry, uint32_t* entry_count,
                               mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // Bounds are checked against labels, which holds one label per namespace. With 3 namespaces,
    // index 3 fails as "namespace 3 of an archive of 3".
    if (index >= a->labels.size()) {
      return call.invalid(fmt::format("namespace {} of an archive of {}", index, a->labels.size()));
    }
    const auto& span = a->reader->namespaces()[index];
    // The text comes from the label copy made at open, while the entry range is read from the
    // reader's span at the same index.
    set_text(a->labels[index], label, label_len);
    if (first_entry != nullptr) *first_entry = span.start_index;
    if (entry_count != nullptr) *entry_count = span.entry_count;
    return {};
  });
}

mv_status mv_archive_stat(const mv_archive* archive, const char* ns, size_t ns_len,
                          uint32_t file_id, uint32_t* type_id, uint64_t* size,
                          uint64_t* stored_size, uint32_t* flags, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // A lookup failure, including a missing key, is returned as the error before any output is
    // written.
    MV_TRY(const dat::MvaEntry e, entry_of(call, *a, ns, ns_len, file_id));
    set_entry(e, type_id, size, stored_size, flags);
    return {};
  });
}

mv_status mv_archive_contains(const mv_archive* archive, const char* ns, size_t ns_len,
                              uint32_t file_id, int* found, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    MV_TRY(int* const result, call.out(found, "found"));
    return set_found(entry_of(call, *a, ns, ns_len, file_id), result);
  });
}

mv_status mv_archive_read(const mv_archive* archive, const char* ns, size_t ns_len,
                          uint32_t file_id, void* buffer, size_t capacity, size_t* len,
                          mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // The payload fetch is passed as a callable, and read_into decides when to run it against the
    // caller's buffer and capacity.
    return read_into(
        call, [&] { return payload_of(call, *a, ns, ns_len, file_id); }, buffer, capacity, len);
  });
}

mv_status mv_archive_read_alloc(const mv_archive* archive, const char* ns, size_t ns_len,
                                uint32_t file_id, void** out, size_t* len, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    return read_alloc(
        call, [&] { return payload_of(call, *a, ns, ns_len, file_id); }, out, len);
  });
}

mv_status mv_archive_read_many(const mv_archive* archive, size_t count, const char* const* ns,
                               const size_t* ns_lens, const uint32_t* file_ids, void** outs,
                               size_t* lens, mv_status* statuses, mv_error** errors,
                               mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // Each key in the batch is fetched through the same payload_of path as a single read, with its
    // namespace text checked the same way.
    return read_many(call, count, ns, ns_lens, file_ids, outs, lens, statuses, errors,
                     [&](const char* label, std::size_t label_len, std::uint32_t file_id) {
                       return payload_of(call, *a, label, label_len, file_id);
                     });
  });
}

mv_status mv_archive_verify(const mv_archive* archive, mv_bad_entry_fn on_bad, void* user,
                            uint64_t* checked, uint64_t* bad, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    // checked reports the header's entry count, and bad reports the tally's count of faulty
    // entries.
    MV_TRY(const auto found, verify_archive(*a, on_bad, user));
    if (checked != nullptr) *checked = found.entries;
    if (bad != nullptr) *bad = found.bad;
    return {};
  });
}

mv_status mv_archive_verify_summary(const mv_archive* archive, mv_bad_entry_fn on_bad, void* user,
                                    mv_verify_summary* summary, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    MV_TRY(mv_verify_summary* const out, call.out(summary, "summary"));
    // MV_TRY assigns the finished summary straight into the caller's struct, which was checked as
    // non-null just above.
    MV_TRY(*out, verify_archive(*a, on_bad, user));
    return {};
  });
}

mv_status mv_archive_iter_open(const mv_archive* archive, const char* from_ns, size_t from_ns_len,
                               uint32_t from_id, mv_iter** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_archive* const a, call.handle(archive, "archive"));
    MV_TRY(auto* const result, call.out(out, "out"));
    auto it = std::make_unique<mv_iter>();
    // The iterator shares ownership of the reader rather than borrowing it from the handle.
    it->reader = a->reader;
    // Only a null namespace with zero length starts from the first entry; a null pointer with a
    // nonzero length goes through label checking instead.
    if (from_ns == nullptr && from_ns_len == 0) {
      it->walk = a->reader->enumerate();
    } else {
      MV_TRY(const std::string_view from_label, call.label(from_ns, from_ns_len, "from_ns"));
      // The label must also form a valid ResourceNamespace; the walk then starts at the pair of
      // that namespace and from_id.
      auto ns = dat::ResourceNamespace::create(from_label);
      if (!ns) return std::unexpected(failure(ns.error()));
      it->walk = a->reader->enumerate_from({*ns, from_id});
    }
    *result = it.release();
    return {};
  });
}

}  // extern "C"
