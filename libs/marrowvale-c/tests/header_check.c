/* marrowvale.h on its own in strict C99: it includes what it needs. */
#include "marrowvale/marrowvale.h"

/* Every type the header names, used once. */
unsigned header_check_c(void);
unsigned header_check_c(void) {
  mv_status status = MV_OK;
  mv_option option = MV_OPT_OVERWRITE;
  mv_record record = MV_RECORD_KINEMATICS;
  mv_bad_entry_fn on_bad = 0;
  (void)on_bad;
  return (unsigned)status + (unsigned)option + (unsigned)record + MV_VERSION_NUMBER +
         MV_FLAG_PRUNED + MV_MAX_JOBS;
}
