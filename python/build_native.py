"""Builds marrowvale._native, the compiled cffi module over libmarrowvale_c.

The declarations come from the C interface's own header, so the binding and
the library cannot disagree on a signature: preprocessor lines are dropped,
except the integer constants, whose values cffi takes from the compiled
header. setup.py names the header's and the library's folders
(MARROWVALE_C_INCLUDE_DIR, MARROWVALE_C_LIBRARY_DIR) before it runs this.
"""
import os
import re

from cffi import FFI

INCLUDE_DIR = os.environ["MARROWVALE_C_INCLUDE_DIR"]
LIBRARY_DIR = os.environ["MARROWVALE_C_LIBRARY_DIR"]

# Helpers compiled into the module. Each keeps the library's outputs in a
# struct of the call's own that the Python side releases with *_clear (in a
# finally block, or through ffi.gc), so nothing the library allocated can leak
# or be freed twice, whatever runs between the call and the copy (a signal
# handler that reads too, a finalizer, Ctrl-C).
HELPERS = r"""
typedef struct {
  char* data;     /* the payload; the library's buffer */
  size_t len;
  mv_error* err;
} mvpy_read;

/* A batch read; payload i is packed[offsets[i]:offsets[i + 1]]. */
typedef struct {
  char* packed;   /* malloc'd */
  size_t* offsets;
  mv_status* statuses;
  mv_error** errors;
  size_t count;
} mvpy_batch;
"""

SOURCE = HELPERS + r"""
static mv_status mvpy_archive_read(const mv_archive* archive, const char* ns, size_t ns_len,
                                   uint32_t file_id, mvpy_read* r) {
  void* data = NULL;
  mv_status status = mv_archive_read_alloc(archive, ns, ns_len, file_id, &data, &r->len, &r->err);
  r->data = (char*)data;
  return status;
}

static mv_status mvpy_repo_read(const mv_repo* repo, const char* ns, size_t ns_len,
                                uint32_t file_id, mvpy_read* r) {
  void* data = NULL;
  mv_status status = mv_repo_read_alloc(repo, ns, ns_len, file_id, &data, &r->len, &r->err);
  r->data = (char*)data;
  return status;
}

static void mvpy_read_clear(mvpy_read* r) {
  mv_free(r->data);
  mv_error_free(r->err);
  r->data = NULL;
  r->err = NULL;
}

/* Reads `count` keys with mv_archive_read_many and packs the payloads into one
 * buffer, so Python slices them out rather than calling once per payload to
 * copy and free it. Key i is (labels[label_of[i]], file_ids[i]), the labels
 * packed one after another with their lengths in label_lens: the per-key
 * arrays are built here, with the interpreter lock released, not in Python
 * with it held. On failure the payloads are freed and b->statuses, b->errors
 * tell what failed. */
static mv_status mvpy_read_many(const mv_archive* archive, size_t count, size_t label_count,
                                const char* labels, const size_t* label_lens,
                                const uint32_t* label_of, const uint32_t* file_ids,
                                mvpy_batch* b) {
  size_t total = 0, i;
  mv_status status;
  void** outs = (void**)calloc(count ? count : 1, sizeof(void*));
  size_t* lens = (size_t*)calloc(count ? count : 1, sizeof(size_t));
  const char** ns = (const char**)calloc(count ? count : 1, sizeof(char*));
  size_t* ns_lens = (size_t*)calloc(count ? count : 1, sizeof(size_t));
  const char** starts = (const char**)calloc(label_count ? label_count : 1, sizeof(char*));
  b->offsets = (size_t*)calloc(count + 1, sizeof(size_t));
  b->statuses = (mv_status*)calloc(count ? count : 1, sizeof(mv_status));
  b->errors = (mv_error**)calloc(count ? count : 1, sizeof(mv_error*));
  b->count = count;
  if (outs == NULL || lens == NULL || ns == NULL || ns_lens == NULL || starts == NULL ||
      b->offsets == NULL || b->statuses == NULL || b->errors == NULL) {
    free(outs);
    free(lens);
    free((void*)ns);
    free(ns_lens);
    free((void*)starts);
    return MV_E_OUT_OF_MEMORY;
  }
  for (i = 0; i < label_count; ++i)
    starts[i] = i == 0 ? labels : starts[i - 1] + label_lens[i - 1];
  status = MV_OK;
  for (i = 0; i < count; ++i) {
    if (label_of[i] >= label_count) {
      status = MV_E_INVALID_ARGUMENT;
      break;
    }
    ns[i] = starts[label_of[i]];
    ns_lens[i] = label_lens[label_of[i]];
  }
  free((void*)starts);
  if (status == MV_OK)
    status = mv_archive_read_many(archive, count, ns, ns_lens, file_ids, outs, lens, b->statuses,
                                  b->errors, NULL);
  free((void*)ns);
  free(ns_lens);
  for (i = 0; status == MV_OK && i < count; ++i) {
    if (lens[i] > (size_t)-1 - total) status = MV_E_LIMIT_EXCEEDED;
    total += lens[i];
  }
  if (status == MV_OK) {
    b->packed = (char*)malloc(total ? total : 1);
    if (b->packed == NULL) status = MV_E_OUT_OF_MEMORY;
  }
  for (i = 0; i < count; ++i) {
    if (status == MV_OK) {
      if (lens[i] != 0) memcpy(b->packed + b->offsets[i], outs[i], lens[i]);
      b->offsets[i + 1] = b->offsets[i] + lens[i];
    }
    mv_free(outs[i]);
  }
  free(outs);
  free(lens);
  return status;
}

static void mvpy_batch_clear(mvpy_batch* b) {
  size_t i;
  for (i = 0; b->errors != NULL && i < b->count; ++i) mv_error_free(b->errors[i]);
  free(b->packed);
  free(b->offsets);
  free(b->statuses);
  free(b->errors);
  b->packed = NULL;
  b->offsets = NULL;
  b->statuses = NULL;
  b->errors = NULL;
  b->count = 0;
}
"""


def declarations(header_text):
    """The header as cffi's cdef() reads it."""
    text = re.sub(r"/\*.*?\*/", "", header_text, flags=re.S)
    text = re.sub(r"\\\n", " ", text)
    lines = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("#"):
            constant = re.match(r"#\s*define\s+(MV_(?:FLAG|MAX)_[A-Z0-9_]+)\s+\S+$", stripped)
            if constant:
                lines.append(f"#define {constant.group(1)} ...")
            continue
        if stripped in ('extern "C" {', "}") and "mv_" not in stripped:
            continue
        lines.append(line.replace("MV_API ", ""))
    return "\n".join(lines)


ffibuilder = FFI()
with open(os.path.join(INCLUDE_DIR, "marrowvale", "marrowvale.h"), encoding="utf-8") as f:
    ffibuilder.cdef(declarations(f.read()))
ffibuilder.cdef(HELPERS + """
mv_status mvpy_archive_read(const mv_archive*, const char*, size_t, uint32_t, mvpy_read*);
mv_status mvpy_repo_read(const mv_repo*, const char*, size_t, uint32_t, mvpy_read*);
void mvpy_read_clear(mvpy_read*);
mv_status mvpy_read_many(const mv_archive*, size_t, size_t, const char*, const size_t*,
                         const uint32_t*, const uint32_t*, mvpy_batch*);
void mvpy_batch_clear(mvpy_batch*);
extern "Python" void _marrowvale_on_bad(void*, const char*, size_t, uint32_t, uint32_t,
                                       const char*, size_t);
#define MV_VERSION_NUMBER ...
""")
ffibuilder.set_source(
    "marrowvale._native",
    "#include <stdlib.h>\n#include <string.h>\n#include \"marrowvale/marrowvale.h\"\n" + SOURCE,
    include_dirs=[INCLUDE_DIR],
    library_dirs=[LIBRARY_DIR],
    libraries=["marrowvale_c"],
    # The library travels inside the package, beside this module.
    extra_link_args=["-Wl,-rpath,$ORIGIN"],
)
