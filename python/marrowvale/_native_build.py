"""Builds marrowvale._native, the compiled cffi module over libmarrowvale_c.

The declarations come from the C interface's own header, so the binding and
the library cannot disagree on a signature: preprocessor lines are dropped,
except the integer constants, whose values cffi takes from the compiled
header.
"""
import os
import re

from cffi import FFI

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
INCLUDE_DIR = os.environ.get("MARROWVALE_C_INCLUDE_DIR",
                             os.path.join(REPO, "libs", "marrowvale-c", "include"))
LIBRARY_DIR = os.environ.get("MARROWVALE_C_LIBRARY_DIR",
                             os.path.join(REPO, "build", "release", "libs", "marrowvale-c"))
HEADER = os.path.join(INCLUDE_DIR, "marrowvale", "marrowvale.h")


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


# Runs with the interpreter lock released: one batch, one buffer, so Python
# slices the payloads out rather than making a call per payload to copy and
# free it. Payload i is packed[offsets[i]:offsets[i + 1]]. On failure *packed
# is NULL and the payloads read are left in outs for the caller to free.
PACKED_SOURCE = r"""
#include <stdlib.h>
#include <string.h>
#include "marrowvale/marrowvale.h"

static mv_status mvpy_read_many_packed(const mv_archive* archive, size_t count,
                                       const char* const* ns, const size_t* ns_lens,
                                       const uint32_t* file_ids, void** outs, size_t* lens,
                                       mv_status* statuses, mv_error** errors, char** packed,
                                       size_t* offsets, mv_error** err) {
  size_t total = 0, i;
  char* buffer;
  mv_status status = mv_archive_read_many(archive, count, ns, ns_lens, file_ids, outs, lens,
                                          statuses, errors, err);
  *packed = NULL;
  if (status != MV_OK) return status;
  for (i = 0; i < count; ++i) {
    if (lens[i] > (size_t)-1 - total) return MV_E_LIMIT_EXCEEDED;
    total += lens[i];
  }
  buffer = (char*)malloc(total ? total : 1);
  if (buffer == NULL) return MV_E_OUT_OF_MEMORY;
  offsets[0] = 0;
  for (i = 0; i < count; ++i) {
    if (lens[i] != 0) memcpy(buffer + offsets[i], outs[i], lens[i]);
    offsets[i + 1] = offsets[i] + lens[i];
    mv_free(outs[i]);
    outs[i] = NULL;
  }
  *packed = buffer;
  return MV_OK;
}

static void mvpy_free_packed(char* packed) { free(packed); }
"""

ffibuilder = FFI()
with open(HEADER, encoding="utf-8") as f:
    ffibuilder.cdef(declarations(f.read()))
# The verify callback, the version this module was compiled against, and the
# batch read that hands the payloads back in one buffer.
ffibuilder.cdef("""
mv_status mvpy_read_many_packed(const mv_archive* archive, size_t count, const char* const* ns,
                                const size_t* ns_lens, const uint32_t* file_ids, void** outs,
                                size_t* lens, mv_status* statuses, mv_error** errors,
                                char** packed, size_t* offsets, mv_error** err);
void mvpy_free_packed(char* packed);
extern "Python" void _marrowvale_on_bad(void*, const char*, size_t, uint32_t, uint32_t,
                                       const char*, size_t);
#define MV_VERSION_NUMBER ...
""")
ffibuilder.set_source(
    "marrowvale._native",
    PACKED_SOURCE,
    include_dirs=[INCLUDE_DIR],
    library_dirs=[LIBRARY_DIR],
    libraries=["marrowvale_c"],
    # The library travels inside the package, beside this module.
    extra_link_args=["-Wl,-rpath,$ORIGIN"],
)

if __name__ == "__main__":
    ffibuilder.compile(verbose=True)
