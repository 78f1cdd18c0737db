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

// What is wrong with `e`, or nothing; its payload is read in full.
std::string entry_problem(const MvaReader& r, const MvaNamespaceIndexEntry& span, const MvaEntry& e,
                          std::optional<std::uint32_t> previous, VerifyTally& tally) {
  if (e.namespace_ != span.namespace_.bytes())
    return fmt::format("index record names namespace '{}'", e.namespace_label());
  if (previous && *previous >= e.file_id) return "index records are not sorted by file id";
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
  for (const auto& span : reader.namespaces()) {
    std::optional<std::uint32_t> previous;
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      auto e = reader.entry_at(i);
      if (!e) {
        ++tally.bad;
        on_fault({span.namespace_.as_str(), i, std::nullopt, e.error().message()});
        continue;
      }
      std::string problem = entry_problem(reader, span, *e, previous, tally);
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
