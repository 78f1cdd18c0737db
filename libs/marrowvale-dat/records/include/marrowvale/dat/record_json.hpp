#pragma once
// The decoded records as JSON, the same bytes whatever takes them: field
// names as in the library, maps as objects with keys in ascending order,
// two-space indentation, non-finite floats as the strings "NaN", "inf" and
// "-inf", text that is not UTF-8 with U+FFFD in place of each bad sequence.
// Written as the record is walked, so memory stays at the nesting depth
// whatever the record's size.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "marrowvale/common/record.hpp"

namespace marrowvale::dat {

/// Receives the JSON text in order, in pieces of a few KiB (a longer string
/// value in one piece of its own); their concatenation is the document. A
/// sink that cannot take a piece keeps the failure to report once write_json
/// returns, as a FILE does in ferror.
using JsonSink = std::function<void(std::string_view)>;

/// Writes what `walk` hands over as JSON to `sink`, with no newline after it.
void write_json(const JsonSink& sink, void (*walk)(common::RecordVisitor&, const void*),
                const void* value);

/// Writes a record, or any value a record holds, as JSON to `sink`.
template <class T>
void write_json(const JsonSink& sink, const T& value) {
  write_json(
      sink,
      [](common::RecordVisitor& v, const void* p) {
        common::visit_value(v, *static_cast<const T*>(p));
      },
      &value);
}

/// write_json to `out`; a failed write shows in ferror(out).
template <class T>
void write_json(std::FILE* out, const T& value) {
  write_json([out](std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }, value);
}

/// The JSON document of `value` as one string.
template <class T>
std::string to_json_string(const T& value) {
  std::string out;
  write_json([&out](std::string_view s) { out += s; }, value);
  return out;
}

}  // namespace marrowvale::dat
