#include "archive_extension.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "marrowvale/common/byte_order.hpp"

namespace marrowvale::dat::detail {

namespace {

using common::load_le;
using common::store_le;

DatError damaged(std::string what) {
  return DatError::corruption("MVA extension block: " + std::move(what));
}

// The check of the header's first 12 bytes and the section table.
std::uint32_t table_check(std::span<const std::uint8_t> head, std::span<const std::uint8_t> table) {
  Bytes covered(head.begin(), head.begin() + 12);
  covered.insert(covered.end(), table.begin(), table.end());
  return entry_checksum(covered);
}

struct Section {
  std::uint32_t kind = 0, offset = 0, length = 0, check = 0;
};

DatResult<LookupHints> read_hints(const FileExtPolyfill& file, std::uint64_t at, const Section& s,
                                  std::span<const MvaNamespaceIndexEntry> spans,
                                  std::uint32_t entry_count) {
  if (s.length < HINTS_HEAD_SIZE)
    return std::unexpected(damaged(fmt::format("hints section of {} bytes", s.length)));
  std::array<std::uint8_t, HINTS_HEAD_SIZE> head;
  MV_TRY_VOID(file.read_exact_at_compat(head, at));
  LookupHints hints;
  hints.spacing = load_le<std::uint32_t>(head.data());
  const auto entries = load_le<std::uint32_t>(head.data() + 4);
  const auto namespaces = load_le<std::uint32_t>(head.data() + 8);
  if (hints.spacing == 0 || hints.spacing > MAX_HINT_SPACING)
    return std::unexpected(damaged(fmt::format("hint spacing {}", hints.spacing)));
  if (entries != entry_count || namespaces != spans.size()) {
    return std::unexpected(
        damaged(fmt::format("hints for {} entries in {} namespaces, the index has {} in {}",
                            entries, namespaces, entry_count, spans.size())));
  }
  // Sized from the checked namespace records, never from the section's length.
  std::uint64_t total = 0;
  for (const auto& span : spans) total += hint_count(span.entry_count, hints.spacing);
  if (s.length != HINTS_HEAD_SIZE + 4 * total) {
    return std::unexpected(damaged(fmt::format("hints section of {} bytes, the index needs {}",
                                               s.length, HINTS_HEAD_SIZE + 4 * total)));
  }
  Bytes body(s.length);
  MV_TRY_VOID(file.read_exact_at_compat(body, at));
  if (entry_checksum(body) != s.check)
    return std::unexpected(damaged("checksum mismatch in the hints section"));
  hints.ids.resize(total);
  hints.first.reserve(spans.size() + 1);
  std::size_t next = 0;
  for (const auto& span : spans) {
    hints.first.push_back(static_cast<std::uint32_t>(next));
    const auto n = hint_count(span.entry_count, hints.spacing);
    for (std::uint64_t k = 0; k < n; ++k, ++next) {
      hints.ids[next] = load_le<std::uint32_t>(body.data() + HINTS_HEAD_SIZE + 4 * next);
      if (k > 0 && hints.ids[next] <= hints.ids[next - 1]) {
        return std::unexpected(damaged(fmt::format("hints of namespace {} do not ascend at hint {}",
                                                   span.namespace_.as_str(), k)));
      }
    }
  }
  hints.first.push_back(static_cast<std::uint32_t>(next));
  return hints;
}

}  // namespace

Bytes extension_block(std::uint32_t entry_count, const HintCollector& hints,
                      std::size_t namespace_count) {
  const auto ids = hints.ids();
  const std::size_t hints_length = HINTS_HEAD_SIZE + 4 * ids.size();
  const std::size_t sections_at = EXTENSION_HEADER_SIZE + EXTENSION_SECTION_SIZE;
  Bytes block(sections_at + hints_length);
  std::uint8_t* section = block.data() + sections_at;
  store_le(section, hints.spacing());
  store_le(section + 4, entry_count);
  store_le(section + 8, static_cast<std::uint32_t>(namespace_count));
  for (std::size_t k = 0; k < ids.size(); ++k) store_le(section + HINTS_HEAD_SIZE + 4 * k, ids[k]);

  std::uint8_t* table = block.data() + EXTENSION_HEADER_SIZE;
  store_le(table, SECTION_LOOKUP_HINTS);
  store_le(table + 4, static_cast<std::uint32_t>(sections_at));
  store_le(table + 8, static_cast<std::uint32_t>(hints_length));
  store_le(table + 12, entry_checksum(std::span(section, hints_length)));

  std::memcpy(block.data(), EXTENSION_MAGIC.data(), 4);
  store_le(block.data() + 4, EXTENSION_VERSION);
  store_le(block.data() + 6, std::uint16_t{1});
  store_le(block.data() + 8, static_cast<std::uint32_t>(block.size()));
  store_le(block.data() + 12, table_check(std::span(block).first(EXTENSION_HEADER_SIZE),
                                          std::span(table, EXTENSION_SECTION_SIZE)));
  return block;
}

DatResult<ExtensionBlock> read_extension_block(const FileExtPolyfill& file, std::uint64_t index_end,
                                               std::uint64_t file_len,
                                               std::span<const MvaNamespaceIndexEntry> spans,
                                               std::uint32_t entry_count) {
  const std::uint64_t room = file_len - index_end;  // the caller checked index_end <= file_len
  std::array<std::uint8_t, EXTENSION_HEADER_SIZE> head{};
  const auto present = static_cast<std::size_t>(std::min<std::uint64_t>(room, head.size()));
  if (present < EXTENSION_MAGIC.size()) return ExtensionBlock{};
  MV_TRY_VOID(file.read_exact_at_compat(std::span(head).first(present), index_end));
  if (!std::equal(EXTENSION_MAGIC.begin(), EXTENSION_MAGIC.end(), head.begin()))
    return ExtensionBlock{};
  if (present < head.size())
    return std::unexpected(damaged(fmt::format("cut short after {} bytes", present)));
  // A later version may lay itself out otherwise: the archive stays readable without it.
  if (load_le<std::uint16_t>(head.data() + 4) != EXTENSION_VERSION) return ExtensionBlock{};
  const auto count = load_le<std::uint16_t>(head.data() + 6);
  const auto length = load_le<std::uint32_t>(head.data() + 8);
  const std::uint64_t table_end =
      EXTENSION_HEADER_SIZE + std::uint64_t{count} * EXTENSION_SECTION_SIZE;
  if (length < table_end || length > room) {
    return std::unexpected(damaged(fmt::format(
        "length {} for {} sections, with {} bytes after the index", length, count, room)));
  }
  Bytes table(table_end - EXTENSION_HEADER_SIZE);
  MV_TRY_VOID(file.read_exact_at_compat(table, index_end + EXTENSION_HEADER_SIZE));
  if (table_check(head, table) != load_le<std::uint32_t>(head.data() + 12))
    return std::unexpected(damaged("checksum mismatch in the header or the section table"));

  ExtensionBlock block{length, std::nullopt};
  std::uint64_t taken = table_end;  // sections lie in order, after the table
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* rec = table.data() + k * EXTENSION_SECTION_SIZE;
    const Section s{load_le<std::uint32_t>(rec), load_le<std::uint32_t>(rec + 4),
                    load_le<std::uint32_t>(rec + 8), load_le<std::uint32_t>(rec + 12)};
    if (s.offset < taken || std::uint64_t{s.offset} + s.length > length) {
      return std::unexpected(damaged(
          fmt::format("section {} at {} ({} bytes) outside the block of {} bytes or over another",
                      k, s.offset, s.length, length)));
    }
    taken = std::uint64_t{s.offset} + s.length;
    if (s.kind != SECTION_LOOKUP_HINTS) continue;  // a section of a later kind
    if (block.hints) return std::unexpected(damaged("two hints sections"));
    MV_TRY(auto read, read_hints(file, index_end + s.offset, s, spans, entry_count));
    block.hints = std::move(read);
  }
  return block;
}

}  // namespace marrowvale::dat::detail
