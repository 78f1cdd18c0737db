/*
 * Turns command-line text into byte sizes, hex file ids, id ranges and checked namespace labels.
 * The parse_ functions return nothing on bad text; the _arg functions turn that into a usage error
 * naming the text.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

namespace mva {

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Needs leading decimal digits and a nonzero count; whatever follows is the suffix.
  if (ec != std::errc() || p == text.data() || v == 0) return std::nullopt;
  std::string suffix(p, text.data() + text.size());
  // The suffix is case-insensitive, so "4mib" works: 4 shifted by 20 gives 4194304.
  for (auto& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned shift = 0;
  if (suffix == "K" || suffix == "KIB") {
    shift = 10;
  } else if (suffix == "M" || suffix == "MIB") {
    shift = 20;
  } else if (suffix == "G" || suffix == "GIB") {
    shift = 30;
  } else if (!suffix.empty() && suffix != "B") {
    return std::nullopt;
  }
  // Refuses a count whose shift would push set bits past 64.
  if (shift != 0 && v > (UINT64_MAX >> shift)) return std::nullopt;
  return v << shift;
}

std::optional<std::uint32_t> parse_file_id(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // from_chars alone would take a sign or more digits than 32 bits hold.
  if (text.empty() || text.size() > 8 || !std::ranges::all_of(text, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      }))
    return std::nullopt;
  std::uint32_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v, 16);
  return v;
}

Result<std::uint32_t> file_id_arg(std::string_view text) {
  if (auto id = parse_file_id(text)) return *id;
  return usage_error(fmt::format(
      "not a file id: '{}' (1 to 8 hex digits as mva prints them, 0x optional: 0E000004)", text));
}

Result<marrowvale::dat::ResourceNamespace> namespace_arg(std::string_view label) {
  auto ns = marrowvale::dat::ResourceNamespace::create(label);
  if (!ns) return usage_error(ns.error().message());
  return *ns;
}

Result<IdRange> id_range_arg(std::string_view text) {
  // Split at the first dash: "10-1F" gives 0x10 to 0x1F, "1F-10" is refused; a text without a dash
  // is one id with file_id_arg's wording.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto id = file_id_arg(text);
    if (!id) return fail(std::move(id).error());
    return IdRange{*id, *id};
  }
  const auto first = parse_file_id(text.substr(0, dash));
  const auto last = parse_file_id(text.substr(dash + 1));
  if (!first || !last || *first > *last) {
    return usage_error(fmt::format(
        "not a file id range: '{}' (FIRST-LAST, hex file ids, FIRST not above LAST)", text));
  }
  return IdRange{*first, *last};
}

}  // namespace mva
