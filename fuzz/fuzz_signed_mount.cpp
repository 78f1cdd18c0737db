// An archive opened under a required signature with a key this target holds,
// stacked over a clean layer signed by the same key: the checks of windows,
// hints and hashes meet the fuzzer. Whatever the bytes, a read of a key the
// top layer cannot answer fails rather than falling to the layer below, a
// key served by the top layer is the top layer's own, and the listing and
// the point reads never contradict it.
#include <cstdlib>
#include <memory>

#include "fuzz_support.hpp"
#include "marrowvale/dat/archive.hpp"

using namespace marrowvale::dat;

namespace {

constexpr std::uint32_t kIds = 80;  // two signed windows of eor/portal

ReadOptions trusting() {
  ReadOptions limits = fuzz_support::kLimits;
  limits.trust.keys = {fuzz_support::fixed_key().public_key()};
  limits.trust.require = true;
  return limits;
}

Bytes below_payload(std::uint32_t id) {
  return Bytes(24, static_cast<std::uint8_t>(0xB0 ^ id));
}

// The clean layer below: every id, each payload marked as its own.
const std::shared_ptr<const ResourceSource>& below() {
  static const std::shared_ptr<const ResourceSource> reader = [] {
    std::map<std::uint32_t, Bytes> entries;
    for (std::uint32_t id = 0; id < kIds; ++id) entries[id] = below_payload(id);
    auto r = MvaReader::from_source(
        memory_source(fuzz_support::signed_archive(entries, false, false)), trusting());
    if (!r) std::abort();
    return std::make_shared<const MvaReader>(std::move(*r));
  }();
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opened = MvaReader::from_source(memory_source(Bytes(data, data + size)), trusting());
  if (!opened) return 0;
  const auto top = std::make_shared<const MvaReader>(std::move(*opened));
  const LayeredResourceResolver stack({top, below()});
  for (std::uint32_t id = 0; id < kIds; ++id) {
    const ResourceKey key{"eor/portal", id};
    auto own = top->get_file_in_namespace(key.namespace_, id);
    auto probe = top->probe_by_key(key);
    auto got = stack.get_file_by_key(key);
    if (!probe) {
      // The top layer could not answer: nothing may be served in its place.
      if (got) std::abort();
      continue;
    }
    if (!*probe) {
      // A miss proved from checked bytes: the layer below answers.
      if (!got || *got != below_payload(id)) std::abort();
      continue;
    }
    if (!(*probe)->pruned) {
      // The top layer wins: its bytes or its error, never the layer below's.
      if (got.has_value() != own.has_value()) std::abort();
      if (got && *got != *own) std::abort();
    }
  }
  // Every key the listing gives is one a lookup finds, or fails to reach:
  // damage in another window may stop the search, but never proves a miss.
  auto walk = top->enumerate();
  for (int n = 0; walk && n < 1024; ++n) {
    auto next = walk->next();
    if (!next || !*next) break;
    const auto& e = **next;
    auto found = top->find_entry_in_namespace(e.namespace_.as_str(), e.metadata.file_id);
    if (!found) {
      if (found.error().kind() == DatError::Kind::NotFound) std::abort();
      continue;
    }
    if (found->file_id != e.metadata.file_id) std::abort();
  }
  return 0;
}
