#pragma once
// Doubles as the JSON form of the records writes them.

#include <cstddef>

namespace marrowvale::dat::detail {

/// Room for the longest number format_json_double writes ("-1.2345678901234567e-308").
inline constexpr std::size_t JSON_DOUBLE_MAX = 24;

/// Writes finite `v` into `out` (JSON_DOUBLE_MAX bytes) and returns the end:
/// digits that read back as `v`, in the layout of printf's %g with the point
/// kept ("1.0", "0.0001", "1e-05", "123456789012345.0", "1e+15", "-0.0").
char* format_json_double(double v, char* out);

}  // namespace marrowvale::dat::detail
