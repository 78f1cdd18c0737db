// The namespace stored form.
#include <cstdlib>
#include <cstring>

#include "marrowvale/dat/resource_namespace.hpp"

using namespace marrowvale::dat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ResourceNamespace::Stored stored{};
  // An empty input may come with a null pointer, which memcpy must never see.
  if (size > 0) std::memcpy(stored.data(), data, size < 32 ? size : 32);
  auto ns = ResourceNamespace::from_bytes(stored);
  if (ns) {
    // An accepted stored form round-trips through its label.
    auto again = ResourceNamespace::create(ns->as_str());
    if (!again || *again != *ns) std::abort();
  }
  auto from_label =
      ResourceNamespace::create(std::string_view(reinterpret_cast<const char*>(data), size));
  if (from_label && from_label->as_str().size() != size) std::abort();
  // Whatever a writer accepts, a reader must accept back.
  if (from_label && !ResourceNamespace::from_bytes(from_label->bytes())) std::abort();
  return 0;
}
