#pragma once
// The decoding model of the data library: byte cursor, output buffer, read
// error and I/O error value, shared with marrowvale-common.

#include "marrowvale/common/cursor.hpp"
#include "marrowvale/common/io_error.hpp"
#include "marrowvale/common/read_error.hpp"

namespace marrowvale::dat {
using common::ByteCursor;
using common::Bytes;
using common::DECODE_MEMORY_ALLOWANCE;
using common::DECODE_MEMORY_MULTIPLE;
using common::guard_allocation;
using common::ContextEntry;
using common::FailurePoint;
using common::IoError;
using common::IoErrorKind;
using common::OutputBuffer;
using common::ReadError;
using common::ReadResult;
using common::RecordScope;
using common::VariantFailure;
}  // namespace marrowvale::dat
