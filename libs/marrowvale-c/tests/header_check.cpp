// marrowvale.h on its own as C++ (compiled as C++11): C linkage, nothing newer needed.
#include "marrowvale/marrowvale.h"

#include <type_traits>

static_assert(
    std::is_same<decltype(&mv_archive_open), mv_status (*)(const char*, size_t, const mv_options*,
                                                           mv_archive**, mv_error**)>::value,
    "declared with C linkage and the signature bindings are written against");

unsigned header_check_cpp() {
  return static_cast<unsigned>(MV_E_INTERNAL) + MV_VERSION_NUMBER;
}
