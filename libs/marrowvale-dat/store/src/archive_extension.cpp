/*
 * Builds and reads the extension block that follows an archive's index. The block is a header
 * (magic, version, section count, total length, checksum), then a table of
 * kind/offset/length/checksum records, then the section bodies in order. hints_section and
 * extension_block produce the bytes on the writing side. read_extension_block checks the header
 * and the table, then hands the hints and signature sections to read_hints and read_signature. It
 * records only where the entry-hashes section lies and where sections of other kinds lie. Section
 * sizes are checked against the namespace records of the already-read index.
 */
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

// The body holds spacing, entry count and namespace count in its head, then one u32 id per hint,
// grouped by namespace. `first` gets each namespace's first hint index plus a closing sentinel, so
// namespace k owns ids[first[k], first[k+1]).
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
  // The whole section, head included, is read again, because the checksum covers all of it and the
  // ids are located from its start.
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
      // Ids must strictly ascend within a namespace; across namespaces they may restart.
      if (k > 0 && hints.ids[next] <= hints.ids[next - 1]) {
        return std::unexpected(damaged(fmt::format("hints of namespace {} do not ascend at hint {}",
                                                   span.namespace_.as_str(), k)));
      }
    }
  }
  hints.first.push_back(static_cast<std::uint32_t>(next));
  return hints;
}

// The signature section, sized from the checked namespace records before
// anything is read.
DatResult<SignatureSection> read_signature(const FileExtPolyfill& file, std::uint64_t at,
                                           const Section& s,
                                           std::span<const MvaNamespaceIndexEntry> spans,
                                           std::uint32_t entry_count) {
  // Layout: window size, entry count and window count, then the key id and the signature, then one
  // SHA-256 per window. `head` keeps everything before the signature.
  const std::uint64_t windows = signed_window_count(spans);
  const std::uint64_t expected = SIGNATURE_HEAD_SIZE + SHA256_SIZE * windows;
  if (s.length != expected) {
    return std::unexpected(damaged(
        fmt::format("signature section of {} bytes, the index needs {}", s.length, expected)));
  }
  Bytes body(s.length);
  MV_TRY_VOID(file.read_exact_at_compat(body, at));
  if (entry_checksum(body) != s.check)
    return std::unexpected(damaged("checksum mismatch in the signature section"));
  const auto window = load_le<std::uint32_t>(body.data());
  const auto entries = load_le<std::uint32_t>(body.data() + 4);
  const auto count = load_le<std::uint32_t>(body.data() + 8);
  if (window != SIGNED_WINDOW || entries != entry_count || count != windows) {
    return std::unexpected(damaged(fmt::format(
        "signature over {} windows of {} records for {} entries, the index has {} windows of {} "
        "for {}",
        count, window, entries, windows, SIGNED_WINDOW, entry_count)));
  }
  SignatureSection sig;
  std::memcpy(sig.key.data(), body.data() + 12, KEY_ID_SIZE);
  std::memcpy(sig.signature.data(), body.data() + 12 + KEY_ID_SIZE, ED25519_SIGNATURE_SIZE);
  sig.head.assign(body.begin(), body.begin() + 12 + KEY_ID_SIZE);
  sig.windows.resize(windows);
  for (std::uint64_t w = 0; w < windows; ++w)
    std::memcpy(sig.windows[w].data(), body.data() + SIGNATURE_HEAD_SIZE + w * SHA256_SIZE,
                SHA256_SIZE);
  sig.first.reserve(spans.size() + 1);
  std::uint32_t next = 0;
  for (const auto& span : spans) {
    sig.first.push_back(next);
    // Windows are counted per namespace by rounding up, so a namespace of 0 entries has none and
    // one of SIGNED_WINDOW + 1 entries has two.
    next += static_cast<std::uint32_t>((std::uint64_t{span.entry_count} + SIGNED_WINDOW - 1) /
                                       SIGNED_WINDOW);
  }
  sig.first.push_back(next);
  return sig;
}

}  // namespace

// Same layout that read_hints expects: three u32 head fields, then the ids.
Bytes hints_section(std::uint32_t entry_count, const HintCollector& hints,
                    std::size_t namespace_count) {
  const auto ids = hints.ids();
  Bytes section(HINTS_HEAD_SIZE + 4 * ids.size());
  store_le(section.data(), hints.spacing());
  store_le(section.data() + 4, entry_count);
  store_le(section.data() + 8, static_cast<std::uint32_t>(namespace_count));
  for (std::size_t k = 0; k < ids.size(); ++k)
    store_le(section.data() + HINTS_HEAD_SIZE + 4 * k, ids[k]);
  return section;
}

// Offsets in the table are relative to the block's start; bodies follow the table in the given
// order. The header checksum is stored last because it covers the header fields and the finished
// table.
Bytes extension_block(std::span<const SectionBytes> sections) {
  const std::size_t table_end = EXTENSION_HEADER_SIZE + EXTENSION_SECTION_SIZE * sections.size();
  std::size_t total = table_end;
  for (const auto& s : sections) total += s.bytes.size();
  Bytes block(total);
  std::size_t at = table_end;
  for (std::size_t k = 0; k < sections.size(); ++k) {
    const auto& s = sections[k];
    std::uint8_t* rec = block.data() + EXTENSION_HEADER_SIZE + k * EXTENSION_SECTION_SIZE;
    store_le(rec, s.kind);
    store_le(rec + 4, static_cast<std::uint32_t>(at));
    store_le(rec + 8, static_cast<std::uint32_t>(s.bytes.size()));
    store_le(rec + 12, entry_checksum(s.bytes));
    // Skipped for an empty section, which still gets a table record with length 0.
    if (!s.bytes.empty()) std::memcpy(block.data() + at, s.bytes.data(), s.bytes.size());
    at += s.bytes.size();
  }
  std::memcpy(block.data(), EXTENSION_MAGIC.data(), 4);
  store_le(block.data() + 4, EXTENSION_VERSION);
  store_le(block.data() + 6, static_cast<std::uint16_t>(sections.size()));
  store_le(block.data() + 8, static_cast<std::uint32_t>(block.size()));
  store_le(block.data() + 12,
           table_check(
               std::span(block).first(EXTENSION_HEADER_SIZE),
               std::span(block).subspan(EXTENSION_HEADER_SIZE, table_end - EXTENSION_HEADER_SIZE)));
  return block;
}

// A block that is absent is not an error: fewer than four bytes after the index, a different
// magic, or another version each yield an empty ExtensionBlock. A matching magic with the header
// cut short is corruption.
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
  // Length must cover at least the table and must fit in the bytes left after the index.
  if (length < table_end || length > room) {
    return std::unexpected(damaged(fmt::format(
        "length {} for {} sections, with {} bytes after the index", length, count, room)));
  }
  Bytes table(table_end - EXTENSION_HEADER_SIZE);
  MV_TRY_VOID(file.read_exact_at_compat(table, index_end + EXTENSION_HEADER_SIZE));
  if (table_check(head, table) != load_le<std::uint32_t>(head.data() + 12))
    return std::unexpected(damaged("checksum mismatch in the header or the section table"));

  ExtensionBlock block{length, std::nullopt, std::nullopt};
  std::vector<SectionPlace> others;
  std::optional<Section> hashes;
  // Each section must start at or after where the previous one ended, which rules out overlap and
  // reordering.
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
    const std::uint64_t at = index_end + s.offset;
    if (s.kind == SECTION_SIGNATURE) {
      if (block.signature) return std::unexpected(damaged("two signature sections"));
      MV_TRY(auto read, read_signature(file, at, s, spans, entry_count));
      block.signature = std::move(read);
      continue;
    }
    // Only its size is checked here; its place is kept for the signature.
    if (s.kind == SECTION_ENTRY_HASHES) {
      // Checked window by window against the signed list, so not read here.
      if (hashes) return std::unexpected(damaged("two entry hashes sections"));
      if (s.length != std::uint64_t{entry_count} * SHA256_SIZE) {
        return std::unexpected(damaged(
            fmt::format("entry hashes section of {} bytes for {} entries", s.length, entry_count)));
      }
      hashes = s;
      hashes->offset = static_cast<std::uint32_t>(s.offset);
      continue;
    }
    // Places of hints sections and of unknown kinds, handed to the signature; unknown kinds are
    // otherwise skipped.
    others.push_back({s.kind, at, s.length});
    if (s.kind != SECTION_LOOKUP_HINTS) continue;  // a section of a later kind
    if (block.hints) return std::unexpected(damaged("two hints sections"));
    MV_TRY(auto read, read_hints(file, at, s, spans, entry_count));
    block.hints = std::move(read);
  }
  // A signature section and an entry-hashes section must appear together or not at all.
  if (block.signature.has_value() != hashes.has_value())
    return std::unexpected(damaged("a signature needs both its sections"));
  if (block.signature) {
    // Turned into an absolute file offset, like the other places.
    block.signature->hashes_at = index_end + hashes->offset;
    block.signature->others = std::move(others);
  }
  return block;
}

}  // namespace marrowvale::dat::detail
