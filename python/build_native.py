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

/* A batch read; payload i is outs[i] of lens[i] bytes (the library's buffers). */
typedef struct {
  char** outs;
  size_t* lens;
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

static void mvpy_batch_clear(mvpy_batch* b) {
  size_t i;
  for (i = 0; b->errors != NULL && i < b->count; ++i) mv_error_free(b->errors[i]);
  for (i = 0; b->outs != NULL && i < b->count; ++i) mv_free(b->outs[i]);
  free(b->outs);
  free(b->lens);
  free(b->statuses);
  free(b->errors);
  b->outs = NULL;
  b->lens = NULL;
  b->statuses = NULL;
  b->errors = NULL;
  b->count = 0;
}

/* mv_archive_read_many and mv_repo_read_many, called alike. */
typedef mv_status (*mvpy_many_fn)(const void*, size_t, const char* const*, const size_t*,
                                  const uint32_t*, void**, size_t*, mv_status*, mv_error**,
                                  mv_error**);

static mv_status mvpy_archive_many(const void* archive, size_t count, const char* const* ns,
                                   const size_t* ns_lens, const uint32_t* file_ids, void** outs,
                                   size_t* lens, mv_status* statuses, mv_error** errors,
                                   mv_error** err) {
  return mv_archive_read_many((const mv_archive*)archive, count, ns, ns_lens, file_ids, outs, lens,
                              statuses, errors, err);
}

static mv_status mvpy_repo_many(const void* repo, size_t count, const char* const* ns,
                                const size_t* ns_lens, const uint32_t* file_ids, void** outs,
                                size_t* lens, mv_status* statuses, mv_error** errors,
                                mv_error** err) {
  return mv_repo_read_many((const mv_repo*)repo, count, ns, ns_lens, file_ids, outs, lens,
                           statuses, errors, err);
}

/* Reads `count` keys in one batch call into `b`. Key i is (labels +
 * label_starts[label_of[i]] of label_lens[label_of[i]] bytes, file_ids[i]):
 * the per-key arrays are built here, with the interpreter lock released, not
 * in Python with it held. Whatever `b` held is released first, so Python reads
 * a long batch a slice at a time into one struct, and memory follows the
 * slice, not the batch. b->statuses and b->errors tell what failed. */
static mv_status mvpy_read_many(mvpy_many_fn read_many, const void* handle, size_t count,
                                size_t label_count, const char* labels,
                                const size_t* label_starts, const size_t* label_lens,
                                const uint32_t* label_of, const uint32_t* file_ids,
                                mvpy_batch* b) {
  size_t i;
  mv_status status;
  const char** ns;
  size_t* ns_lens;
  mvpy_batch_clear(b);
  ns = (const char**)calloc(count ? count : 1, sizeof(char*));
  ns_lens = (size_t*)calloc(count ? count : 1, sizeof(size_t));
  b->outs = (char**)calloc(count ? count : 1, sizeof(char*));
  b->lens = (size_t*)calloc(count ? count : 1, sizeof(size_t));
  b->statuses = (mv_status*)calloc(count ? count : 1, sizeof(mv_status));
  b->errors = (mv_error**)calloc(count ? count : 1, sizeof(mv_error*));
  b->count = count;
  status = MV_OK;
  if (ns == NULL || ns_lens == NULL || b->outs == NULL || b->lens == NULL || b->statuses == NULL ||
      b->errors == NULL)
    status = MV_E_OUT_OF_MEMORY;
  for (i = 0; status == MV_OK && i < count; ++i) {
    if (label_of[i] >= label_count) {
      status = MV_E_INVALID_ARGUMENT;
      break;
    }
    ns[i] = labels + label_starts[label_of[i]];
    ns_lens[i] = label_lens[label_of[i]];
  }
  if (status == MV_OK)
    status = read_many(handle, count, ns, ns_lens, file_ids, (void**)b->outs, b->lens,
                       b->statuses, b->errors, NULL);
  else
    mvpy_batch_clear(b);
  free((void*)ns);
  free(ns_lens);
  return status;
}

#define MVPY_READ_MANY(name, fn, type)                                                          \
  static mv_status name(const type* handle, size_t count, size_t label_count,                  \
                        const char* labels, const size_t* label_starts,                         \
                        const size_t* label_lens, const uint32_t* label_of,                     \
                        const uint32_t* file_ids, mvpy_batch* b) {                              \
    return mvpy_read_many(fn, handle, count, label_count, labels, label_starts, label_lens,     \
                          label_of, file_ids, b);                                               \
  }
MVPY_READ_MANY(mvpy_archive_read_many, mvpy_archive_many, mv_archive)
MVPY_READ_MANY(mvpy_repo_read_many, mvpy_repo_many, mv_repo)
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
mv_status mvpy_archive_read_many(const mv_archive*, size_t, size_t, const char*, const size_t*,
                                 const size_t*, const uint32_t*, const uint32_t*, mvpy_batch*);
mv_status mvpy_repo_read_many(const mv_repo*, size_t, size_t, const char*, const size_t*,
                              const size_t*, const uint32_t*, const uint32_t*, mvpy_batch*);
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
