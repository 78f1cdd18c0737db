// Reading a whole archive back to find what is unsound in it.

#include <fmt/format.h>

#include <set>

#include "marrowvale/dat/archive.hpp"

namespace marrowvale::dat {

std::string MvaEntry::namespace_label() const {
  auto ns = ResourceNamespace::from_bytes(namespace_);
  if (ns) return std::string(ns->as_str());
  return "<invalid namespace>";
}

namespace {

// What is wrong with `e`, the record at `position` of its namespace's slice,
// or nothing; its payload is read in full.
std::string entry_problem(const MvaReader& r, std::size_t span_at, std::uint32_t position,
                          const MvaEntry& e, std::optional<std::uint32_t> previous,
                          VerifyTally& tally) {
  const MvaNamespaceIndexEntry& span = r.namespaces()[span_at];
  if (e.namespace_ != span.namespace_.bytes())
    return fmt::format("index record names namespace '{}'", e.namespace_label());
  if (previous && *previous >= e.file_id) return "index records are not sorted by file id";
  if (const std::uint32_t spacing = r.lookup_hint_spacing();
      spacing > 0 && position % spacing == 0) {
    const std::uint32_t hint = r.lookup_hints(span_at)[position / spacing];
    if (hint != e.file_id)
      return fmt::format("lookup hint {} says 0x{:08X}", position / spacing, hint);
  }
  auto data = r.read_entry_data(e);
  if (!data) return data.error().message();
  tally.bytes += data->size();
  return {};
}

}  // namespace

namespace {

// The namespace record whose slice of the index holds position `index`.
const MvaNamespaceIndexEntry* span_of(const MvaReader& reader, std::uint32_t index) {
  for (const auto& span : reader.namespaces()) {
    if (index >= span.start_index && index - span.start_index < span.entry_count) return &span;
  }
  return nullptr;
}

// The signed windows and entries checked against their hashes: the positions
// found unsound, each reported here.
std::set<std::uint32_t> check_entry_hashes(const MvaReader& reader,
                                           const std::function<void(const EntryFault&)>& on_fault,
                                           VerifyTally& tally) {
  std::set<std::uint32_t> bad;
  auto checked = reader.verify_signed_entries([&](std::uint32_t index, const std::string& what) {
    bad.insert(index);
    const MvaNamespaceIndexEntry* span = span_of(reader, index);
    // The record as stored: under no policy the reader hands it out unchecked.
    auto e = reader.entry_at(index);
    on_fault({span != nullptr ? span->namespace_.as_str() : std::string_view(), index,
              e ? std::optional(e->file_id) : std::nullopt, what});
  });
  if (!checked) {
    const auto& spans = reader.namespaces();
    ++tally.bad;
    on_fault({spans.empty() ? std::string_view() : spans.front().namespace_.as_str(), 0,
              std::nullopt,
              "the entry hashes could not be checked: " + checked.error().message()});
    return bad;
  }
  tally.hashed = reader.header().entry_count;
  tally.bad += static_cast<std::uint32_t>(bad.size());
  return bad;
}

}  // namespace

VerifyTally verify_entries(const MvaReader& reader,
                           const std::function<void(const EntryFault&)>& on_fault,
                           const std::function<void(const MvaEntry&)>& on_entry) {
  VerifyTally tally;
  // An entry named by its hash is not named again by the checks below.
  const std::set<std::uint32_t> hashed_bad =
      reader.is_signed() ? check_entry_hashes(reader, on_fault, tally) : std::set<std::uint32_t>{};
  for (std::size_t span_at = 0; span_at < reader.namespaces().size(); ++span_at) {
    const MvaNamespaceIndexEntry& span = reader.namespaces()[span_at];
    std::optional<std::uint32_t> previous;
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      auto e = reader.entry_at(i);
      const bool named = hashed_bad.contains(i);
      if (!e) {
        if (named) continue;
        ++tally.bad;
        on_fault({span.namespace_.as_str(), i, std::nullopt, e.error().message()});
        continue;
      }
      std::string problem =
          entry_problem(reader, span_at, i - span.start_index, *e, previous, tally);
      previous = e->file_id;
      if (e->has_checksum()) ++tally.checksummed;
      if (on_entry) on_entry(*e);
      if (!problem.empty() && !named) {
        ++tally.bad;
        on_fault({span.namespace_.as_str(), i, e->file_id, std::move(problem)});
      }
    }
  }
  return tally;
}

}  // namespace marrowvale::dat
