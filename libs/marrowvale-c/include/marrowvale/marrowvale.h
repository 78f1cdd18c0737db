/* marrowvale.h: the C interface of the Marrowvale content library.
 *
 * MVA archives hold DAT records addressed by a namespace label ("eor/portal")
 * and a 32-bit file id. This interface opens archives (files, memory, URLs),
 * stacks them into repositories, reads and lists their entries, decodes the
 * known records to JSON, and writes and updates archives. It is C99, and the
 * one shared library behind it (libmarrowvale_c) exports nothing but the mv_
 * functions declared here.
 *
 * Conventions that hold for every declaration below:
 *
 * - Status. Every function that can fail returns an mv_status: MV_OK (0) on
 *   success, another value on failure. Outputs are written only on success,
 *   unless a function says otherwise.
 * - Errors. The last parameter of those functions, `mv_error** err`, may be
 *   NULL. Otherwise *err is set to NULL on entry and, on failure, to a new
 *   error object (message, full cause chain, status) that the caller frees
 *   with mv_error_free(). When not even that object can be allocated, *err
 *   stays NULL and the status still tells what happened. No state is kept
 *   between calls: there is no "last error".
 * - Text. All text is UTF-8, paths included. Text inputs are a pointer and a
 *   length in bytes (no terminating NUL needed; NULL is accepted with length
 *   0). A path or URL that is not valid UTF-8, that holds a NUL byte or that
 *   is longer than MV_MAX_PATH_BYTES is MV_E_INVALID_ARGUMENT. A namespace
 *   label is 1 to 32 bytes of UTF-8 without NUL; any other label is
 *   MV_E_INVALID_NAMESPACE. Lengths are checked against these bounds before
 *   a byte of the text is read.
 * - Borrowed outputs. `const char*` results come with their length, are
 *   NUL-terminated (the length leaves the NUL out) and belong to the handle
 *   they were read from: valid until it is freed, or for an iterator until its
 *   next mv_iter_next(). A message that quotes a caller's bytes may hold a
 *   NUL before its end: the length is what counts.
 * - Owned outputs. Buffers returned through `void**` or `char**` are
 *   allocated by the library; free them with mv_free().
 * - Optional outputs. Pointer parameters documented as optional may be NULL
 *   and are then not written. Every other pointer is required: NULL is
 *   MV_E_INVALID_ARGUMENT.
 * - Handles. Opaque; created by *_create / *_open functions (which set *out
 *   only on success) and released by the matching *_free function, which
 *   accepts NULL. Using a handle after freeing it is a bug of the caller; the
 *   library notices it where it cheaply can and answers
 *   MV_E_INVALID_ARGUMENT, but that is best-effort, not a guarantee.
 * - Threads. Archive, repository and emote catalog handles do not change once
 *   open: any number of threads may call any function on one of them at the
 *   same time, without locking (freeing it, of course, only once they are
 *   done). Options, iterators, writers, updaters and error objects belong to
 *   one thread at a time (they may be handed from one thread to another). The
 *   library keeps no global state.
 * - Failures inside. No C++ exception ever leaves a function: running out of
 *   memory is MV_E_OUT_OF_MEMORY, anything unforeseen MV_E_INTERNAL.
 */
#ifndef MARROWVALE_MARROWVALE_H
#define MARROWVALE_MARROWVALE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(MV_BUILDING_LIBRARY)
#define MV_API __declspec(dllexport)
#else
#define MV_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define MV_API __attribute__((visibility("default")))
#else
#define MV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

/* The version of this header; the build checks it against the project's. */
#define MV_VERSION_MAJOR 0
#define MV_VERSION_MINOR 1
#define MV_VERSION_PATCH 0
#define MV_VERSION_NUMBER (MV_VERSION_MAJOR * 10000 + MV_VERSION_MINOR * 100 + MV_VERSION_PATCH)
#define MV_QUOTE_(x) #x
#define MV_EXPAND_AND_QUOTE_(x) MV_QUOTE_(x)
#define MV_VERSION_STRING                \
  MV_EXPAND_AND_QUOTE_(MV_VERSION_MAJOR) \
  "." MV_EXPAND_AND_QUOTE_(MV_VERSION_MINOR) "." MV_EXPAND_AND_QUOTE_(MV_VERSION_PATCH)

/* The version of the library loaded at run time, "MAJOR.MINOR.PATCH" (static
 * storage). Compare with MV_VERSION_STRING to detect a mismatched library. */
MV_API const char* mv_version(void);
/* The same as a number: MAJOR * 10000 + MINOR * 100 + PATCH. */
MV_API unsigned mv_version_number(void);

/* ---- Status and errors -------------------------------------------------- */

/* What a call came to. The values never change; new ones are only added.
 * Every value fits in an int and the enum has the size of an int on the
 * platforms the library supports (built without -fshort-enums); bindings
 * may declare it as a 32-bit signed integer.
 * 1 to 14 are the data library's error kinds, in its order; 64 and up are
 * failures of this interface and of the content layer. */
typedef enum mv_status {
  MV_OK = 0,
  MV_E_IO = 1,                      /* reading or writing failed (see mv_error_os_code) */
  MV_E_BIN_READ = 2,                /* bytes did not decode */
  MV_E_NOT_FOUND = 3,               /* no entry under the key, no such token */
  MV_E_DUPLICATE_ID = 4,            /* a file id given twice */
  MV_E_DUPLICATE_NAMESPACED_ID = 5, /* a key added twice to a writer */
  MV_E_INVALID_MAGIC = 6,           /* not an MVA archive */
  MV_E_UNSUPPORTED_VERSION = 7,     /* an MVA version this library does not read */
  MV_E_INVALID_NAMESPACE = 8,       /* a namespace label that is not valid */
  MV_E_CORRUPTION = 9,              /* the archive contradicts itself, a checksum mismatch */
  MV_E_DECOMPRESSION_FAILED = 10,   /* a stored payload did not decompress */
  MV_E_PATH = 11,                   /* a file could not be opened (see mv_error_os_code) */
  MV_E_OTHER = 12,                  /* any other failure of the data library */
  MV_E_LIMIT_EXCEEDED = 13,         /* a size over the read limits or the format's */
  MV_E_OUT_OF_MEMORY = 14,          /* an allocation failed */
  MV_E_INVALID_ARGUMENT = 64,       /* a caller's argument is not acceptable */
  MV_E_CONTENT = 65,                /* a record is missing or does not decode */
  MV_E_BUFFER_TOO_SMALL = 66,       /* the caller's buffer cannot hold the result */
  MV_E_UNSUPPORTED = 67,            /* not built into this library (URLs) */
  MV_E_INTERNAL = 68                /* a fault of the library itself */
} mv_status;

/* The name of a status as spelt above ("MV_E_NOT_FOUND"), or "unknown
 * status" for any other number; static storage. */
MV_API const char* mv_status_name(int status);

/* The error object of a failed call. */
typedef struct mv_error mv_error;

/* Frees an error object; NULL is ignored. */
MV_API void mv_error_free(mv_error* error);
/* The status of the failure; MV_OK for NULL. */
MV_API mv_status mv_error_status(const mv_error* error);
/* The failure's own message, worded as the C++ library words it ("File ID
 * 0E000004 not found in provider"). Owned by the error; "" for NULL. `len` is
 * optional. */
MV_API const char* mv_error_message(const mv_error* error, size_t* len);
/* The message followed by one "\n  caused by: ..." line per cause behind it,
 * no line break at the end. Owned by the error; "" for NULL. `len` is optional. */
MV_API const char* mv_error_long_form(const mv_error* error, size_t* len);
/* The operating system's error number (errno) behind the failure, or 0 when
 * there is none. */
MV_API int mv_error_os_code(const mv_error* error);

/* Frees a buffer the library returned through void** or char**; NULL is ignored. */
MV_API void mv_free(void* buffer);

/* ---- Options ------------------------------------------------------------ */

/* Settings for opening and writing archives, set one at a time. Functions
 * that take an options handle read what concerns them and ignore the rest;
 * NULL means every default. New options only add values. Functions take an
 * option as an int, so that any number a caller passes is well defined. */
typedef enum mv_option {
  /* Readers: the largest payload served, stored and decoded. 64 MiB by
   * default. An archive's claims above it fail with MV_E_LIMIT_EXCEEDED. */
  MV_OPT_MAX_PAYLOAD_SIZE = 1,
  /* Readers: the most namespaces an archive may declare; 65536 by default,
   * at most UINT32_MAX. */
  MV_OPT_MAX_NAMESPACES = 2,
  /* Readers: 1 checks the stored checksum of every payload read
   * (MV_E_CORRUPTION on a mismatch); 0 by default. */
  MV_OPT_VERIFY_CHECKSUMS = 3,
  /* Archives and repositories opened from files: 1 reads them through a
   * memory map. Faster, but a file truncated by someone else while open can
   * crash the process. 0 by default. */
  MV_OPT_MEMORY_MAPPED = 4,
  /* Writers: threads that compress; 1 by default, 0 for one per processor
   * available, at most MV_MAX_JOBS. The archive is the same for any number. */
  MV_OPT_JOBS = 5,
  /* Writers and the updater: 1 stores a checksum with each payload, 0 does
   * not. Writers default to 0; the updater, unless set, checksums new
   * payloads only when every entry of the archive already has one. */
  MV_OPT_CHECKSUM = 6,
  /* Writers and the updater: 1 (the default) compresses a payload with zstd
   * when that makes it smaller; 0 stores every payload as it is. */
  MV_OPT_COMPRESS = 7,
  /* Writers: 1 replaces a file already at the target path; 0 (the default)
   * refuses to. */
  MV_OPT_OVERWRITE = 8,
  /* Writers and the updater: 1 writes lookup hints after the index, so that
   * a lookup reads one small window of it (for archives read over a
   * network); 0 (the default) writes the archive without. The updater keeps
   * the hints of an archive that has them. */
  MV_OPT_HINTS = 9,
  /* Readers and repositories: 1 opens only archives signed by a key given to
   * mv_options_add_trusted_key() whose signature verifies (anything else
   * fails to open, and a repository with such a layer fails to mount), and
   * checks every index window and payload read against its signed hash
   * (MV_E_CORRUPTION on a mismatch). 0 (the default) ignores signatures. */
  MV_OPT_REQUIRE_SIGNATURE = 10,
  /* Readers under MV_OPT_REQUIRE_SIGNATURE: the most bytes each spends keeping
   * the index windows it has checked (5,888 bytes a window), so that a later
   * lookup in one neither reads nor hashes it again; 23 MiB (4,096 windows)
   * by default, 0 keeps none. */
  MV_OPT_MAX_CHECKED_WINDOWS_MEMORY = 11,
  /* Writers and the updater: the zstd level of the payloads compressed, from
   * 1 (fastest) to MV_MAX_LEVEL (smallest); 3 by default. */
  MV_OPT_LEVEL = 12
} mv_option;

#define MV_MAX_JOBS 1024
#define MV_MAX_LEVEL 19
/* The longest path or URL taken, in bytes (the longest a Windows path can be). */
#define MV_MAX_PATH_BYTES 32768

typedef struct mv_options mv_options;

/* A new options handle with every default. */
MV_API mv_status mv_options_create(mv_options** out, mv_error** err);
MV_API void mv_options_free(mv_options* options);
/* Sets one option (an MV_OPT_* value). An unknown option, or a value out of
 * its range (on/off options take 0 or 1), is MV_E_INVALID_ARGUMENT and
 * changes nothing. */
MV_API mv_status mv_options_set_u64(mv_options* options, int option, uint64_t value,
                                    mv_error** err);
/* The current value of one option (MV_OPT_CHECKSUM reads 0 while unset). */
MV_API mv_status mv_options_get_u64(const mv_options* options, int option, uint64_t* value,
                                    mv_error** err);
/* Trusts the publisher whose 32-byte Ed25519 public key is at `key`; any
 * other length, and a key that cannot be trusted (the identity or another
 * point of small order, under which made-up signatures verify, or an encoding
 * that is not canonical), is MV_E_INVALID_ARGUMENT. Keys add up;
 * MV_OPT_REQUIRE_SIGNATURE puts them to use. */
MV_API mv_status mv_options_add_trusted_key(mv_options* options, const void* key, size_t len,
                                            mv_error** err);
/* Trusts the publisher whose public key is in the file at `path` (the KEY.pub
 * file `mva keygen` writes). A file that cannot be read, is no public key file
 * (a secret key file is named as one) or holds a key that cannot be trusted
 * is MV_E_PATH, naming it, and changes nothing. */
MV_API mv_status mv_options_add_trusted_key_file(mv_options* options, const char* path,
                                                 size_t path_len, mv_error** err);
/* Signs what the writers and the updater write with the Ed25519 secret key
 * in the file at `path` (readable by its owner only, as `mva keygen` writes
 * it). The key is read now and kept, wiped when the last
 * handle holding it is freed; a later call replaces it. A file that is not
 * such a key is MV_E_PATH, naming it. The updater signs an archive that is
 * signed already only when its old signature verifies under this key or a
 * trusted one (mv_options_add_trusted_key) and every entry matches its
 * signed hash: otherwise mv_updater_open() fails and the file stays as it
 * was. Without a key the updater leaves an archive unsigned. */
MV_API mv_status mv_options_set_signing_key(mv_options* options, const char* path, size_t path_len,
                                            mv_error** err);

/* ---- Archives ----------------------------------------------------------- */

/* One MVA archive open for reading. Open handles are immutable: see Threads. */
typedef struct mv_archive mv_archive;

/* Flag bits of an entry, as mv_archive_stat() and mv_iter_entry() give them. */
#define MV_FLAG_COMPRESSED 0x01u /* stored as zstd frames */
#define MV_FLAG_CHECKSUM 0x02u   /* carries a checksum of its stored bytes */
#define MV_FLAG_PRUNED 0x04u     /* loses to an unpruned entry of the same key in a stack */

/* Opens the archive file at `path` (reads MV_OPT_MAX_PAYLOAD_SIZE,
 * MV_OPT_MAX_NAMESPACES, MV_OPT_VERIFY_CHECKSUMS, MV_OPT_MEMORY_MAPPED).
 * Checks the header and the namespace records; entries are read on demand.
 * MV_E_PATH when the file cannot be opened or is not a regular file,
 * MV_E_INVALID_MAGIC, MV_E_UNSUPPORTED_VERSION, MV_E_CORRUPTION,
 * MV_E_LIMIT_EXCEEDED for what it holds. */
MV_API mv_status mv_archive_open(const char* path, size_t path_len, const mv_options* options,
                                 mv_archive** out, mv_error** err);
/* Opens an archive held in memory: the `size` bytes at `bytes` are copied, so
 * the caller's buffer may go as soon as the call returns. */
MV_API mv_status mv_archive_open_memory(const void* bytes, size_t size, const mv_options* options,
                                        mv_archive** out, mv_error** err);
/* Opens the archive an http:// or https:// URL names, read by range requests
 * through a block cache. MV_E_UNSUPPORTED when the library was built
 * without HTTP; MV_E_IO (naming the URL) when the server cannot be reached
 * or answers wrongly. */
MV_API mv_status mv_archive_open_url(const char* url, size_t url_len, const mv_options* options,
                                     mv_archive** out, mv_error** err);
MV_API void mv_archive_free(mv_archive* archive);

/* Facts of the header and the file. Each output is optional. */
MV_API mv_status mv_archive_info(const mv_archive* archive, uint32_t* version,
                                 uint32_t* entry_count, uint64_t* file_length,
                                 uint64_t* index_offset, uint32_t* metadata_size, mv_error** err);
/* The number of namespaces, which are numbered 0 to count - 1 in byte order
 * of their labels. */
MV_API mv_status mv_archive_namespace_count(const mv_archive* archive, size_t* count,
                                            mv_error** err);
/* Namespace number `index`: its label (owned by the archive), and the slice
 * of the index holding its entries. Each output is optional; an index past
 * the last is MV_E_INVALID_ARGUMENT. */
MV_API mv_status mv_archive_namespace(const mv_archive* archive, size_t index, const char** label,
                                      size_t* label_len, uint32_t* first_entry,
                                      uint32_t* entry_count, mv_error** err);

/* What the index says of one key without reading its payload: type id,
 * payload size, stored size and flags (MV_FLAG_*), each optional.
 * MV_E_NOT_FOUND when the archive does not hold the key. */
MV_API mv_status mv_archive_stat(const mv_archive* archive, const char* ns, size_t ns_len,
                                 uint32_t file_id, uint32_t* type_id, uint64_t* size,
                                 uint64_t* stored_size, uint32_t* flags, mv_error** err);
/* Sets *found to 1 when the archive holds the key, else 0 (a missing key is
 * not an error; a bad label or a failed read is). */
MV_API mv_status mv_archive_contains(const mv_archive* archive, const char* ns, size_t ns_len,
                                     uint32_t file_id, int* found, mv_error** err);
/* Reads the payload of one key, decompressed and checked, into the caller's
 * buffer of `capacity` bytes (`buffer` may be NULL when `capacity` is 0).
 * Sets *len to the payload's length. MV_E_BUFFER_TOO_SMALL, with *len set to
 * the length needed and nothing written, when it does not fit; the payload
 * was read to learn that, so size buffers from mv_archive_stat() or use
 * mv_archive_read_alloc(). MV_E_NOT_FOUND for a missing key; the reader's
 * errors (MV_E_CORRUPTION, MV_E_DECOMPRESSION_FAILED, MV_E_LIMIT_EXCEEDED,
 * MV_E_IO...) for a damaged archive. */
MV_API mv_status mv_archive_read(const mv_archive* archive, const char* ns, size_t ns_len,
                                 uint32_t file_id, void* buffer, size_t capacity, size_t* len,
                                 mv_error** err);
/* As mv_archive_read(), into a new buffer set in *out (free with mv_free();
 * never NULL on success, even for an empty payload). */
MV_API mv_status mv_archive_read_alloc(const mv_archive* archive, const char* ns, size_t ns_len,
                                       uint32_t file_id, void** out, size_t* len, mv_error** err);
/* Reads `count` keys in one call (so a binding releases its interpreter lock
 * once). Key i is (ns[i], ns_lens[i], file_ids[i]). For each i, statuses[i]
 * receives the status of that read, outs[i] a new buffer (free with
 * mv_free(); NULL when the read failed) and lens[i] its length; when
 * `errors` (optional, an array of `count`) is given, errors[i] receives the
 * error object of a failed read or NULL. Every key is read whatever the
 * others do. Returns MV_OK when every read succeeded, else the status of
 * the first that failed, with its error in *err: an object of its own beside
 * errors[i], each freed by the caller. MV_E_INVALID_ARGUMENT, with no array
 * written, when an array is missing. */
MV_API mv_status mv_archive_read_many(const mv_archive* archive, size_t count,
                                      const char* const* ns, const size_t* ns_lens,
                                      const uint32_t* file_ids, void** outs, size_t* lens,
                                      mv_status* statuses, mv_error** errors, mv_error** err);

/* Told of each unsound entry mv_archive_verify() finds: its namespace, its
 * position in the index, its file id (0 when the index record itself could
 * not be read) and what is wrong. The strings live for the call only. The
 * function must return normally (no longjmp, no C++ exception). */
typedef void (*mv_bad_entry_fn)(void* user, const char* ns, size_t ns_len, uint32_t index,
                                uint32_t file_id, const char* message, size_t message_len);
/* Reads every index record and every payload back: each record must name its
 * namespace, file ids must ascend, each payload must decompress to its size,
 * and every stored checksum must match (checked whatever the options the
 * archive was opened with). Calls `on_bad` (optional) for each unsound entry
 * with `user`. *checked (optional) receives the number of entries examined,
 * *bad (optional) the number found unsound. Returns MV_OK when the check ran,
 * whatever it found. */
MV_API mv_status mv_archive_verify(const mv_archive* archive, mv_bad_entry_fn on_bad, void* user,
                                   uint64_t* checked, uint64_t* bad, mv_error** err);

/* What a signature says, as mv_archive_verify_summary() found it. */
typedef enum mv_signature_state {
  MV_SIGNATURE_NONE = 0,      /* the archive is not signed */
  MV_SIGNATURE_UNCHECKED = 1, /* signed by a key not given to mv_options_add_trusted_key() */
  MV_SIGNATURE_INVALID = 2,   /* signed by a trusted key, but the signature does not verify */
  MV_SIGNATURE_TRUSTED = 3    /* signed by a trusted key, and the signature verifies */
} mv_signature_state;

/* What mv_archive_verify_summary() went through. */
typedef struct mv_verify_summary {
  uint64_t entries;       /* entries examined: each record's structure, each payload read whole */
  uint64_t bad;           /* entries found unsound, each told to `on_bad` once */
  uint64_t payload_bytes; /* payload bytes read whole and decompressed */
  uint64_t checksummed;   /* entries whose stored checksum was checked */
  uint64_t hashed;        /* entries checked against the entry hashes of a signed archive */
  int signature;          /* an mv_signature_state, checked against the options' trusted keys */
} mv_verify_summary;

/* mv_archive_verify(), and in a signed archive each index window and entry
 * against its hash whatever the options (which catches accidents without a
 * key; only a trusted signature vouches for the hashes), and the signature
 * against the trusted keys of the options the archive was opened with.
 * Fills *summary (required). Returns MV_OK when the check ran, whatever it
 * found: an archive is sound when summary->bad is 0 and, if it must be
 * trusted, summary->signature is MV_SIGNATURE_TRUSTED. */
MV_API mv_status mv_archive_verify_summary(const mv_archive* archive, mv_bad_entry_fn on_bad,
                                           void* user, mv_verify_summary* summary, mv_error** err);

/* ---- Iterating entries -------------------------------------------------- */

/* A walk over entries in order of (namespace label bytes, file id), reading
 * the index a chunk at a time whatever its size. It keeps what it walks
 * alive: the archive or repository handle may be freed before it. One
 * thread at a time. */
typedef struct mv_iter mv_iter;

/* A walk over the archive's index from the first key at or after (from_ns,
 * from_id), or from the start when `from_ns` is NULL (with `from_ns_len` 0;
 * `from_id` is then ignored). A start in a namespace the archive lacks begins
 * at the next namespace. */
MV_API mv_status mv_archive_iter_open(const mv_archive* archive, const char* from_ns,
                                      size_t from_ns_len, uint32_t from_id, mv_iter** out,
                                      mv_error** err);
/* Moves to the next entry: *done is 0 when there is one, 1 after the last.
 * A walk that failed (a damaged index: MV_E_CORRUPTION, MV_E_IO...) fails
 * the same way on every later call. */
MV_API mv_status mv_iter_next(mv_iter* iter, int* done, mv_error** err);
/* The current entry: namespace label (owned by the iterator, valid until the
 * next mv_iter_next()), file id, type id, payload size, stored size and flags
 * (MV_FLAG_*); each output optional. MV_E_INVALID_ARGUMENT before the first
 * mv_iter_next() and after the last. In a repository view, the entry of the
 * layer that wins the key. */
MV_API mv_status mv_iter_entry(const mv_iter* iter, const char** ns, size_t* ns_len,
                               uint32_t* file_id, uint32_t* type_id, uint64_t* size,
                               uint64_t* stored_size, uint32_t* flags, mv_error** err);
/* In a repository view: the layer (see mv_repo_layer()) whose entry wins the
 * current key, and how many lower layers hold the key too and are hidden.
 * Over an archive: layer 0, none hidden. Each output optional. */
MV_API mv_status mv_iter_layers(const mv_iter* iter, size_t* winner, size_t* hidden_count,
                                mv_error** err);
/* Hidden entry number k (0 to hidden_count - 1, in layer order) of the
 * current key: its layer, type id, payload size, stored size and flags; each
 * output optional. */
MV_API mv_status mv_iter_hidden(const mv_iter* iter, size_t k, size_t* layer, uint32_t* type_id,
                                uint64_t* size, uint64_t* stored_size, uint32_t* flags,
                                mv_error** err);
MV_API void mv_iter_free(mv_iter* iter);

/* ---- Repositories ------------------------------------------------------- */

/* Archives stacked as layers: for each key, the first layer holding it
 * unpruned wins (failing that, the first pruned one). Immutable once open. */
typedef struct mv_repo mv_repo;

/* Mounts every archive of a directory whose extension is exactly ".mva" and
 * that declares a namespace: more namespaces first, then by path. Archives
 * that cannot be read are skipped with a reason (mv_repo_skipped()); a
 * failure of the machine (no memory or descriptors, an I/O error, no
 * permission) fails the mount. Reads the reader options. */
MV_API mv_status mv_repo_open_dir(const char* path, size_t path_len, const mv_options* options,
                                  mv_repo** out, mv_error** err);
/* Mounts `count` sources in the order given, the first on top: sources[i] of
 * lens[i] bytes is a URL (http://, https://), an archive file, or a
 * directory mounted as mv_repo_open_dir() does. A source that cannot be
 * opened fails the mount; a URL fails with MV_E_UNSUPPORTED when the library
 * was built without HTTP. */
MV_API mv_status mv_repo_open_sources(size_t count, const char* const* sources, const size_t* lens,
                                      const mv_options* options, mv_repo** out, mv_error** err);
MV_API void mv_repo_free(mv_repo* repo);

/* The number of mounted archives (layers), numbered from 0 in precedence order. */
MV_API mv_status mv_repo_layer_count(const mv_repo* repo, size_t* count, mv_error** err);
/* The path or URL of layer `index` (owned by the repository; a path that is
 * not UTF-8 shows U+FFFD in place of each bad sequence); `path_len` optional. */
MV_API mv_status mv_repo_layer(const mv_repo* repo, size_t index, const char** path,
                               size_t* path_len, mv_error** err);
/* The number of archives mounting passed over. */
MV_API mv_status mv_repo_skipped_count(const mv_repo* repo, size_t* count, mv_error** err);
/* Skipped archive number `index`: its path and why it was skipped (both
 * owned by the repository; each output optional). */
MV_API mv_status mv_repo_skipped(const mv_repo* repo, size_t index, const char** path,
                                 size_t* path_len, const char** reason, size_t* reason_len,
                                 mv_error** err);

/* As mv_archive_read() and mv_archive_read_alloc(), from the layer that wins
 * the key; a failure in that layer is reported, never covered by another.
 * Under MV_OPT_REQUIRE_SIGNATURE a layer above the winner whose lookup fails
 * (a damaged index window, say) fails the read too (MV_E_CORRUPTION, naming
 * that layer): a lower layer wins only where each one above proved its miss. */
MV_API mv_status mv_repo_read(const mv_repo* repo, const char* ns, size_t ns_len, uint32_t file_id,
                              void* buffer, size_t capacity, size_t* len, mv_error** err);
MV_API mv_status mv_repo_read_alloc(const mv_repo* repo, const char* ns, size_t ns_len,
                                    uint32_t file_id, void** out, size_t* len, mv_error** err);
/* As mv_archive_stat(), of the entry of the layer that wins the key, found as
 * mv_repo_read() finds it (flags include MV_FLAG_PRUNED when only pruned
 * entries hold the key). MV_E_NOT_FOUND when no layer holds it. Like every
 * read, any number of threads may call these three on one repository at once. */
MV_API mv_status mv_repo_stat(const mv_repo* repo, const char* ns, size_t ns_len, uint32_t file_id,
                              uint32_t* type_id, uint64_t* size, uint64_t* stored_size,
                              uint32_t* flags, mv_error** err);
/* As mv_archive_contains(): *found is 1 when a layer holds the key, else 0;
 * a layer above the winner whose lookup fails fails it as it fails a read. */
MV_API mv_status mv_repo_contains(const mv_repo* repo, const char* ns, size_t ns_len,
                                  uint32_t file_id, int* found, mv_error** err);
/* As mv_archive_read_many(), each key read as mv_repo_read() reads it. */
MV_API mv_status mv_repo_read_many(const mv_repo* repo, size_t count, const char* const* ns,
                                   const size_t* ns_lens, const uint32_t* file_ids, void** outs,
                                   size_t* lens, mv_status* statuses, mv_error** errors,
                                   mv_error** err);
/* Every key of the stack once, from the first at or after (from_ns, from_id)
 * or from the start when `from_ns` is NULL (with `from_ns_len` 0; `from_id`
 * is then ignored), with the layer that wins it and those it hides
 * (mv_iter_layers(), mv_iter_hidden()). Reads no payload; memory stays at
 * one entry per layer. */
MV_API mv_status mv_repo_view_open(const mv_repo* repo, const char* from_ns, size_t from_ns_len,
                                   uint32_t from_id, mv_iter** out, mv_error** err);

/* ---- Records ------------------------------------------------------------ */

/* The records this library decodes, each under its fixed key. */
typedef enum mv_record {
  MV_RECORD_CHARGEN = 1,   /* character generator table, eor/portal 0x0E000002 */
  MV_RECORD_SPELLS = 2,    /* spell table, eor/portal 0x0E00000E */
  MV_RECORD_CHATPOSE = 3,  /* chat pose table, eor/portal 0x0E000007 */
  MV_RECORD_KINEMATICS = 4 /* motion kinematics, marrowvale/core 0x4D4F544B */
} mv_record;

/* The records this library decodes, listed so that a binding need not spell
 * them out. They read static data: any thread may call them at any time. */
/* How many records there are. */
MV_API size_t mv_record_count(void);
/* The name of the record at `index` (0 to mv_record_count() - 1, in the
 * order `mva decode` lists them), as `mva decode` takes it ("chargen"), or
 * NULL past the last; static storage. */
MV_API const char* mv_record_name(size_t index);
/* The MV_RECORD_* value of the record at `index`, or 0 past the last. */
MV_API int mv_record_number(size_t index);

/* Reads and decodes one record (an MV_RECORD_* value) and sets *json to its
 * JSON document, NUL-terminated, and *len (optional) to its length; free it
 * with mv_free(). The document is the one `mva decode --json` prints, without
 * its final line break: field names as in the library, two-space
 * indentation, keys of maps in ascending order. MV_E_CONTENT when the record
 * is missing or does not decode, the reader's statuses when its archive
 * fails, MV_E_INVALID_ARGUMENT for an unknown record. */
MV_API mv_status mv_repo_decode_json(const mv_repo* repo, int record, char** json, size_t* len,
                                     mv_error** err);
/* The same from one archive. */
MV_API mv_status mv_archive_decode_json(const mv_archive* archive, int record, char** json,
                                        size_t* len, mv_error** err);

/* The soul emote catalog: emote tokens, the pose each names, the texts of
 * each pose. Immutable: any number of threads may resolve at once. */
typedef struct mv_emotes mv_emotes;

/* Reads the chat pose table once and builds the catalog from it. MV_E_CONTENT
 * when the table is missing or does not decode. */
MV_API mv_status mv_repo_emotes_open(const mv_repo* repo, mv_emotes** out, mv_error** err);
MV_API mv_status mv_archive_emotes_open(const mv_archive* archive, mv_emotes** out, mv_error** err);
/* Resolves a token (exact, case-sensitive, asterisks included: "*wave*", not
 * "wave"): its pose, and the pose's text for the performer and for others.
 * The texts are absent (NULL, length 0) when the pose has none. Strings are
 * owned by the catalog; each output optional. MV_E_NOT_FOUND for an unknown
 * token. */
MV_API mv_status mv_emotes_resolve(const mv_emotes* emotes, const char* token, size_t token_len,
                                   const char** pose, size_t* pose_len, const char** my_emote,
                                   size_t* my_emote_len, const char** other_emote,
                                   size_t* other_emote_len, mv_error** err);
MV_API void mv_emotes_free(mv_emotes* emotes);

/* The DAT file type code of a file id, from the id's structure alone: what a
 * writer stores as the type id of a record when it knows only the file id
 * (0 when no rule matches). Never fails. */
MV_API uint32_t mv_file_type(uint32_t file_id);

/* ---- Writing ------------------------------------------------------------ */

/* Writers add payloads under keys: a label, a file id and a type id. A key
 * added twice is MV_E_DUPLICATE_NAMESPACED_ID, a payload over 4 GiB - 1
 * bytes MV_E_LIMIT_EXCEEDED. `pruned` nonzero marks the entry pruned. Nothing
 * replaces the target file until the archive is complete: it is written to a
 * temporary file beside it, synced and renamed over it, so a failure leaves
 * whatever was there. */

/* Collects payloads in memory and writes the archive in one call (reads
 * MV_OPT_COMPRESS, MV_OPT_CHECKSUM, MV_OPT_JOBS, MV_OPT_OVERWRITE,
 * MV_OPT_HINTS and the signing key). */
typedef struct mv_writer mv_writer;

MV_API mv_status mv_writer_create(const mv_options* options, mv_writer** out, mv_error** err);
/* Copies the payload into the writer. */
MV_API mv_status mv_writer_add(mv_writer* writer, const char* ns, size_t ns_len, uint32_t file_id,
                               uint32_t type_id, const void* data, size_t size, int pruned,
                               mv_error** err);
/* Writes every payload added to a new archive at `path`, in index order.
 * MV_E_IO (EEXIST) when a file is there and MV_OPT_OVERWRITE is 0. A path
 * refused as MV_E_INVALID_ARGUMENT changes nothing; after any other result
 * the writer is spent: later calls but mv_writer_free() are
 * MV_E_INVALID_ARGUMENT. */
MV_API mv_status mv_writer_write(mv_writer* writer, const char* path, size_t path_len,
                                 mv_error** err);
MV_API void mv_writer_free(mv_writer* writer);

/* Writes each payload as it is added, keeping only the index in memory (reads
 * MV_OPT_COMPRESS, MV_OPT_CHECKSUM, MV_OPT_JOBS, MV_OPT_OVERWRITE,
 * MV_OPT_HINTS and the signing key). With
 * more than one job, a failed write can surface from a later add or from
 * finish. */
typedef struct mv_stream_writer mv_stream_writer;

/* Starts the archive in a temporary file beside `path`: MV_E_IO when it
 * cannot be created, or (EEXIST) when a file is at `path` and
 * MV_OPT_OVERWRITE is 0. */
MV_API mv_status mv_stream_writer_create(const char* path, size_t path_len,
                                         const mv_options* options, mv_stream_writer** out,
                                         mv_error** err);
/* Compresses and writes one payload; the caller's bytes are not kept. */
MV_API mv_status mv_stream_writer_add(mv_stream_writer* writer, const char* ns, size_t ns_len,
                                      uint32_t file_id, uint32_t type_id, const void* data,
                                      size_t size, int pruned, mv_error** err);
/* Changes MV_OPT_COMPRESS or MV_OPT_CHECKSUM for the payloads added from now
 * on; the payloads added before keep what they were written with. Any other
 * option is MV_E_INVALID_ARGUMENT. */
MV_API mv_status mv_stream_writer_set_u64(mv_stream_writer* writer, int option, uint64_t value,
                                          mv_error** err);
/* Writes the index and header and puts the archive in place. The writer is
 * spent afterwards, whatever it returns. */
MV_API mv_status mv_stream_writer_finish(mv_stream_writer* writer, mv_error** err);
/* Frees the writer; unfinished, the temporary file is removed and the target
 * left as it was. */
MV_API void mv_stream_writer_free(mv_stream_writer* writer);

/* Changes an archive in place without rewriting its payloads: new payloads,
 * index and metadata are appended, and only committing rewrites the header,
 * so a crash leaves the old or the new archive and readers already open keep
 * the old content. Holds an exclusive advisory lock on the file while open
 * (reads the reader options but MV_OPT_REQUIRE_SIGNATURE, whose trusted keys
 * only vouch for an old signature, MV_OPT_COMPRESS, MV_OPT_CHECKSUM and the
 * signing key). */
typedef struct mv_updater mv_updater;

/* Opens `path` for update, without waiting for the lock: MV_E_PATH
 * ("another update holds its lock") when another update holds it, and the
 * reader's errors for an archive that is not sound. */
MV_API mv_status mv_updater_open(const char* path, size_t path_len, const mv_options* options,
                                 mv_updater** out, mv_error** err);
/* Adds the payload, or replaces the entry under the same key. */
MV_API mv_status mv_updater_add(mv_updater* updater, const char* ns, size_t ns_len,
                                uint32_t file_id, uint32_t type_id, const void* data, size_t size,
                                int pruned, mv_error** err);
/* Removes the entry of the key; *removed (optional) is 1 when there was one, else 0. */
MV_API mv_status mv_updater_remove(mv_updater* updater, const char* ns, size_t ns_len,
                                   uint32_t file_id, int* removed, mv_error** err);
/* Makes the changes the archive's content: entries added, replaced and
 * removed, and the entries it holds afterwards (each optional). With no
 * change nothing is written. The updater is spent afterwards, whatever it
 * returns. */
MV_API mv_status mv_updater_commit(mv_updater* updater, uint32_t* added, uint32_t* replaced,
                                   uint32_t* removed, uint32_t* entries, mv_error** err);
/* Frees the updater and releases the lock; uncommitted changes are dropped
 * (their bytes stay in the file, unreferenced). */
MV_API void mv_updater_free(mv_updater* updater);

#ifdef __cplusplus
}
#endif

#endif /* MARROWVALE_MARROWVALE_H */
