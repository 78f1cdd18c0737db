// Writing archives: in memory then all at once, as a stream, or in place.

#include <fmt/format.h>

#include "handles.hpp"

using namespace marrowvale;
using namespace marrowvale::capi;

namespace {

// A payload and its key as the writers take them.
struct Payload {
  // Both members borrow the caller's memory and copy nothing, so a Payload is only good during the
  // call that made it.
  std::string_view label;
  std::span<const std::uint8_t> data;
};

Outcome<Payload> payload_of(const Call& call, const char* ns, std::size_t ns_len, const void* data,
                            std::size_t size) {
  MV_TRY(const std::string_view label, call.label(ns, ns_len, "ns"));
  MV_TRY(const auto bytes, call.bytes(data, size, "data"));
  // The size is checked against the payload limit only after ns and data have passed their own
  // checks.
  MV_TRY_VOID(payload_fits(call, size));
  return Payload{label, bytes};
}

// What a live writer handle still holds: nothing once it is spent.
template <class H, class T>
Outcome<T*> unspent(const Call& call, H* handle, const char* name, std::optional<T> H::*held,
                    const char* spent) {
  // The handle is checked for NULL first. Then the member pointer `held` picks which optional on
  // it to test.
  MV_TRY(H* const h, call.handle(handle, name));
  // An empty optional means the handle is spent. For example, an updater gives "the updater has
  // committed already".
  if (!(h->*held)) return call.invalid(fmt::format("the {} {} already", name, spent));
  return &*(h->*held);
}

Outcome<> done(dat::DatResult<void> result) {
  if (!result) return std::unexpected(failure(result.error()));
  return {};
}

}  // namespace

extern "C" {

// Builds an in-memory writer from the write options. The sign and overwrite settings are stored on
// the handle for later use.
mv_status mv_writer_create(const mv_options* options, mv_writer** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    auto w = std::make_unique<mv_writer>();
    w->writer.emplace(o.write);
    w->sign = o.sign;
    w->overwrite = o.overwrite;
    *result = w.release();
    return {};
  });
}

mv_status mv_writer_add(mv_writer* writer, const char* ns, size_t ns_len, uint32_t file_id,
                        uint32_t type_id, const void* data, size_t size, int pruned,
                        mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaWriter* const held,
           unspent(call, writer, "writer", &mv_writer::writer, "has written its archive"));
    MV_TRY(const Payload p, payload_of(call, ns, ns_len, data, size));
    // The payload is copied into Bytes because this writer keeps every payload until
    // mv_writer_write. A nonzero pruned counts as true.
    return done(held->insert(p.label, file_id, type_id, dat::Bytes(p.data.begin(), p.data.end()),
                             pruned != 0));
  });
}

mv_status mv_writer_write(mv_writer* writer, const char* path, size_t path_len, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaWriter* const held,
           unspent(call, writer, "writer", &mv_writer::writer, "has written its archive"));
    MV_TRY(const auto target, call.path(path, path_len, "path"));
    // The writer is moved out and its optional reset before writing, so the handle is spent even
    // if the write fails. A second call gets the "already" error.
    dat::MvaWriter taken = std::move(*held);
    writer->writer.reset();
    // overwrite is the value stored from the options when the handle was created.
    return done(std::move(taken).write_replacing(target, {.overwrite = writer->overwrite}));
  });
}

void mv_writer_free(mv_writer* writer) {
  destroy(writer);
}

mv_status mv_stream_writer_create(const char* path, size_t path_len, const mv_options* options,
                                  mv_stream_writer** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    MV_TRY(const auto target, call.path(path, path_len, "path"));
    // The target is opened at creation, so adds go to the file as they come and are not gathered
    // in memory.
    auto w = dat::MvaStreamWriter::create_replacing(target, o.write, {.overwrite = o.overwrite});
    if (!w) return std::unexpected(failure(w.error()));
    *result = release_new<mv_stream_writer>(std::move(*w), o.sign);
    return {};
  });
}

mv_status mv_stream_writer_add(mv_stream_writer* writer, const char* ns, size_t ns_len,
                               uint32_t file_id, uint32_t type_id, const void* data, size_t size,
                               int pruned, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaStreamWriter* const held,
           unspent(call, writer, "writer", &mv_stream_writer::writer, "is finished"));
    MV_TRY(const Payload p, payload_of(call, ns, ns_len, data, size));
    // The data span is passed straight on. A nonzero pruned chooses add_pruned.
    return done(pruned != 0 ? held->add_pruned(p.label, file_id, type_id, p.data)
                            : held->add(p.label, file_id, type_id, p.data));
  });
}

mv_status mv_stream_writer_set_u64(mv_stream_writer* writer, int option, uint64_t value,
                                   mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaStreamWriter* const held,
           unspent(call, writer, "writer", &mv_stream_writer::writer, "is finished"));
    // Only compression and checksums can be switched. Any other option number fails before the
    // value is looked at.
    if (option != MV_OPT_COMPRESS && option != MV_OPT_CHECKSUM)
      return call.invalid(fmt::format("option {} is not one a stream writer changes", option));
    // switch_value turns the raw value into on or off, or fails the call.
    MV_TRY(const bool on, switch_value(call, value));
    if (option == MV_OPT_COMPRESS)
      held->set_compress(on);
    else
      held->set_checksum(on);
    return {};
  });
}

mv_status mv_stream_writer_finish(mv_stream_writer* writer, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaStreamWriter* const held,
           unspent(call, writer, "writer", &mv_stream_writer::writer, "is finished"));
    // As with the in-memory writer, the handle is spent before finish runs, so a failed finish
    // cannot be retried on it.
    dat::MvaStreamWriter taken = std::move(*held);
    writer->writer.reset();
    return done(std::move(taken).finish());
  });
}

void mv_stream_writer_free(mv_stream_writer* writer) {
  destroy(writer);
}

mv_status mv_updater_open(const char* path, size_t path_len, const mv_options* options,
                          mv_updater** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    MV_TRY(const auto target, call.path(path, path_len, "path"));
    // Opens an existing archive for change in place, with the write options and limits from the
    // caller.
    auto u = dat::MvaUpdater::open(target, dat::UpdateOptions{o.write, o.limits, nullptr});
    if (!u) return std::unexpected(failure(u.error()));
    *result = release_new<mv_updater>(std::move(*u), o.sign);
    return {};
  });
}

mv_status mv_updater_add(mv_updater* updater, const char* ns, size_t ns_len, uint32_t file_id,
                         uint32_t type_id, const void* data, size_t size, int pruned,
                         mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaUpdater* const held,
           unspent(call, updater, "updater", &mv_updater::updater, "has committed"));
    MV_TRY(const Payload p, payload_of(call, ns, ns_len, data, size));
    // Unlike the stream writer, the updater takes pruned as a flag on one add call.
    return done(held->add(p.label, file_id, type_id, p.data, pruned != 0));
  });
}

mv_status mv_updater_remove(mv_updater* updater, const char* ns, size_t ns_len, uint32_t file_id,
                            int* removed, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaUpdater* const held,
           unspent(call, updater, "updater", &mv_updater::updater, "has committed"));
    MV_TRY(const std::string_view label, call.label(ns, ns_len, "ns"));
    // On success, r tells whether the key was present. removed is set to 1 or 0 only when it is
    // non-NULL.
    auto r = held->remove(label, file_id);
    if (!r) return std::unexpected(failure(r.error()));
    if (removed != nullptr) *removed = *r ? 1 : 0;
    return {};
  });
}

mv_status mv_updater_commit(mv_updater* updater, uint32_t* added, uint32_t* replaced,
                            uint32_t* removed, uint32_t* entries, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(dat::MvaUpdater* const held,
           unspent(call, updater, "updater", &mv_updater::updater, "has committed"));
    // The handle is spent before commit runs, so even a failed commit leaves it unusable.
    dat::MvaUpdater taken = std::move(*held);
    updater->updater.reset();
    auto stats = std::move(taken).commit();
    if (!stats) return std::unexpected(failure(stats.error()));
    // Each count is written only to the pointers that are non-NULL, and only after a successful
    // commit.
    if (added != nullptr) *added = stats->added;
    if (replaced != nullptr) *replaced = stats->replaced;
    if (removed != nullptr) *removed = stats->removed;
    if (entries != nullptr) *entries = stats->entries;
    return {};
  });
}

void mv_updater_free(mv_updater* updater) {
  destroy(updater);
}

}  // extern "C"
