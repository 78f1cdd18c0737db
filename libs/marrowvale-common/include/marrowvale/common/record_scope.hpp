#pragma once
// The scope of one record being decoded: context entries for its fields and
// the cursor put back where the record began when one of them fails.

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#include "marrowvale/common/cursor.hpp"
#include "marrowvale/common/read_error.hpp"
#include "marrowvale/common/try.hpp"

namespace marrowvale::common {

/// Adds context entries and puts the cursor back where a record began when
/// one of its fields fails. Use through MV_FIELD so each field is named once.
class RecordScope {
 public:
  RecordScope(ByteCursor& cursor, std::string_view record)
      : cursor_(cursor), start_(cursor.position()), record_(record) {}

  /// Restores the cursor and adds the field's context entry.
  ReadError fail(std::string_view field, ReadError error,
                 std::source_location where = std::source_location::current()) const {
    cursor_.set_position(start_);
    return std::move(error).with_context(ContextEntry::field(field, record_, where));
  }
  /// Restores the cursor without adding an entry.
  ReadError fail_plain(ReadError error) const {
    cursor_.set_position(start_);
    return error;
  }
  ByteCursor& cursor() const { return cursor_; }

 private:
  ByteCursor& cursor_;
  std::uint64_t start_;
  std::string_view record_;
};

}  // namespace marrowvale::common

/// `MV_FIELD(lhs, scope, "name", expr)`: like MV_TRY, but a failure gains the
/// field's context entry and the cursor returns to the record's start.
#define MV_FIELD(lhs, scope, name, expr) \
  MV_FIELD_IMPL(MV_CONCAT(mv_field_, __LINE__), lhs, scope, name, expr)
#define MV_FIELD_IMPL(tmp, lhs, scope, name, expr)                                          \
  auto tmp = (expr);                                                                        \
  if (!tmp.has_value()) return std::unexpected((scope).fail(name, std::move(tmp).error())); \
  lhs = std::move(*tmp)
