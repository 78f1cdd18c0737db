/* A C program using the C interface as a user would: writes an archive,
 * opens it, lists and reads its entries, decodes a record, checks the
 * errors of a missing key and a bad label, updates the archive and mounts
 * its folder. Exits 1 at the first mismatch, saying which.
 *
 * usage: c_consumer SCRATCH_DIR */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "marrowvale/marrowvale.h"

static int failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                            \
      goto done;                                                             \
    }                                                                        \
  } while (0)

/* A call that must succeed; prints the error's long form when it does not. */
#define MUST(call)                                                                        \
  do {                                                                                    \
    mv_error* must_err_ = NULL;                                                           \
    mv_status must_status_ = (call);                                                      \
    if (must_status_ != MV_OK) {                                                          \
      fprintf(stderr, "%s:%d: %s failed: %s: %s\n", __FILE__, __LINE__, #call,            \
              mv_status_name(must_status_), mv_error_long_form(must_err_, NULL));        \
      mv_error_free(must_err_);                                                           \
      failures++;                                                                         \
      goto done;                                                                          \
    }                                                                                     \
  } while (0)

#define TEXT(s) s, strlen(s)

static const char PORTAL[] = "eor/portal";
static const char CELL[] = "eor/cell";

/* A chat pose table (eor/portal 0x0E000007) with one token, "wave", whose
 * pose "Wave" has both texts. Each text is a u16 length and its bytes, padded
 * to 4 bytes; each map a u16 count twice, then its pairs. */
static const unsigned char CHAT_POSE_TABLE[] = {
    0x07, 0x00, 0x00, 0x0E,                                   /* id */
    0x01, 0x00, 0x01, 0x00,                                   /* 1 token */
    0x04, 0x00, 'w', 'a', 'v', 'e', 0, 0,                     /* "wave" */
    0x04, 0x00, 'W', 'a', 'v', 'e', 0, 0,                     /* -> "Wave" */
    0x01, 0x00, 0x01, 0x00,                                   /* 1 pose */
    0x04, 0x00, 'W', 'a', 'v', 'e', 0, 0,                     /* "Wave" */
    0x09, 0x00, 'Y', 'o', 'u', ' ', 'w', 'a', 'v', 'e', '.', 0, /* "You wave." */
    0x06, 0x00, 'w', 'a', 'v', 'e', 's', '.'};                /* "waves." */

/* Collects what mv_archive_verify reports. */
static void count_bad(void* user, const char* ns, size_t ns_len, uint32_t index, uint32_t file_id,
                      const char* message, size_t message_len) {
  (void)ns;
  (void)index;
  (void)file_id;
  (void)message;
  (void)ns_len;
  (void)message_len;
  ++*(int*)user;
}

int main(int argc, char** argv) {
  char path[4096];
  const char* dir;
  mv_options* options = NULL;
  mv_writer* writer = NULL;
  mv_archive* archive = NULL;
  mv_iter* iter = NULL;
  mv_error* err = NULL;
  mv_emotes* emotes = NULL;
  mv_updater* updater = NULL;
  mv_repo* repo = NULL;
  char* json = NULL;
  char* repo_json = NULL;
  void* payload = NULL;
  uint32_t id;
  uint32_t entries = 0;
  size_t n = 0, len = 0;
  int done_walk = 0, listed = 0, found = -1, bad = 0;
  char small[4];
  char buffer[64];
  const char *pose, *mine, *other;
  size_t pose_len, mine_len, other_len;
  uint64_t checked = 0, unsound = 0, value = 0;
  uint32_t previous_id = 0;
  const char* label;
  size_t label_len;
  char previous_label[40] = "";

  if (argc != 2) {
    fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  if ((size_t)snprintf(path, sizeof path, "%s/consumer.mva", dir) >= sizeof path) return 2;

  CHECK(strcmp(mv_version(), MV_VERSION_STRING) == 0);
  CHECK(mv_version_number() == MV_VERSION_NUMBER);
  CHECK(strcmp(mv_status_name(MV_E_NOT_FOUND), "MV_E_NOT_FOUND") == 0);

  /* Options, and one that does not exist. */
  MUST(mv_options_create(&options, &must_err_));
  MUST(mv_options_set_u64(options, MV_OPT_CHECKSUM, 1, &must_err_));
  MUST(mv_options_set_u64(options, MV_OPT_OVERWRITE, 1, &must_err_));
  MUST(mv_options_get_u64(options, MV_OPT_CHECKSUM, &value, &must_err_));
  CHECK(value == 1);
  CHECK(mv_options_set_u64(options, 999, 1, &err) == MV_E_INVALID_ARGUMENT);
  CHECK(mv_error_status(err) == MV_E_INVALID_ARGUMENT);
  mv_error_free(err);
  err = NULL;

  /* Write: the chat pose table and three cell payloads, out of order. */
  MUST(mv_writer_create(options, &writer, &must_err_));
  MUST(mv_writer_add(writer, TEXT(PORTAL), 0x0E000007, 0, CHAT_POSE_TABLE, sizeof CHAT_POSE_TABLE,
                     0, &must_err_));
  for (id = 3; id >= 1; --id) {
    char text[32];
    sprintf(text, "cell payload %u", (unsigned)id);
    MUST(mv_writer_add(writer, TEXT(CELL), id, 7, text, strlen(text), 0, &must_err_));
  }
  CHECK(mv_writer_add(writer, TEXT(CELL), 2, 7, "again", 5, 0, &err) ==
        MV_E_DUPLICATE_NAMESPACED_ID);
  CHECK(mv_error_status(err) == MV_E_DUPLICATE_NAMESPACED_ID);
  mv_error_message(err, &len);
  CHECK(len > 0);
  mv_error_free(err);
  err = NULL;
  MUST(mv_writer_write(writer, TEXT(path), &must_err_));

  /* Open and list. */
  MUST(mv_archive_open(TEXT(path), NULL, &archive, &must_err_));
  MUST(mv_archive_info(archive, NULL, &entries, NULL, NULL, NULL, &must_err_));
  CHECK(entries == 4);
  MUST(mv_archive_namespace_count(archive, &n, &must_err_));
  CHECK(n == 2);
  MUST(mv_archive_namespace(archive, 0, &label, &label_len, NULL, NULL, &must_err_));
  CHECK(label_len == strlen(CELL) && strcmp(label, CELL) == 0);
  MUST(mv_archive_iter_open(archive, NULL, 0, 0, &iter, &must_err_));
  for (;;) {
    uint32_t file_id, flags;
    uint64_t size;
    MUST(mv_iter_next(iter, &done_walk, &must_err_));
    if (done_walk) break;
    MUST(mv_iter_entry(iter, &label, &label_len, &file_id, NULL, &size, NULL, &flags, &must_err_));
    printf("%-12s 0x%08X %6lu%s\n", label, (unsigned)file_id, (unsigned long)size,
           (flags & MV_FLAG_CHECKSUM) ? " checksum" : "");
    CHECK(flags & MV_FLAG_CHECKSUM);
    CHECK(strcmp(previous_label, label) < 0 ||
          (strcmp(previous_label, label) == 0 && previous_id < file_id));
    strcpy(previous_label, label);
    previous_id = file_id;
    ++listed;
  }
  CHECK(listed == 4);

  /* Read: too small a buffer says what it needs; then into a buffer and allocated. */
  CHECK(mv_archive_read(archive, TEXT(CELL), 2, small, sizeof small, &len, NULL) ==
        MV_E_BUFFER_TOO_SMALL);
  CHECK(len == strlen("cell payload 2"));
  MUST(mv_archive_read(archive, TEXT(CELL), 2, buffer, sizeof buffer, &len, &must_err_));
  CHECK(len == strlen("cell payload 2") && memcmp(buffer, "cell payload 2", len) == 0);
  MUST(mv_archive_read_alloc(archive, TEXT(PORTAL), 0x0E000007, &payload, &len, &must_err_));
  CHECK(len == sizeof CHAT_POSE_TABLE && memcmp(payload, CHAT_POSE_TABLE, len) == 0);

  /* A record as JSON, and the emote catalog built from it. */
  MUST(mv_archive_decode_json(archive, MV_RECORD_CHATPOSE, &json, &len, &must_err_));
  CHECK(len == strlen(json) && json[0] == '{' && json[len - 1] == '}');
  CHECK(strstr(json, "\"id\": 234881031") != NULL);
  CHECK(strstr(json, "\"my_emote\": \"You wave.\"") != NULL);
  MUST(mv_archive_emotes_open(archive, &emotes, &must_err_));
  MUST(mv_emotes_resolve(emotes, TEXT("wave"), &pose, &pose_len, &mine, &mine_len, &other,
                         &other_len, &must_err_));
  CHECK(strcmp(pose, "Wave") == 0 && strcmp(mine, "You wave.") == 0 &&
        strcmp(other, "waves.") == 0);
  CHECK(mv_emotes_resolve(emotes, TEXT("bow"), NULL, NULL, NULL, NULL, NULL, NULL, NULL) ==
        MV_E_NOT_FOUND);
  CHECK(mv_archive_decode_json(archive, MV_RECORD_SPELLS, &json, &len, &err) == MV_E_CONTENT);
  mv_error_free(err);
  err = NULL;

  /* A missing key, a label too long and one that is not UTF-8. */
  CHECK(mv_archive_read(archive, TEXT(CELL), 0xDEAD, buffer, sizeof buffer, &len, &err) ==
        MV_E_NOT_FOUND);
  CHECK(strstr(mv_error_message(err, NULL), "0000DEAD") != NULL);
  mv_error_free(err);
  err = NULL;
  CHECK(mv_archive_contains(archive, TEXT(CELL), 0xDEAD, &found, NULL) == MV_OK && found == 0);
  CHECK(mv_archive_contains(archive, TEXT("a-label-that-is-longer-than-32-bytes"), 1, &found,
                            &err) == MV_E_INVALID_NAMESPACE);
  CHECK(mv_error_status(err) == MV_E_INVALID_NAMESPACE);
  mv_error_free(err);
  err = NULL;
  CHECK(mv_archive_stat(archive, "\xff\xfe", 2, 1, NULL, NULL, NULL, NULL, NULL) ==
        MV_E_INVALID_NAMESPACE);

  MUST(mv_archive_verify(archive, count_bad, &bad, &checked, &unsound, &must_err_));
  CHECK(checked == 4 && unsound == 0 && bad == 0);
  mv_iter_free(iter);
  iter = NULL;
  mv_archive_free(archive);
  archive = NULL;

  /* Update in place: one entry out, one in. */
  MUST(mv_updater_open(TEXT(path), NULL, &updater, &must_err_));
  MUST(mv_updater_remove(updater, TEXT(CELL), 1, &found, &must_err_));
  CHECK(found == 1);
  MUST(mv_updater_add(updater, TEXT(CELL), 9, 7, "nine", 4, 0, &must_err_));
  MUST(mv_updater_commit(updater, NULL, NULL, NULL, &entries, &must_err_));
  CHECK(entries == 4);

  /* The folder as a repository: the same record, the same JSON. */
  MUST(mv_repo_open_dir(TEXT(dir), NULL, &repo, &must_err_));
  MUST(mv_repo_layer_count(repo, &n, &must_err_));
  CHECK(n == 1);
  MUST(mv_repo_read(repo, TEXT(CELL), 9, buffer, sizeof buffer, &len, &must_err_));
  CHECK(len == 4 && memcmp(buffer, "nine", 4) == 0);
  MUST(mv_repo_decode_json(repo, MV_RECORD_CHATPOSE, &repo_json, NULL, &must_err_));
  CHECK(strcmp(json, repo_json) == 0);

done:
  mv_free(payload);
  mv_free(json);
  mv_free(repo_json);
  mv_repo_free(repo);
  mv_updater_free(updater);
  mv_emotes_free(emotes);
  mv_iter_free(iter);
  mv_archive_free(archive);
  mv_writer_free(writer);
  mv_options_free(options);
  mv_error_free(err);
  if (failures == 0) printf("c consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
