// Repositories: archives stacked as layers, read by the precedence rule.

#include <fmt/format.h>

#include "handles.hpp"
#include "marrowvale/content/mount.hpp"
#if MARROWVALE_C_HTTP
#include "marrowvale/http/http_source.hpp"
#endif

// The resolver is built from the member `repo` after the move, not from the moved-from argument
// `r`.
mv_repo::mv_repo(marrowvale::content::ContentRepository r)
    : repo(std::move(r)), resolver(repo.resources()) {
  // One display path per mount, in mount order, so index i here is layer i of the repository and
  // matches the winner index of a merged entry.
  for (const auto& m : repo.mounts()) layers.push_back(marrowvale::dat::display_path(m.path));
  // Built in the same order as repo.skipped(), so mv_repo_skipped can pair index i here with the
  // i-th reason there.
  for (const auto& s : repo.skipped()) skipped.push_back(marrowvale::dat::display_path(s.path));
}

using namespace marrowvale;
using namespace marrowvale::capi;

namespace {

content::MountOptions mount_options(const mv_options& o) {
  // Only memory mapping and limits carry over from the C options into mounting.
  content::MountOptions mount{.memory_mapped = o.memory_mapped, .limits = o.limits};
#if MARROWVALE_C_HTTP
  // With HTTP built in, URL sources are opened through this opener. Without it,
  // mv_repo_open_sources rejects URLs up front.
  mount.open_url = http::url_opener();
#endif
  return mount;
}

// On success the new handle owns the repository. On failure *out is not written.
Outcome<> give_repo(content::Result<content::ContentRepository> repo, mv_repo** out) {
  if (!repo) return std::unexpected(failure(repo.error()));
  *out = release_new<mv_repo>(std::move(*repo));
  return {};
}

Outcome<dat::ResourceKey> key_of(const Call& call, const char* ns, std::size_t ns_len,
                                 std::uint32_t file_id) {
  // call.label checks the pointer and length first. Namespace rules are then checked by
  // ResourceNamespace::create.
  MV_TRY(const std::string_view label, call.label(ns, ns_len, "ns"));
  // Checked here as the archive reads check it: a bad label is no missing key.
  if (auto valid = dat::ResourceNamespace::create(label); !valid)
    return std::unexpected(failure(valid.error()));
  return dat::ResourceKey{std::string(label), file_id};
}

Outcome<dat::Bytes> payload_of(const Call& call, const mv_repo& r, const char* ns,
                               std::size_t ns_len, std::uint32_t file_id) {
  MV_TRY(const dat::ResourceKey key, key_of(call, ns, ns_len, file_id));
  // The read goes through the repository, so the layer that wins the key supplies the bytes.
  auto bytes = r.repo.read(key);
  if (!bytes) return std::unexpected(failure(bytes.error()));
  return std::move(*bytes);
}

// The entry of the layer that wins a key, found as a read finds it; a missing
// key fails as a read of it does.
Outcome<dat::MvaEntry> entry_of(const Call& call, const mv_repo& r, const char* ns,
                                std::size_t ns_len, std::uint32_t file_id) {
  MV_TRY(const dat::ResourceKey key, key_of(call, ns, ns_len, file_id));
  // find names the winning layer, or gives an empty optional when no layer holds the key.
  auto winner = r.repo.find(key);
  if (!winner) return std::unexpected(failure(winner.error()));
  // A key no layer holds fails as not_found for that file id, the same way a read of it does.
  if (!*winner) return std::unexpected(failure(content::Error(dat::DatError::not_found(file_id))));
  // The winner's index picks its mount, and the entry is looked up again in that layer's reader to
  // get its stored fields.
  const auto& layer = *r.repo.mounts()[(*winner)->index].reader;
  auto entry = layer.find_entry_in_namespace(key.namespace_, file_id);
  if (!entry) return std::unexpected(failure(entry.error()));
  return *entry;
}

// The entry at `index` of a list of `count`.
Outcome<> check_index(const Call& call, std::size_t index, std::size_t count, const char* what) {
  // For example, index 3 with 3 layers fails as "layer 3 of 3".
  if (index < count) return {};
  return call.invalid(fmt::format("{} {} of {}", what, index, count));
}

}  // namespace

extern "C" {

mv_status mv_repo_open_dir(const char* path, size_t path_len, const mv_options* options,
                           mv_repo** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    // The checks run in order: out, then options, then path. The first one that fails is the one
    // reported.
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    MV_TRY(const auto dir, call.path(path, path_len, "path"));
    // Each archive found under the directory becomes a layer. Those that cannot be mounted are
    // listed by mv_repo_skipped.
    return give_repo(content::ContentRepository::from_mva_dir(dir, mount_options(o)), result);
  });
}

mv_status mv_repo_open_sources(size_t count, const char* const* sources, const size_t* lens,
                               const mv_options* options, mv_repo** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(auto* const result, call.out(out, "out"));
    MV_TRY(const auto o, options_of(call, options));
    // With count 0, both arrays may be NULL.
    if (count > 0 && (sources == nullptr || lens == nullptr))
      return call.invalid("sources or lens is NULL");
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Each source is checked under its own name, so an error points at the bad entry, for
      // example "sources[2]".
      const std::string name = fmt::format("sources[{}]", i);
      if (auto checked = call.path(sources[i], lens[i], name.c_str()); !checked)
        return std::unexpected(std::move(checked).error());
      // The name is built from the pointer and its length, so the source text need not end in NUL.
      names.emplace_back(sources[i], lens[i]);
#if !MARROWVALE_C_HTTP
      // Without HTTP, a URL fails as MV_E_UNSUPPORTED while the list is being checked, before any
      // source is opened.
      if (content::is_url(names.back())) {
        return call.fail(MV_E_UNSUPPORTED, fmt::format("cannot open {}: this library was built "
                                                       "without HTTP",
                                                       names.back()));
      }
#endif
    }
    // The sources are passed on in the order the caller gave them.
    return give_repo(content::ContentRepository::from_sources(names, mount_options(o)), result);
  });
}

void mv_repo_free(mv_repo* repo) {
  destroy(repo);
}

mv_status mv_repo_layer_count(const mv_repo* repo, size_t* count, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    MV_TRY(size_t* const n, call.out(count, "count"));
    *n = r->layers.size();
    return {};
  });
}

mv_status mv_repo_layer(const mv_repo* repo, size_t index, const char** path, size_t* path_len,
                        mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    MV_TRY(auto* const text, call.out(path, "path"));
    // The index is checked before it is used as a subscript into layers.
    MV_TRY_VOID(check_index(call, index, r->layers.size(), "layer"));
    set_text(r->layers[index], text, path_len);
    return {};
  });
}

mv_status mv_repo_skipped_count(const mv_repo* repo, size_t* count, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    MV_TRY(size_t* const n, call.out(count, "count"));
    *n = r->skipped.size();
    return {};
  });
}

mv_status mv_repo_skipped(const mv_repo* repo, size_t index, const char** path, size_t* path_len,
                          const char** reason, size_t* reason_len, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    // Only the index is checked here. path and reason are filled through set_text.
    MV_TRY_VOID(check_index(call, index, r->skipped.size(), "skipped archive"));
    set_text(r->skipped[index], path, path_len);
    // The reason is read straight from the repository, at the same index as the display path it
    // goes with.
    set_text(r->repo.skipped()[index].reason, reason, reason_len);
    return {};
  });
}

mv_status mv_repo_read(const mv_repo* repo, const char* ns, size_t ns_len, uint32_t file_id,
                       void* buffer, size_t capacity, size_t* len, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    // read_into fills the caller's buffer of `capacity` bytes from the payload of the winning
    // layer, and len reports the length.
    return read_into(
        call, [&] { return payload_of(call, *r, ns, ns_len, file_id); }, buffer, capacity, len);
  });
}

mv_status mv_repo_read_alloc(const mv_repo* repo, const char* ns, size_t ns_len, uint32_t file_id,
                             void** out, size_t* len, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    // Same lookup as mv_repo_read, but read_alloc hands the payload out through *out.
    return read_alloc(
        call, [&] { return payload_of(call, *r, ns, ns_len, file_id); }, out, len);
  });
}

mv_status mv_repo_stat(const mv_repo* repo, const char* ns, size_t ns_len, uint32_t file_id,
                       uint32_t* type_id, uint64_t* size, uint64_t* stored_size, uint32_t* flags,
                       mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    // Reports the fields of the winning layer's entry. A key no layer holds fails as not_found.
    MV_TRY(const dat::MvaEntry e, entry_of(call, *r, ns, ns_len, file_id));
    set_entry(e, type_id, size, stored_size, flags);
    return {};
  });
}

mv_status mv_repo_contains(const mv_repo* repo, const char* ns, size_t ns_len, uint32_t file_id,
                           int* found, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    MV_TRY(int* const result, call.out(found, "found"));
    // set_found turns the outcome of the winner lookup into the found flag.
    return set_found(entry_of(call, *r, ns, ns_len, file_id), result);
  });
}

mv_status mv_repo_read_many(const mv_repo* repo, size_t count, const char* const* ns,
                            const size_t* ns_lens, const uint32_t* file_ids, void** outs,
                            size_t* lens, mv_status* statuses, mv_error** errors, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    // Each key is read through payload_of, as in a single read. read_many fills that key's slot in
    // outs, lens, statuses and errors.
    return read_many(call, count, ns, ns_lens, file_ids, outs, lens, statuses, errors,
                     [&](const char* label, std::size_t label_len, std::uint32_t file_id) {
                       return payload_of(call, *r, label, label_len, file_id);
                     });
  });
}

mv_status mv_repo_view_open(const mv_repo* repo, const char* from_ns, size_t from_ns_len,
                            uint32_t from_id, mv_iter** out, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_repo* const r, call.handle(repo, "repo"));
    MV_TRY(auto* const result, call.out(out, "out"));
    std::optional<std::string_view> from_label;
    // A non-NULL ns or a nonzero length means a start key was given. NULL with length 0 walks the
    // merged view from its beginning.
    if (from_ns != nullptr || from_ns_len != 0) {
      MV_TRY(from_label, call.label(from_ns, from_ns_len, "from_ns"));
    }
    auto view = !from_label ? r->resolver.merged_view()
                            : r->resolver.merged_view({std::string(*from_label), from_id});
    if (!view) return std::unexpected(failure(view.error()));
    // The iterator gets a view and no archive walk, so mv_iter_next takes its view branch.
    auto it = std::make_unique<mv_iter>();
    it->view = std::move(*view);
    *result = it.release();
    return {};
  });
}

}  // extern "C"
