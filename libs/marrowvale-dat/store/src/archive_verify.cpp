// Reading a whole archive back to find what is unsound in it.

#include <fmt/format.h>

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

VerifyTally verify_entries(const MvaReader& reader,
                           const std::function<void(const EntryFault&)>& on_fault,
                           const std::function<void(const MvaEntry&)>& on_entry) {
  VerifyTally tally;
  for (std::size_t span_at = 0; span_at < reader.namespaces().size(); ++span_at) {
    const MvaNamespaceIndexEntry& span = reader.namespaces()[span_at];
    std::optional<std::uint32_t> previous;
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      auto e = reader.entry_at(i);
      if (!e) {
        ++tally.bad;
        on_fault({span.namespace_.as_str(), i, std::nullopt, e.error().message()});
        continue;
      }
      std::string problem =
          entry_problem(reader, span_at, i - span.start_index, *e, previous, tally);
      previous = e->file_id;
      if (e->has_checksum()) ++tally.checksummed;
      if (on_entry) on_entry(*e);
      if (!problem.empty()) {
        ++tally.bad;
        on_fault({span.namespace_.as_str(), i, e->file_id, std::move(problem)});
      }
    }
  }
  return tally;
}

}  // namespace marrowvale::dat
