#pragma once
// The decoded records as JSON: field names as in the library, maps as
// objects with keys in ascending order, non-finite floats as strings.

#include <nlohmann/json.hpp>

#include <cstdio>

#include "marrowvale/common/record.hpp"

namespace mva {

using Json = nlohmann::ordered_json;

/// Writes what `walk` hands over to `out` as JSON, never holding the document.
void write_json(std::FILE* out, void (*walk)(marrowvale::common::RecordVisitor&, const void*),
                const void* record);

/// Writes a decoded record to `out` as it walks it.
template <class T>
void write_json(std::FILE* out, const T& record) {
  write_json(
      out,
      [](marrowvale::common::RecordVisitor& v, const void* p) {
        marrowvale::common::visit_value(v, *static_cast<const T*>(p));
      },
      &record);
}

}  // namespace mva
