// Text decoding: never fails, and its output is always valid UTF-8.
#include <cstdlib>

#include "marrowvale/dat/text.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = marrowvale::dat::decode_text(std::span(data, size));
  if (marrowvale::dat::detail::validate_utf8(text)) std::abort();
  return 0;
}
