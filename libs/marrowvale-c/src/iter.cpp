// Walks over entries: an archive's index, or a repository's merged view.

#include <fmt/format.h>

#include "handles.hpp"

using namespace marrowvale;
using namespace marrowvale::capi;

namespace {

// The entry a walk stands on, or the failure of asking for it.
Outcome<const dat::MergedEntry*> current_of(const Call& call, const mv_iter& it) {
  // The iterator holds no entry both before the first step and after the end; `started` tells the
  // two apart, so the message says which one applies.
  if (!it.current) {
    return call.invalid(it.started ? "the walk is over" : "call mv_iter_next() first");
  }
  // Points into the iterator's own optional, so the pointer is only good until mv_iter_next resets
  // or replaces it.
  return &*it.current;
}

// Each out-pointer is optional: a NULL one is skipped, so a caller asks only for the fields it
// needs.
void set_fields(const dat::ResourceEntry& e, uint32_t* type_id, uint64_t* size,
                uint64_t* stored_size, uint32_t* flags) {
  if (type_id != nullptr) *type_id = e.type_id;
  if (size != nullptr) *size = e.metadata.size;
  if (stored_size != nullptr) *stored_size = e.stored_size;
  if (flags != nullptr) *flags = e.flags;
}

}  // namespace

extern "C" {

// Moves the walk one entry forward and sets done to 1 at the end or 0 when an entry is current.
// For a two-entry archive, the third call gives done = 1.
mv_status mv_iter_next(mv_iter* iter, int* done, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(mv_iter* const it, call.handle(iter, "iter"));
    MV_TRY(int* const finished, call.out(done, "done"));
    // A failure sticks: once a step has failed, every later call returns that same failure and the
    // walk is not touched again.
    if (it->failed) return std::unexpected(*it->failed);
    it->started = true;
    // Cleared before stepping, so an end or a failure never leaves the previous entry readable
    // through mv_iter_entry.
    it->current.reset();
    // Starts as "no entry": when the archive walk yields an empty optional, none of the branches
    // assigns, and the walk is done.
    dat::DatResult<std::optional<dat::MergedEntry>> next = std::nullopt;
    if (it->view) {
      next = it->view->next();
    } else if (auto e = it->walk->next(); !e) {
      next = std::unexpected(std::move(e).error());
    } else if (*e) {
      // An archive entry becomes a merged entry with layer 0 as its winner and no hidden entries,
      // so mv_iter_layers and mv_iter_hidden answer for an archive walk too.
      next = dat::MergedEntry{{0, std::move(**e)}, {}};
    }
    if (!next) {
      it->failed = failure(next.error());
      return std::unexpected(*it->failed);
    }
    *finished = next->has_value() ? 0 : 1;
    if (!*next) return {};
    // The namespace text is kept on the iterator beside the entry, and mv_iter_entry reports from
    // it.
    it->label = (*next)->winner.entry.namespace_.as_str();
    it->current = std::move(**next);
    return {};
  });
}

mv_status mv_iter_entry(const mv_iter* iter, const char** ns, size_t* ns_len, uint32_t* file_id,
                        uint32_t* type_id, uint64_t* size, uint64_t* stored_size, uint32_t* flags,
                        mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_iter* const it, call.handle(iter, "iter"));
    MV_TRY(const dat::MergedEntry* const e, current_of(call, *it));
    set_text(it->label, ns, ns_len);
    if (file_id != nullptr) *file_id = e->winner.entry.metadata.file_id;
    set_fields(e->winner.entry, type_id, size, stored_size, flags);
    return {};
  });
}

// winner is the layer index of the entry that wins the key, and hidden_count is how many other
// layers' entries it hides. An archive walk always gives 0 and 0.
mv_status mv_iter_layers(const mv_iter* iter, size_t* winner, size_t* hidden_count,
                         mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_iter* const it, call.handle(iter, "iter"));
    MV_TRY(const dat::MergedEntry* const e, current_of(call, *it));
    if (winner != nullptr) *winner = e->winner.index;
    if (hidden_count != nullptr) *hidden_count = e->hidden.size();
    return {};
  });
}

mv_status mv_iter_hidden(const mv_iter* iter, size_t k, size_t* layer, uint32_t* type_id,
                         uint64_t* size, uint64_t* stored_size, uint32_t* flags, mv_error** err) {
  const Call call(__func__);
  return guard(err, [&]() -> Outcome<> {
    MV_TRY(const mv_iter* const it, call.handle(iter, "iter"));
    MV_TRY(const dat::MergedEntry* const e, current_of(call, *it));
    // k counts from 0. With 2 hidden entries, k = 2 fails as "hidden entry 2 of 2".
    if (k >= e->hidden.size())
      return call.invalid(fmt::format("hidden entry {} of {}", k, e->hidden.size()));
    const auto& h = e->hidden[k];
    if (layer != nullptr) *layer = h.index;
    set_fields(h.entry, type_id, size, stored_size, flags);
    return {};
  });
}

void mv_iter_free(mv_iter* iter) {
  destroy(iter);
}

}  // extern "C"
