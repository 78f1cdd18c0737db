/* A reader of MVA v2 archives written from docs/format.md alone, with none of
 * this project's code: it checks every invariant the document lists (those a
 * reader checks and those the writers guarantee), decodes every compressed
 * entry, verifies every checksum by the document's algorithm, and measures the
 * live and dead bytes and the bytes after the index as the document defines
 * them. If the document and the archives this project writes ever disagree,
 * this reader fails or prints what the tool does not.
 *
 *   doc_reader ARCHIVE           checks the archive and lists it:
 *     namespace LABEL START COUNT                               (one per record)
 *     entry LABEL FILE_ID TYPE_ID OFFSET SIZE COMP_SIZE FLAGS CHECKSUM|-
 *     extension LENGTH hints SPACING              (with an extension block;
 *                                                  SPACING 0 without hints)
 *     archive ENTRIES NAMESPACES live LIVE dead DEAD after_index AFTER
 *   doc_reader ARCHIVE NS ID...  writes the payloads of NS:ID (hex ids), one
 *                                after the other, to stdout; each found through
 *                                the lookup hints when the archive has them
 *
 * Exit status 0 on success, 1 on any failure (with a message on stderr). */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

enum { HEADER = 24, NS_RECORD = 40, RECORD = 60, LABEL = 32 };
/* The payload limit of the document's reader: nothing larger is allocated. */
static const uint64_t kMaxPayload = (uint64_t)64 << 20;

static FILE* f;
static uint64_t file_len;

static void fail(const char* what, uint64_t at) {
  fprintf(stderr, "doc_reader: %s (%llu)\n", what, (unsigned long long)at);
  exit(1);
}

static void* checked_malloc(uint64_t n) {
  void* p = malloc(n ? (size_t)n : 1);
  if (!p) fail("out of memory", n);
  return p;
}

static void read_at(void* buf, uint64_t len, uint64_t at) {
  if (at > file_len || len > file_len - at) fail("read past the end of the file", at);
  if (fseeko(f, (off_t)at, SEEK_SET) != 0) fail("seek failed", at);
  if (len > 0 && fread(buf, 1, (size_t)len, f) != len) fail("short read", at);
}

static uint32_t u16(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}
static uint32_t u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint64_t u64(const uint8_t* p) {
  return (uint64_t)u32(p) | (uint64_t)u32(p + 4) << 32;
}

/* CRC-24: polynomial 0x864CFB, initial value 0xB704CE, not reflected, no final xor. */
static uint32_t crc24(const uint8_t* p, uint64_t n) {
  uint32_t crc = 0xB704CE;
  uint64_t i;
  int k;
  for (i = 0; i < n; ++i) {
    crc ^= (uint32_t)p[i] << 16;
    for (k = 0; k < 8; ++k) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

/* Valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
static int valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0, k, width;
  while (i < n) {
    uint8_t b = s[i], lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    if (i + width > n) return 0;
    for (k = 1; k < width; ++k) {
      uint8_t c = s[i + k];
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    i += width;
  }
  return 1;
}

/* The stored form of a label: first byte non-zero, only zeros after the first zero, UTF-8. */
static int valid_stored_label(const uint8_t* ns) {
  size_t len = 0, k;
  while (len < LABEL && ns[len] != 0) ++len;
  for (k = len; k < LABEL; ++k)
    if (ns[k] != 0) return 0;
  return len > 0 && valid_utf8(ns, len);
}

struct record {
  uint8_t ns[LABEL];
  uint32_t file_id, type_id, size, comp_size;
  uint64_t offset;
  uint8_t flags, check[3]; /* bytes 57 to 59 */
};

static uint32_t entry_count, ns_count, metadata_size;
static uint64_t index_offset, metadata_offset;
static uint8_t* meta; /* the namespace records, 40 bytes each */

static struct record index_record(uint32_t i) {
  uint8_t b[RECORD];
  struct record r;
  read_at(b, RECORD, index_offset + (uint64_t)i * RECORD);
  memcpy(r.ns, b, LABEL);
  r.file_id = u32(b + 32);
  r.type_id = u32(b + 36);
  r.offset = u64(b + 40);
  r.size = u32(b + 48);
  r.comp_size = u32(b + 52);
  r.flags = b[56];
  memcpy(r.check, b + 57, 3);
  return r;
}

/* Invariants 1 to 9: the header and the namespace metadata. */
static void open_archive(const char* path) {
  uint8_t h[HEADER], count[4];
  uint32_t i, expected = 0;
  f = fopen(path, "rb");
  if (!f) fail("cannot open the archive", 0);
  if (fseeko(f, 0, SEEK_END) != 0) fail("seek failed", 0);
  file_len = (uint64_t)ftello(f);
  read_at(h, HEADER, 0);
  if (memcmp(h, "MVA\0", 4) != 0) fail("bad magic", 0);
  if (u32(h + 4) != 2) fail("bad version", u32(h + 4));
  entry_count = u32(h + 8);
  index_offset = u64(h + 12);
  metadata_size = u32(h + 20);
  if ((uint64_t)entry_count * RECORD > UINT32_MAX) fail("index size overflow", entry_count);
  if (index_offset > UINT64_MAX - (uint64_t)entry_count * RECORD ||
      index_offset + (uint64_t)entry_count * RECORD > file_len)
    fail("index beyond the file", index_offset);
  if (metadata_size > index_offset) fail("metadata before the file", metadata_size);
  metadata_offset = index_offset - metadata_size;
  if (metadata_offset < HEADER) fail("metadata within the header", metadata_offset);
  if (entry_count > 0 && metadata_size == 0) fail("entries without metadata", entry_count);
  if (metadata_size == 0) return;
  if (metadata_size < 4) fail("metadata too short for its count", metadata_size);
  read_at(count, 4, metadata_offset);
  ns_count = u32(count);
  if (4 + (uint64_t)NS_RECORD * ns_count != metadata_size) fail("metadata size mismatch", ns_count);
  meta = checked_malloc((uint64_t)NS_RECORD * ns_count); /* fits the file: checked above */
  read_at(meta, (uint64_t)NS_RECORD * ns_count, metadata_offset + 4);
  for (i = 0; i < ns_count; ++i) {
    const uint8_t* rec = meta + (size_t)NS_RECORD * i;
    uint32_t start = u32(rec + 32), n = u32(rec + 36);
    if (!valid_stored_label(rec)) fail("invalid namespace label", i);
    if (i > 0 && memcmp(rec - NS_RECORD, rec, LABEL) >= 0) fail("namespaces not ascending", i);
    if (start != expected) fail("namespaces not contiguous", i);
    if (n > UINT32_MAX - start) fail("namespace span overflow", i);
    if (start + n > entry_count) fail("namespace span past the index", i);
    expected = start + n;
  }
  if (expected != entry_count) fail("namespaces do not cover the index", expected);
}

/* The extension block at the index end, when one of version 1 is there: its
 * checks, and every lookup hint compared with the index record it names. */
static uint64_t extension_length;
static uint32_t hint_spacing;
static uint32_t* hints;      /* every hint, namespace by namespace */
static uint64_t* hint_first; /* where each namespace's hints begin, then their end */

static void check_hints(const uint8_t* s, uint64_t length) {
  uint64_t total = 0, at = 12;
  uint32_t i, k, n;
  if (length < 12) fail("hints section too short", length);
  hint_spacing = u32(s);
  if (hint_spacing == 0 || hint_spacing > 1024) fail("bad hint spacing", hint_spacing);
  if (u32(s + 4) != entry_count) fail("hints for another entry count", u32(s + 4));
  if (u32(s + 8) != ns_count) fail("hints for another namespace count", u32(s + 8));
  for (i = 0; i < ns_count; ++i)
    total += (u32(meta + (size_t)NS_RECORD * i + 36) + (uint64_t)hint_spacing - 1) / hint_spacing;
  if (length != 12 + 4 * total) fail("hints section length mismatch", length);
  hints = checked_malloc(4 * total); /* the section's length, checked above */
  hint_first = checked_malloc(8 * ((uint64_t)ns_count + 1));
  for (i = 0; i < ns_count; ++i) {
    const uint8_t* rec = meta + (size_t)NS_RECORD * i;
    n = u32(rec + 36);
    hint_first[i] = (at - 12) / 4;
    for (k = 0; k < n; k += hint_spacing, at += 4) {
      hints[(at - 12) / 4] = u32(s + at);
      if (k > 0 && u32(s + at) <= u32(s + at - 4)) fail("hints do not ascend", at);
      if (index_record(u32(rec + 32) + k).file_id != u32(s + at))
        fail("hint disagrees with the index", at);
    }
  }
  hint_first[ns_count] = total;
}

static void read_extension(void) {
  uint64_t index_end = index_offset + (uint64_t)entry_count * RECORD;
  uint64_t room = file_len - index_end, taken, length;
  uint8_t h[16];
  uint8_t* table;
  uint32_t count, k;
  if (room < 4) return;
  read_at(h, room < 16 ? room : 16, index_end);
  if (memcmp(h, "MVAX", 4) != 0) return;
  if (room < 16) fail("extension block cut short", room);
  if (u16(h + 4) != 1) return; /* a version this reader does not know */
  count = u16(h + 6);
  length = u32(h + 8);
  taken = 16 + 16 * (uint64_t)count;
  if (length < taken || length > room) fail("extension block length", length);
  table =
      checked_malloc(12 + 16 * (uint64_t)count); /* the header's first 12 bytes, then the table */
  memcpy(table, h, 12);
  read_at(table + 12, 16 * (uint64_t)count, index_end + 16);
  if (crc24(table, 12 + 16 * (uint64_t)count) != u32(h + 12))
    fail("extension table checksum mismatch", index_end);
  for (k = 0; k < count; ++k) {
    const uint8_t* sec = table + 12 + 16 * (size_t)k;
    uint64_t offset = u32(sec + 4), size = u32(sec + 8);
    uint8_t* data;
    if (offset < taken || offset + size > length) fail("extension section out of place", k);
    taken = offset + size;
    data = checked_malloc(size); /* within the block, so within the file */
    read_at(data, size, index_end + offset);
    if (crc24(data, size) != u32(sec + 12)) fail("extension section checksum mismatch", k);
    if (u32(sec) == 1) {
      if (hint_spacing != 0) fail("two hints sections", k);
      check_hints(data, size);
    }
    free(data);
  }
  free(table);
  extension_length = length;
}

static void print_label(const uint8_t* ns) {
  int k;
  for (k = 0; k < LABEL && ns[k] != 0; ++k) putchar(ns[k]);
}

/* Invariants 12 to 14: the payload of `r`, decoded; its length in *len. */
static uint8_t* payload(const struct record* r, uint64_t* len) {
  uint8_t *stored, *out;
  size_t n;
  if (r->offset > file_len || r->comp_size > file_len - r->offset)
    fail("stored bytes beyond the file", r->file_id);
  if (r->comp_size > kMaxPayload) fail("stored bytes over the limit", r->file_id);
  stored = checked_malloc(r->comp_size);
  read_at(stored, r->comp_size, r->offset);
  if ((r->flags & 0x02) &&
      crc24(stored, r->comp_size) !=
          ((uint32_t)r->check[0] | (uint32_t)r->check[1] << 8 | (uint32_t)r->check[2] << 16))
    fail("checksum mismatch", r->file_id);
  if (!(r->flags & 0x01)) {
    *len = r->comp_size;
    return stored;
  }
  if (r->size > kMaxPayload) fail("payload over the limit", r->file_id);
  out = checked_malloc(r->size);
  n = ZSTD_decompress(out, r->size, stored, r->comp_size);
  if (ZSTD_isError(n) || n != r->size) fail("frames do not decode to size", r->file_id);
  free(stored);
  *len = n;
  return out;
}

struct range {
  uint64_t offset, length;
};

static int by_offset(const void* a, const void* b) {
  const struct range *x = a, *y = b;
  return x->offset < y->offset ? -1 : x->offset > y->offset;
}

/* Checks every entry (invariants 10 to 17) and lists the archive. */
static void list(void) {
  struct range* ranges = checked_malloc((uint64_t)sizeof(struct range) * entry_count);
  uint32_t kept = 0; /* ranges of entries that store at least one byte */
  uint64_t live =
      HEADER + (uint64_t)metadata_size + (uint64_t)entry_count * RECORD + extension_length;
  uint64_t index_end = index_offset + (uint64_t)entry_count * RECORD;
  uint32_t s, i;
  for (s = 0; s < ns_count; ++s) {
    const uint8_t* rec = meta + (size_t)NS_RECORD * s;
    printf("namespace ");
    print_label(rec);
    printf(" %u %u\n", u32(rec + 32), u32(rec + 36));
  }
  for (s = 0; s < ns_count; ++s) {
    const uint8_t* rec = meta + (size_t)NS_RECORD * s;
    uint32_t first = u32(rec + 32), end = first + u32(rec + 36);
    for (i = first; i < end; ++i) {
      struct record r = index_record(i);
      uint64_t len;
      free(payload(&r, &len));
      if (memcmp(r.ns, rec, LABEL) != 0) fail("record outside its namespace", i);
      if (i > first && index_record(i - 1).file_id >= r.file_id) fail("index not sorted", i);
      if (!(r.flags & 0x01) && r.size != r.comp_size) fail("raw entry with size != comp_size", i);
      if (r.flags & 0xF8) fail("unknown flag bits", i);
      if (!(r.flags & 0x02) && (r.check[0] | r.check[1] | r.check[2])) fail("unread bytes set", i);
      if (r.offset < HEADER || r.offset + r.comp_size > metadata_offset)
        fail("stored bytes outside the data region", i);
      if (r.comp_size > 0) {
        ranges[kept].offset = r.offset;
        ranges[kept++].length = r.comp_size;
      }
      live += r.comp_size;
      printf("entry ");
      print_label(r.ns);
      printf(" %08X %08X %llu %u %u %02X ", r.file_id, r.type_id, (unsigned long long)r.offset,
             r.size, r.comp_size, r.flags);
      if (r.flags & 0x02)
        printf("%02X%02X%02X\n", r.check[2], r.check[1], r.check[0]);
      else
        printf("-\n");
    }
  }
  qsort(ranges, kept, sizeof *ranges, by_offset);
  for (i = 1; i < kept; ++i)
    if (ranges[i - 1].offset + ranges[i - 1].length > ranges[i].offset)
      fail("stored bytes overlap", ranges[i].offset);
  free(ranges);
  if (extension_length > 0)
    printf("extension %llu hints %u\n", (unsigned long long)extension_length, hint_spacing);
  if (live > file_len) fail("more live bytes than the file holds", live);
  printf("archive %u %u live %llu dead %llu after_index %llu\n", entry_count, ns_count,
         (unsigned long long)live, (unsigned long long)(file_len - live),
         (unsigned long long)(file_len - index_end));
}

/* The first position in [lo, hi) whose key is not below `key`, by binary search. */
static uint32_t lower_bound(uint32_t lo, uint32_t hi, int (*below)(uint32_t, const void*),
                            const void* key) {
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (below(mid, key))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
static int label_below(uint32_t i, const void* label) {
  return memcmp(meta + (size_t)NS_RECORD * i, label, LABEL) < 0;
}
static int id_below(uint32_t i, const void* id) {
  return index_record(i).file_id < *(const uint32_t*)id;
}

/* The lookup the document gives for a hinted archive: the window of records
 * the hints name, and the record after it, read at once; the position of `id`
 * in the slice [first, first + n) of namespace record `ns`, or first + n. */
static uint32_t hinted_find(uint32_t ns, uint32_t first, uint32_t n, uint32_t id) {
  const uint32_t* h = hints + hint_first[ns];
  uint32_t m = (uint32_t)(hint_first[ns + 1] - hint_first[ns]), lo = 1, hi = m, w = 0, count, k;
  int guarded;
  uint8_t* window;
  if (m == 0) return first + n;
  while (lo < hi) { /* w: the last hint <= id, or 0 */
    uint32_t mid = lo + (hi - lo) / 2;
    if (h[mid] <= id) {
      w = mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  count = n - w * hint_spacing < hint_spacing ? n - w * hint_spacing : hint_spacing;
  guarded = w + 1 < m;
  window = checked_malloc((uint64_t)RECORD * (count + 1));
  read_at(window, (uint64_t)RECORD * (count + (uint32_t)guarded),
          index_offset + (uint64_t)RECORD * (first + w * hint_spacing));
  if (u32(window + 32) != h[w] ||
      (guarded && u32(window + (size_t)RECORD * count + 32) != h[w + 1]))
    fail("the window disagrees with its hints", w);
  for (k = 0; k < count; ++k) /* few records: in order */
    if (u32(window + (size_t)RECORD * k + 32) == id) break;
  free(window);
  return k < count ? first + w * hint_spacing + k : first + n;
}

/* The namespace record of NS, then the record of ID in its slice of the index. */
static void get(const char* label, uint32_t id) {
  uint8_t want[LABEL] = {0};
  size_t len = strlen(label);
  uint32_t ns, first, end, at;
  struct record r;
  uint64_t n;
  uint8_t* data;
  if (len == 0 || len > LABEL) fail("bad namespace", len);
  memcpy(want, label, len);
  ns = lower_bound(0, ns_count, label_below, want);
  if (ns == ns_count || memcmp(meta + (size_t)NS_RECORD * ns, want, LABEL) != 0)
    fail("no such namespace", ns);
  first = u32(meta + (size_t)NS_RECORD * ns + 32);
  end = first + u32(meta + (size_t)NS_RECORD * ns + 36);
  at = hint_spacing != 0 ? hinted_find(ns, first, end - first, id)
                         : lower_bound(first, end, id_below, &id);
  if (at == end || (r = index_record(at)).file_id != id) fail("not found", id);
  data = payload(&r, &n);
  fwrite(data, 1, (size_t)n, stdout);
  free(data);
}

int main(int argc, char** argv) {
  int k;
  if (argc == 3 || argc < 2) fail("usage: doc_reader ARCHIVE [NS ID...]", (uint64_t)argc);
  open_archive(argv[1]);
  read_extension();
  if (argc == 2) {
    list();
    return 0;
  }
  for (k = 3; k < argc; ++k) get(argv[2], (uint32_t)strtoul(argv[k], NULL, 16));
  return 0;
}
