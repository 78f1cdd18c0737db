/*
 * Builds mva's messages about the record kinds it can decode. Each message reads the content
 * library's registry through `listed`, which joins the kinds with commas and puts a chosen word
 * before the last one.
 */
#include "records.hpp"

#include <fmt/format.h>

#include "entries.hpp"
#include "marrowvale/dat/file_type.hpp"

namespace mva {

namespace dat = marrowvale::dat;
namespace content = marrowvale::content;

namespace {

// Every kind as `item` writes it: "a, b, c or d" with `last` "or".
template <class F>
std::string listed(std::string_view last, F item) {
  const auto kinds = content::record_kinds();
  std::string out;
  for (const auto& k : kinds) {
    // The separator goes before every kind but the first. It is ", " except before the last kind,
    // found by address, where it is " or " or " and ". So three kinds give "a, b or c" and a
    // single kind gives only its item.
    if (!out.empty()) out += &k == &kinds.back() ? fmt::format(" {} ", last) : ", ";
    out += item(k);
  }
  return out;
}

}  // namespace

std::string record_names() {
  return listed("or", [](const RecordKind& k) { return std::string(k.name); });
}

std::string no_decoder_message(std::string_view ns, std::uint32_t id) {
  const std::string known = listed(
      "and", [](const RecordKind& k) { return fmt::format("0x{:08X} ({})", k.file_id, k.name); });
  return fmt::format("no decoder for {} (file type 0x{:08X}): mva decodes {}", key_text(ns, id),
                     dat::DatFileType::from_id(id), known);
}

}  // namespace mva
