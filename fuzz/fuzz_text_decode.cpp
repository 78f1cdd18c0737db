// Text decoding: never fails, and its output is always valid UTF-8.
#include <cstdlib>

#include "marrowvale/common/utf8.hpp"
#include "marrowvale/dat/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = marrowvale::dat::decode_text(std::span(data, size));
  if (marrowvale::common::detail::validate_utf8(text)) std::abort();
  return 0;
}
