// For a valid archive, the binary search finds exactly what a linear scan finds.
#include <cstdlib>
#include <map>

#include "fuzz_support.hpp"
#include "marrowvale/dat/archive.hpp"

using namespace marrowvale::dat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = fuzz_support::archive_from_input(data, size);
  auto reader = MvaReader::from_source(memory_source(archive.bytes));
  if (!reader) std::abort();  // the writer's output always opens
  std::map<std::pair<std::string, std::uint32_t>, MvaEntry> scan;
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto e = reader->entry_at(i);
    if (!e) std::abort();
    auto ns = ResourceNamespace::from_bytes(e->namespace_);
    if (!ns) std::abort();
    scan[{std::string(ns->as_str()), e->file_id}] = *e;
  }
  for (const auto& [key, payload] : archive.model) {
    auto found = reader->find_entry_in_namespace(key.first, key.second);
    auto it = scan.find(key);
    if (!found || it == scan.end() || !(*found == it->second)) std::abort();
    if (*reader->read_entry_data(*found) != payload.data) std::abort();
    // A neighbouring id is found exactly when the scan holds it.
    const bool held = scan.contains({key.first, key.second + 1});
    if (reader->find_entry_in_namespace(key.first, key.second + 1).has_value() != held)
      std::abort();
  }
  return 0;
}
