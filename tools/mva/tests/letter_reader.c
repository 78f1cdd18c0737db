/* A reader of MVA v2 archives written from the format's tables alone, with
 * none of this project's code: it checks that what the tool writes is read
 * by any reader that follows the format, and that such a reader never needs
 * to know about flag 0x02 or the bytes it marks.
 *
 *   letter_reader ARCHIVE            lists "NAMESPACE FILE_ID SIZE" per record
 *   letter_reader ARCHIVE NS ID      writes the payload of NS:ID (hex id) to stdout
 *
 * Exit status 0 on success, 1 on any failure (with a message on stderr). */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

static FILE* f;
static uint64_t file_len;

static void fail(const char* what) {
  fprintf(stderr, "letter_reader: %s\n", what);
  exit(1);
}

static void read_at(void* buf, uint64_t len, uint64_t at) {
  if (at > file_len || len > file_len - at) fail("read past the end of the file");
  if (fseeko(f, (off_t)at, SEEK_SET) != 0) fail("seek failed");
  if (len > 0 && fread(buf, 1, (size_t)len, f) != len) fail("short read");
}

static uint32_t u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint64_t u64(const uint8_t* p) { return (uint64_t)u32(p) | (uint64_t)u32(p + 4) << 32; }

struct record {
  uint8_t ns[32];
  uint32_t file_id, type_id, size, comp_size;
  uint64_t offset;
  uint8_t flags;
};

static uint32_t entry_count, ns_count;
static uint64_t index_offset;
static uint8_t* meta;

static struct record index_record(uint32_t i) {
  uint8_t b[60];
  struct record r;
  read_at(b, 60, index_offset + (uint64_t)i * 60);
  memcpy(r.ns, b, 32);
  r.file_id = u32(b + 32);
  r.type_id = u32(b + 36);
  r.offset = u64(b + 40);
  r.size = u32(b + 48);
  r.comp_size = u32(b + 52);
  r.flags = b[56]; /* only bits 0x01 (compressed) and 0x04 (pruned) mean anything */
  /* b[57] storage_id and b[58..59] reserved: written as 0, not read. */
  return r;
}

static void open_archive(const char* path) {
  uint8_t h[24];
  uint32_t metadata_size, i, expected = 0;
  f = fopen(path, "rb");
  if (!f) fail("cannot open the archive");
  if (fseeko(f, 0, SEEK_END) != 0) fail("seek failed");
  file_len = (uint64_t)ftello(f);
  read_at(h, 24, 0);
  if (memcmp(h, "MVA\0", 4) != 0) fail("bad magic");
  if (u32(h + 4) != 2) fail("bad version");
  entry_count = u32(h + 8);
  index_offset = u64(h + 12);
  metadata_size = u32(h + 20);
  if ((uint64_t)entry_count * 60 > UINT32_MAX) fail("index size overflow");
  if (index_offset + (uint64_t)entry_count * 60 > file_len) fail("index beyond the file");
  if (index_offset < metadata_size || index_offset - metadata_size < 24) fail("bad metadata offset");
  if (entry_count > 0 && metadata_size == 0) fail("no metadata");
  if (metadata_size == 0) return;
  meta = malloc(metadata_size);
  if (!meta) fail("out of memory");
  read_at(meta, metadata_size, index_offset - metadata_size);
  ns_count = u32(meta);
  if ((uint64_t)4 + 40 * (uint64_t)ns_count != metadata_size) fail("metadata size mismatch");
  for (i = 0; i < ns_count; ++i) {
    const uint8_t* rec = meta + 4 + 40 * i;
    if (rec[0] == 0) fail("empty namespace");
    if (i > 0 && memcmp(rec - 40, rec, 32) >= 0) fail("namespaces not sorted");
    if (u32(rec + 32) != expected) fail("namespaces not contiguous");
    expected += u32(rec + 36);
  }
  if (expected != entry_count) fail("namespaces do not cover the index");
}

static void print_label(const uint8_t* ns, FILE* out) {
  int k;
  for (k = 0; k < 32 && ns[k] != 0; ++k) fputc(ns[k], out);
}

static void write_payload(const struct record* r) {
  uint8_t *stored, *out;
  if (r->offset + r->comp_size > file_len) fail("payload beyond the file");
  stored = malloc(r->comp_size ? r->comp_size : 1);
  if (!stored) fail("out of memory");
  read_at(stored, r->comp_size, r->offset);
  if (!(r->flags & 0x01)) {
    fwrite(stored, 1, r->comp_size, stdout);
  } else {
    size_t n;
    out = malloc(r->size ? r->size : 1);
    if (!out) fail("out of memory");
    n = ZSTD_decompress(out, r->size, stored, r->comp_size);
    if (ZSTD_isError(n) || n != r->size) fail("bad zstd frame");
    fwrite(out, 1, n, stdout);
    free(out);
  }
  free(stored);
}

int main(int argc, char** argv) {
  uint32_t i;
  if (argc != 2 && argc != 4) fail("usage: letter_reader ARCHIVE [NS ID]");
  open_archive(argv[1]);
  if (argc == 2) {
    for (i = 0; i < entry_count; ++i) {
      struct record r = index_record(i);
      print_label(r.ns, stdout);
      printf(" %08X %u\n", r.file_id, r.size);
    }
    return 0;
  }
  {
    uint8_t want[32] = {0};
    uint32_t id = (uint32_t)strtoul(argv[3], NULL, 16);
    size_t len = strlen(argv[2]);
    int lo = 0, hi = (int)ns_count - 1;
    if (len == 0 || len > 32) fail("bad namespace");
    memcpy(want, argv[2], len);
    while (lo <= hi) { /* namespace records, then the slice of the index */
      int mid = lo + (hi - lo) / 2;
      const uint8_t* rec = meta + 4 + 40 * mid;
      int c = memcmp(rec, want, 32);
      if (c == 0) {
        int64_t a = u32(rec + 32), b = (int64_t)u32(rec + 32) + u32(rec + 36) - 1;
        while (a <= b) {
          int64_t m = a + (b - a) / 2;
          struct record r = index_record((uint32_t)m);
          if (r.file_id == id) {
            write_payload(&r);
            return 0;
          }
          if (r.file_id < id) a = m + 1; else b = m - 1;
        }
        break;
      }
      if (c < 0) lo = mid + 1; else hi = mid - 1;
    }
    fail("not found");
  }
  return 1;
}
