// Archive open, index walk, lookups of keys taken from the input, payload reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "marrowvale/dat/archive.hpp"

using namespace marrowvale::dat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is copied into a memory source and opened under the fuzz limits; an input that does
  // not open ends the run.
  auto reader =
      MvaReader::from_source(memory_source(Bytes(data, data + size)), fuzz_support::kLimits);
  if (!reader) return 0;
  // The checks run against one default-constructed key; their results are discarded.
  if (reader->is_signed()) {
    (void)reader->check_signature(std::vector<PublicKey>(1));
    (void)reader->verify_signed_entries([](std::uint32_t, const std::string&) {});
  }
  for (const auto& span : reader->namespaces()) {
    (void)reader->has_namespace(span.namespace_.as_str());
    // The walk stops at index 4096 whatever entry_count claims.
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count && i < 4096;
         ++i) {
      auto e = reader->entry_at(i);
      if (!e) continue;
      (void)reader->read_entry_data(*e);
      (void)reader->get_metadata_by_key({std::string(span.namespace_.as_str()), e->file_id});
    }
  }
  // Keys taken from the tail of the input.
  for (std::size_t at = 0; at + 4 <= size && at < 64; at += 4) {
    std::uint32_t id;
    // Ids are read backward from the input's end, four bytes at a time, for at most 16 words. With
    // size 10: bytes 6 to 9, then 2 to 5.
    __builtin_memcpy(&id, data + size - 4 - at, 4);
    for (const auto& span : reader->namespaces())
      (void)reader->get_file_in_namespace(span.namespace_.as_str(), id);
    (void)reader->get_file_in_namespace("eor/portal", id);
  }
  return 0;
}
