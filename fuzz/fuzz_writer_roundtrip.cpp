// Random entries through each writer and back through the reader.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_support.hpp"
#include "marrowvale/dat/archive_writer.hpp"

using namespace marrowvale::dat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = fuzz_support::archive_from_input(data, size);
  // The streaming writer, in input order (MvaWriter's output is archive.bytes).
  static const std::filesystem::path path =
      fuzz_support::scratch_dir() / ("mv-fuzz-stream-" + std::to_string(::getpid()) + ".mva");
  // Uses the same compress choice that the in-memory writer was given for archive.bytes.
  auto w = MvaStreamWriter::create(path, archive.compress);
  if (!w) std::abort();
  for (const auto& [key, e] : archive.model) {
    // Pruned entries go through add_pruned so both archives should carry the same flag.
    auto r = e.pruned ? w->add_pruned(key.first, key.second, e.type_id, e.data)
                      : w->add(key.first, key.second, e.type_id, e.data);
    if (!r) std::abort();
  }
  if (!std::move(*w).finish()) std::abort();
  std::ifstream in(path, std::ios::binary);
  // The streamed archive is read back whole, so that both outputs go through the same memory
  // reader.
  const Bytes streamed((std::istreambuf_iterator<char>(in)), {});
  // Both archives must give back every model entry's payload and pruned flag, the first compared
  // with what MvaWriter made and the second with what the streaming writer made.
  for (const Bytes* bytes : std::initializer_list<const Bytes*>{&archive.bytes, &streamed}) {
    auto reader = MvaReader::from_source(memory_source(*bytes));
    if (!reader) std::abort();
    for (const auto& [key, e] : archive.model) {
      auto got = reader->get_file_in_namespace(key.first, key.second);
      if (!got || *got != e.data) std::abort();
      if (reader->find_entry_in_namespace(key.first, key.second)->pruned() != e.pruned)
        std::abort();
    }
  }
  return 0;
}
