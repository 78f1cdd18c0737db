#include "marrowvale/dat/record_json.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "json_float.hpp"
#include "marrowvale/common/escape.hpp"
#include "marrowvale/common/utf8.hpp"

namespace marrowvale::dat {

namespace {

// Text reaches the sink in pieces of about this size, so a sink across a
// language boundary is called once per few KiB, not once per token.
constexpr std::size_t kPiece = 4096;

// Writes the document as the structure arrives, in the layout of a JSON
// document indented by two spaces (nlohmann's dump(2), which wrote it before).
class JsonWriter final : public common::RecordVisitor {
 public:
  explicit JsonWriter(const JsonSink& sink) : sink_(sink) { buffer_.reserve(kPiece); }

  void finish() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

  void begin_record(std::string_view) override { open('{'); }
  void field(std::string_view name) override { key(name); }
  void empty_field(std::string_view) override {}
  void end_record() override { close('}'); }
  // A variant is an object of one member named for its alternative.
  void begin_variant(std::string_view name) override {
    open('{');
    key(name);
  }
  void end_variant() override { close('}'); }
  void unit_variant(std::string_view name) override { string(name); }
  void begin_some() override {}
  void end_some() override {}
  void none() override { put("null"); }
  void begin_list() override { open('['); }
  void element() override { item(); }
  void end_list() override { close(']'); }
  void begin_map() override { open('{'); }
  void key_unsigned(std::uint64_t k) override { integer_key(k); }
  void key_signed(std::int64_t k) override { integer_key(k); }
  void key_text(std::string_view k) override { key(k); }
  void end_map() override { close('}'); }
  void value_unsigned(std::uint64_t v) override { integer(v); }
  void value_signed(std::int64_t v) override { integer(v); }
  void value_bool(bool v) override { put(v ? "true" : "false"); }
  // Non-finite floats have no JSON number: they go out as strings.
  void value_float(double v) override {
    if (std::isnan(v)) return string("NaN");
    if (std::isinf(v)) return string(v > 0 ? "inf" : "-inf");
    char text[detail::JSON_DOUBLE_MAX];
    put({text, detail::format_json_double(v, text)});
  }
  void value_text(std::string_view v) override { string(v); }

 private:
  void put(std::string_view s) {
    if (buffer_.size() + s.size() > kPiece) {
      finish();
      // A long string goes out as it is rather than through the buffer.
      if (s.size() >= kPiece) return sink_(s);
    }
    buffer_ += s;
  }
  void open(char c) {
    put({&c, 1});
    empty_.push_back(true);
  }
  // Starts the next member or element: after a comma unless it is the first.
  void item() {
    put(empty_.back() ? "\n" : ",\n");
    empty_.back() = false;
    indent();
  }
  void key(std::string_view k) {
    item();
    string(k);
    put(": ");
  }
  template <class I>
  void integer_key(I k) {
    char text[24];
    key({text, std::to_chars(text, text + sizeof text, k).ptr});
  }
  void close(char c) {
    const bool empty = empty_.back();
    empty_.pop_back();
    if (!empty) {
      put("\n");
      indent();
    }
    put({&c, 1});
  }
  void indent() {
    for (std::size_t i = 0; i < empty_.size(); ++i) put("  ");
  }
  template <class I>
  void integer(I v) {
    char text[24];
    put({text, std::to_chars(text, text + sizeof text, v).ptr});
  }

  // Text not valid UTF-8 has each bad sequence replaced with U+FFFD first.
  void string(std::string_view s) {
    if (common::detail::validate_utf8(s)) return escaped(common::detail::utf8_lossy(s));
    escaped(s);
  }
  void escaped(std::string_view s) {
    put("\"");
    common::escape_text(s, common::Quoting::Json, [this](std::string_view piece) { put(piece); });
    put("\"");
  }

  const JsonSink& sink_;
  std::string buffer_;
  std::vector<bool> empty_;  // per open object or array: nothing written in it yet
};

}  // namespace

void write_json(const JsonSink& sink, void (*walk)(common::RecordVisitor&, const void*),
                const void* value) {
  JsonWriter w(sink);
  walk(w, value);
  w.finish();
}

}  // namespace marrowvale::dat
