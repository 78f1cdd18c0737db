#pragma once
// Turns an allocation failure inside a decoder into a read error.

#include <cerrno>
#include <expected>
#include <new>

#include "marrowvale/common/cursor.hpp"
#include "marrowvale/common/io_error.hpp"
#include "marrowvale/common/read_error.hpp"

namespace marrowvale::common {

/// Runs a record decoder and turns an allocation failure into the read error
/// "Cannot allocate memory (os error 12)", with the cursor put back.
template <class F>
auto guard_allocation(ByteCursor& cursor, F&& decode) -> decltype(decode()) {
  const std::uint64_t start = cursor.position();
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    cursor.set_position(start);
    return std::unexpected(ReadError(IoError::from_errno(ENOMEM)));
  }
}

}  // namespace marrowvale::common
