// Two or three archives cut from the input, stacked: a lookup returns what
// the precedence rule says.
#include <cstdlib>
#include <memory>

#include "fuzz_support.hpp"
#include "marrowvale/dat/archive.hpp"

using namespace marrowvale::dat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks two or three layers. The rest is cut into equal parts and the leftover
  // (size - 1) % layers bytes are unused: size 10 with three layers gives bytes 1–3, 4–6 and 7–9.
  const std::size_t layers = 2 + data[0] % 2;
  std::vector<fuzz_support::Archive> archives;
  std::vector<std::shared_ptr<const ResourceSource>> sources;
  const std::size_t part = (size - 1) / layers;
  for (std::size_t i = 0; i < layers; ++i) {
    archives.push_back(
        fuzz_support::archive_from_input(data + 1 + i * part, part, /*small_ids=*/true));
    auto reader = MvaReader::from_source(memory_source(archives.back().bytes));
    // Archives built by archive_from_input must always open.
    if (!reader) std::abort();
    sources.push_back(std::make_shared<const MvaReader>(std::move(*reader)));
  }
  const LayeredResourceResolver resolver(sources);
  // Ids 0 to 15 match the small ids the archives were built with; "x" is checked as well.
  for (const char* ns : {"eor/portal", "eor/cell", "x"}) {
    for (std::uint32_t id = 0; id < 16; ++id) {
      // The expected winner: first unpruned, else first pruned.
      const fuzz_support::Entry* want = nullptr;
      bool want_pruned = true;
      // The archives are scanned in stacking order, so the first one has the highest precedence.
      for (const auto& a : archives) {
        auto it = a.model.find({ns, id});
        if (it == a.model.end()) continue;
        if (!it->second.pruned) {
          want = &it->second;
          want_pruned = false;
          break;
        }
        if (want == nullptr) want = &it->second;
      }
      auto got = resolver.get_file_by_key({ns, id});
      // The resolver answers exactly when some layer holds the key.
      if ((want == nullptr) != !got) std::abort();
      if (want != nullptr && *got != want->data) std::abort();
      auto meta = resolver.get_metadata_by_key({ns, id});
      // The metadata's pruned flag must match that of the expected winner.
      if (want != nullptr && (!meta || meta->pruned != want_pruned)) std::abort();
    }
  }
  return 0;
}
